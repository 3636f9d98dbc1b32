/*
 * Sets up the asio transport base for plain stream use: 4096-byte reads, a per-connection settings
 * hook, transport failures turned into FoundationTransportError kinds, and a fallback opening
 * timeout.
 */
#include <velmora/websocket/foundation_transport.hpp>

#include <cmath>

namespace velmora {

FoundationTransport::FoundationTransport(StreamConfiguration streamConfiguration)
    : AsioTransport("com.tarnel.wirelark.websocket", kReadSize), onConnect_(std::move(streamConfiguration)) {}

std::shared_ptr<FoundationTransport> FoundationTransport::create(StreamConfiguration streamConfiguration) {
  return std::make_shared<FoundationTransport>(std::move(streamConfiguration));
}

std::exception_ptr FoundationTransport::errorFor(Failure failure, const boost::system::error_code&) const {
  using Kind = FoundationTransportError::Kind;
  switch (failure) {
    case Failure::invalidRequest: return std::make_exception_ptr(FoundationTransportError(Kind::invalidRequest));
    case Failure::timeout: return std::make_exception_ptr(FoundationTransportError(Kind::timeout));
    case Failure::notConnected:
    case Failure::writeFailed:
    // All three write-side failures map to the same kind; the boost error code is never consulted.
    case Failure::writeAborted: return std::make_exception_ptr(FoundationTransportError(Kind::invalidOutputStream));
  }
  // Reached only for a Failure value outside the cases listed.
  return nullptr;
}

double FoundationTransport::effectiveTimeout(double seconds) const {
  // NaN, infinity, zero or a negative value becomes 60 seconds: 0 gives 60, while 5.5 stays 5.5.
  if (!std::isfinite(seconds) || seconds <= 0) return 60;
  return seconds;
}

}  // namespace velmora
