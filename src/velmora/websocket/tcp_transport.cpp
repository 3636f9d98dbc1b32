/*
 * Maps the shared asio transport's failure kinds to the exceptions this TCP transport reports, and
 * normalises the connect timeout. Invalid requests raise TCPTransportError. Timeouts, missing
 * connections and aborted writes raise system errors with fixed asio codes, and a failed write
 * carries the socket's own error.
 */
#include <velmora/websocket/tcp_transport.hpp>

#include <cmath>

namespace velmora {

TCPTransport::TCPTransport(std::string label) : AsioTransport(std::move(label), kDefaultReadSize) {}

std::shared_ptr<TCPTransport> TCPTransport::create() {
  return std::make_shared<TCPTransport>("com.tarnel.wirelark.networkstream");
}

std::exception_ptr TCPTransport::errorFor(Failure failure, const boost::system::error_code& cause) const {
  namespace error = boost::asio::error;
  switch (failure) {
    case Failure::invalidRequest: return std::make_exception_ptr(TCPTransportError(TCPTransportError::Kind::invalidRequest));
    case Failure::timeout: return std::make_exception_ptr(boost::system::system_error(error::timed_out));
    case Failure::notConnected: return std::make_exception_ptr(boost::system::system_error(error::not_connected));
    case Failure::writeFailed: return std::make_exception_ptr(boost::system::system_error(cause));
    case Failure::writeAborted: return std::make_exception_ptr(boost::system::system_error(error::operation_aborted));
  }
  // Reached only for a value outside the enum's named cases.
  return nullptr;
}

double TCPTransport::effectiveTimeout(double seconds) const {
  // For example, 2.3 gives 3, while 0, -1, NaN or infinity all become 60.
  if (!std::isfinite(seconds) || seconds <= 0) seconds = 60;
  return std::ceil(seconds);
}

}  // namespace velmora
