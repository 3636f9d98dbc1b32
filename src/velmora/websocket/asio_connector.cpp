/*
 * Builds TLS contexts and drives one connection attempt as a chain of asynchronous steps on one
 * executor. The steps resolve the host or proxy, connect TCP, optionally send an HTTP CONNECT and
 * read its answer, then run the TLS handshake and the trust decision. Each step's handler holds
 * the OpenJob by shared_ptr and first checks stopped(), so after cancel() or finish() a late
 * completion does nothing. finish() is the single exit: it hands `done` the error (or null) and
 * any bytes a proxy sent past its answer.
 */
#include <velmora/websocket/asio_connector.hpp>

#include <velmora/platform/crypto.hpp>
#include <velmora/platform/openssl_handles.hpp>
#include <velmora/websocket/http_handler.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <string_view>

namespace velmora {

// Reads the file's PEM certificates in order until the first that does not parse; each is freed
// with X509_free when its last shared_ptr goes.
std::vector<std::shared_ptr<X509>> TLSOptions::loadPEM(const std::string& path) {
  std::vector<std::shared_ptr<X509>> out;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw std::runtime_error("cannot open certificate file " + path);
  while (X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert, X509_free);
  // The final, failing PEM_read_X509 leaves an error on OpenSSL's thread error queue; clearing it
  // keeps it out of later, unrelated error reports.
  ERR_clear_error();
  if (out.empty()) throw std::runtime_error("no certificate in " + path);
  return out;
}

namespace detail {

std::string bareHost(const std::string& host) {
  // Only a host that both starts with '[' and ends with ']' is unwrapped, so "[::1]" becomes
  // "::1"; "[]" and every other host come back unchanged.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  // A host is an IP literal exactly when Boost.Asio parses its bare form as an IPv4 or IPv6
  // address.
  asio::ip::make_address(bareHost(host), ec);
  return !ec;
}

namespace {

// What every connection of ours holds to, whichever side it is on.
void applyCommonTLSSettings(asio::ssl::context& context) {
  // Versions below TLS 1.2 are excluded twice, by the option mask and by the minimum version, and
  // renegotiation is refused on both sides.
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(context.native_handle(), SSL_OP_NO_RENEGOTIATION);
}

}  // namespace

std::shared_ptr<asio::ssl::context> makeClientTLSContext(const TLSOptions& options) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  applyCommonTLSSettings(*context);
  // OpenSSL's own verification is off because evaluateTrust judges the peer chain after the
  // handshake.
  context->set_verify_mode(asio::ssl::verify_none);
  if (!options.alpn.empty()) {
    std::string wire;
    for (const auto& protocol : options.alpn) {
      // ALPN's wire form prefixes each name with a one-byte length, so empty names and names over
      // 255 bytes are skipped; {"h2","http/1.1"} becomes 2 'h' '2' 8 'http/1.1'.
      if (protocol.empty() || protocol.size() > 255) continue;
      wire.push_back(static_cast<char>(protocol.size()));
      wire += protocol;
    }
    SSL_CTX_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  return context;
}

std::shared_ptr<asio::ssl::context> makeServerTLSContext(const std::string& certificateChainFile,
                                                         const std::string& privateKeyFile) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  applyCommonTLSSettings(*context);
  // Boost.Asio throws on a chain or key file it cannot load; the check after it catches a key that
  // does not match the certificate.
  context->use_certificate_chain_file(certificateChainFile);
  context->use_private_key_file(privateKeyFile, asio::ssl::context::pem);
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) throw std::runtime_error("key mismatch");
  SSL_CTX_set_alpn_select_cb(
      context->native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        // The server's only protocol in ALPN wire form: the length byte 8, then "http/1.1".
        static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, outlen, ours, sizeof ours, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
          *out = selected;
          return SSL_TLSEXT_ERR_OK;
        }
        // With no protocol in common, ALPN is not acknowledged and the handshake goes on without
        // it.
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  return context;
}

std::shared_ptr<OpenJob> OpenJob::start(Executor executor, tcp::socket& socket, std::optional<TLSLayer> tls,
                                        OpenRequest request, Done done) {
  auto job = std::make_shared<OpenJob>(executor, socket, std::move(tls), std::move(request), std::move(done));
  // resolve is posted rather than called, so nothing runs on the caller's stack and `done` cannot
  // fire before start returns.
  asio::post(executor, [job] { job->resolve(); });
  return job;
}

OpenJob::OpenJob(Executor executor, tcp::socket& socket, std::optional<TLSLayer> tls, OpenRequest request, Done done)
    : executor_(executor),
      socket_(socket),
      tls_(std::move(tls)),
      request_(std::move(request)),
      done_(std::move(done)),
      resolver_(executor) {}

