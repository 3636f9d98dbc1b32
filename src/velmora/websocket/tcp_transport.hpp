#pragma once

#include <velmora/websocket/asio_transport.hpp>

namespace velmora {

// The network-connection transport: a TCP (or TLS) connection whose opening is bounded by the
// timeout rounded up to whole seconds. disconnect() ends it with one `Cancelled`; a refused or
// unreachable server is a `Failed`, never a silent wait.
class TCPTransport final : public AsioTransport {
public:
  static constexpr std::size_t kDefaultReadSize = 64 * 1024;

  static std::shared_ptr<TCPTransport> create();
  // A connection a listener accepted; TLS as the server when a context is given. Nothing is
  // read before start(), so the owner can register first and lose no byte.
  static std::shared_ptr<TCPTransport> create(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<boost::asio::ssl::context> serverContext = nullptr);
  void start() { beginAccepted(); }

  explicit TCPTransport(std::string label);

protected:
  std::exception_ptr errorFor(Failure failure, const boost::system::error_code& cause) const override;
  double effectiveTimeout(double seconds) const override;
  bool announcesDisconnect() const override { return true; }
};

}  // namespace velmora
