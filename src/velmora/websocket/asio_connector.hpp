#pragma once

// The connection set-up both transports and the native engine share: DNS, TCP, an optional
// CONNECT proxy, TLS and the trust decision. Library-internal.

#include <velmora/platform/serial_queue.hpp>
#include <velmora/websocket/transport.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace velmora::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Executor = platform::SerialQueue::Executor;

// Hosts as URLs write them keep IPv6 literals in brackets; sockets, SNI and certificates want
// the bare address.
std::string bareHost(const std::string& host);
bool isIPLiteral(const std::string& host);

// A client TLS context: TLS 1.2 at least, no renegotiation, ALPN from the options. Certificates
// are checked after the handshake (verifyChain or the pinner), so OpenSSL's own check is off.
std::shared_ptr<asio::ssl::context> makeClientTLSContext(const TLSOptions& options);
// A server TLS context with the same floor, from a PEM chain and key; ALPN picks http/1.1 when
// the client offers it. Throws when the files cannot be used.
std::shared_ptr<asio::ssl::context> makeServerTLSContext(const std::string& certificateChainFile,
                                                         const std::string& privateKeyFile);

struct OpenRequest {
  std::string host;  // bare
  std::uint16_t port = 0;
  StreamSettings settings;
  std::shared_ptr<CertificatePinning> pinner;
  // Kept alive until the job ends: whatever owns the socket.
  std::shared_ptr<void> owner;
};

// One connection attempt on a socket the caller owns (and keeps alive until `done`). Everything
// runs on the executor, `done` exactly once unless cancelled first; after cancel() nothing more
// happens to the socket. Call cancel() on the executor.
// The TLS layer over the socket, whatever stream type holds it.
struct TLSLayer {
  SSL* ssl = nullptr;
  std::function<void(std::function<void(const boost::system::error_code&)>)> handshake;
};

class OpenJob : public std::enable_shared_from_this<OpenJob> {
public:
  // `done(error, leftover)`: null error once the stream is ready (TLS done and trusted); the
  // leftover bytes are what a proxy sent after its answer, the first bytes of the stream.
  using Done = std::function<void(std::exception_ptr, Bytes)>;

  static std::shared_ptr<OpenJob> start(Executor executor, tcp::socket& socket, std::optional<TLSLayer> tls,
                                        OpenRequest request, Done done);
  void cancel();

  OpenJob(Executor executor, tcp::socket& socket, std::optional<TLSLayer> tls, OpenRequest request,
          Done done);

private:
  void resolve();
  void connectTo(tcp::resolver::results_type results);
  void afterTCP();
  void sendConnect();
  void readConnectAnswer();
  void startTLS();
  void evaluateTrust();
  void finish(std::exception_ptr error);
  bool stopped() const { return cancelled_ || finished_; }

  Executor executor_;
  tcp::socket& socket_;
  std::optional<TLSLayer> tls_;
  OpenRequest request_;
  Done done_;
  tcp::resolver resolver_;
  std::string proxyRequest_;
  Bytes proxyAnswer_;
  Bytes leftover_;
  bool cancelled_ = false;
  bool finished_ = false;
};

}  // namespace velmora::detail