void OpenJob::cancel() {
  if (stopped()) return;
  // Cancelling the resolver and socket makes pending handlers complete with an error, but they see
  // cancelled_ through stopped() and return, so `done` is never called after cancel().
  cancelled_ = true;
  resolver_.cancel();
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  socket_.close(ignored);
}

void OpenJob::resolve() {
  if (stopped()) return;
  const auto& proxy = request_.settings.proxy;
  // With a proxy, TCP goes to the proxy, whose host may be bracketed; the target host is used only
  // in the CONNECT request and for TLS.
  const std::string host = proxy ? bareHost(proxy->host) : request_.host;
  const std::uint16_t port = proxy ? proxy->port : request_.port;
  resolver_.async_resolve(host, std::to_string(port),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      tcp::resolver::results_type results) {
                            if (self->stopped()) return;
                            if (ec) return self->finish(std::make_exception_ptr(boost::system::system_error(ec)));
                            self->connectTo(std::move(results));
                          });
}

void OpenJob::connectTo(tcp::resolver::results_type results) {
  asio::async_connect(socket_, results,
                      [self = shared_from_this()](const boost::system::error_code& ec, const tcp::endpoint&) {
                        if (self->stopped()) return;
                        if (ec) return self->finish(std::make_exception_ptr(boost::system::system_error(ec)));
                        self->afterTCP();
                      });
}

void OpenJob::afterTCP() {
  const auto& settings = request_.settings;
  boost::system::error_code ignored;
  // Socket option failures are ignored, and the connection goes on with the system defaults.
  socket_.set_option(tcp::no_delay(settings.noDelay), ignored);
  if (settings.receiveBufferSize) {
    socket_.set_option(asio::socket_base::receive_buffer_size(*settings.receiveBufferSize), ignored);
  }
  if (settings.sendBufferSize) {
    socket_.set_option(asio::socket_base::send_buffer_size(*settings.sendBufferSize), ignored);
  }
  if (settings.proxy) return sendConnect();
  startTLS();
}

void OpenJob::sendConnect() {
  const auto& proxy = *request_.settings.proxy;
  std::string authority = request_.host;
  // A host containing a colon is an IPv6 address and is bracketed in the authority, e.g. ::1 on
  // port 443 gives "[::1]:443".
  if (authority.find(':') != std::string::npos) authority = "[" + authority + "]";
  authority += ":" + std::to_string(request_.port);
  proxyRequest_ = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.username) {
    // Basic credentials are the base64 of "user:password"; a missing password yields "user:".
    const std::string credentials = *proxy.username + ":" + proxy.password.value_or("");
    proxyRequest_ += "Proxy-Authorization: Basic " +
                     platform::crypto::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(credentials.data()),
                                                      credentials.size())) +
                     "\r\n";
  }
  proxyRequest_ += "\r\n";
  // The request lives in proxyRequest_, a member, so the buffer stays valid until async_write
  // completes.
  asio::async_write(socket_, asio::buffer(proxyRequest_),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      if (self->stopped()) return;
                      if (ec) return self->finish(std::make_exception_ptr(boost::system::system_error(ec)));
                      self->readConnectAnswer();
                    });
}

namespace {

// The status of an HTTP/1.x status line, or nullopt when the line is not one.
std::optional<int> statusOf(std::string_view header) {
  const auto lineEnd = header.find("\r\n");
  std::string_view line = header.substr(0, lineEnd);
  // Accepts lines like "HTTP/1.1 200 Connection established": "HTTP/1.", any minor-version
  // character, a space, three digits, then a space or the line's end. "HTTP/1.1 20" and "HTTP/1.1
  // 2000" give nullopt.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return std::nullopt;
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    status = status * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  return status;
}

}  // namespace

