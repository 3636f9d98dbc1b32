#pragma once

#include <velmora/websocket/asio_transport.hpp>

namespace velmora {

// The network-connection transport: a TCP (or TLS) connection whose opening is bounded by the
// timeout rounded up to whole seconds. disconnect() ends it with one `Cancelled`; a refused or
// unreachable server is a `Failed`, never a silent wait.
class TCPTransport final : public AsioTransport {
public:
  // 64 KiB, and room for a frame's header: a 64 KiB message then arrives in one read.
  static constexpr std::size_t kDefaultReadSize = 64 * 1024 + 14;

  static std::shared_ptr<TCPTransport> create();

  explicit TCPTransport(std::string label);

protected:
  std::exception_ptr errorFor(Failure failure, const boost::system::error_code& cause) const override;
  double effectiveTimeout(double seconds) const override;
  bool announcesDisconnect() const override { return true; }
};

}  // namespace velmora