void OpenJob::readConnectAnswer() {
  proxyAnswer_.resize(4096);
  auto collector = std::make_shared<HTTPHeaderCollector>();
  // The read loop is a std::function that calls itself. It holds only a weak pointer to itself,
  // while each pending read's handler holds the strong one, so the loop lives exactly while a read
  // is pending.
  auto step = std::make_shared<std::function<void()>>();
  *step = [self = shared_from_this(), collector, weakStep = std::weak_ptr(step)] {
    auto stepRef = weakStep.lock();
    self->socket_.async_read_some(
        asio::buffer(self->proxyAnswer_),
        [self, collector, stepRef](const boost::system::error_code& ec, std::size_t n) {
          if (self->stopped()) return;
          if (ec) return self->finish(std::make_exception_ptr(boost::system::system_error(ec)));
          std::span<const std::uint8_t> chunk(self->proxyAnswer_.data(), n);
          // add returns the offset in this chunk just past the header's end, or a negative value
          // while the header is incomplete, in which case another read starts.
          const std::ptrdiff_t end = collector->add(chunk);
          if (collector->overflowed()) {
            return self->finish(std::make_exception_ptr(HTTPUpgradeError::invalidData()));
          }
          if (end < 0) return (*stepRef)();
          const auto& header = collector->bytes();
          const auto status = statusOf(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
          if (!status) return self->finish(std::make_exception_ptr(HTTPUpgradeError::invalidData()));
          // Any status outside 200..299, such as 407 when the proxy wants credentials, fails as
          // notAnUpgrade carrying that status.
          if (*status < 200 || *status > 299) {
            return self->finish(std::make_exception_ptr(HTTPUpgradeError::notAnUpgrade(*status)));
          }
          // Bytes after the header in the same chunk already belong to the tunnelled stream.
          self->leftover_.assign(chunk.begin() + end, chunk.end());
          self->startTLS();
        });
  };
  (*step)();
}

void OpenJob::startTLS() {
  // Without TLS the stream is ready once TCP or the proxy tunnel is up, and any leftover bytes go
  // to `done`.
  if (!tls_) return finish(nullptr);
  if (!leftover_.empty()) {
    // A server cannot speak first in TLS: bytes ahead of our hello are not from it.
    return finish(std::make_exception_ptr(HTTPUpgradeError::invalidData()));
  }
  const std::string name = request_.settings.tls.serverNameOverride.value_or(request_.host);
  // SNI is set only for a host name, since IP literals are not sent as a server name; the override
  // replaces the request host for SNI and the trust check alike.
  if (!isIPLiteral(name)) SSL_set_tlsext_host_name(tls_->ssl, name.c_str());
  tls_->handshake([self = shared_from_this()](const boost::system::error_code& ec) {
    if (self->stopped()) return;
    if (ec) return self->finish(std::make_exception_ptr(boost::system::system_error(ec)));
    self->evaluateTrust();
  });
}

void OpenJob::evaluateTrust() {
  SecTrust trust = SecTrust::fromChain(SSL_get_peer_cert_chain(tls_->ssl));
  trust.anchors = request_.settings.tls.extraAnchors;
  trust.useSystemStore = true;
  const std::string domain = request_.settings.tls.serverNameOverride.value_or(request_.host);
  if (!request_.pinner) {
    ChainVerification verdict = verifyChain(trust, domain);
    if (verdict.trusted) return finish(nullptr);
    return finish(std::make_exception_ptr(verdict.error.value_or(TrustError(-1, "certificate not trusted"))));
  }
  // The pinner is asked only when the peer sent at least one certificate.
  if (trust.certificates.empty()) {
    return finish(std::make_exception_ptr(TrustError(X509_V_ERR_UNSPECIFIED, "no certificate to evaluate")));
  }
  // The pinner may answer at once or later from any thread; the answer is taken on our executor.
  auto self = shared_from_this();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  try {
    request_.pinner->evaluateTrust(trust, domain, [self, answered](PinningState state) {
      // The first answer wins; a second call, or a pinner exception after an answer, is ignored.
      if (answered->exchange(true)) return;
      // The answer is moved onto the executor, where stopped() is read without racing cancel().
      asio::dispatch(self->executor_, [self, state = std::move(state)] {
        if (self->stopped()) return;
        if (state.isSuccess()) return self->finish(nullptr);
        if (const TrustError* error = state.error()) return self->finish(std::make_exception_ptr(*error));
        // A failed state that carries no TrustError is reported as a security error with the
        // pinning-failed code.
        self->finish(std::make_exception_ptr(WSError(ErrorType::securityError, "certificate pinning failed",
                                                     static_cast<std::uint16_t>(SecurityErrorCode::pinningFailed))));
      });
    });
  } catch (...) {
    // An exception the pinner throws before answering ends the job with that exception.
    if (!answered->exchange(true)) finish(std::current_exception());
  }
}

void OpenJob::finish(std::exception_ptr error) {
  if (stopped()) return;
  // finished_ is set before `done` runs, so anything `done` triggers that reaches this job finds
  // it stopped. done_ is cleared so the callback and what it captures are released, and leftover_
  // is delivered only once.
  finished_ = true;
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(std::move(error), std::move(leftover_));
}

}  // namespace detail
}  // namespace velmora
