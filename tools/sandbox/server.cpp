#include <velmora/sandbox/server.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <velmora/platform/openssl_handles.hpp>
#include <velmora/sandbox/certificate_authority.hpp>

namespace velmora::sandbox {

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr std::string_view kControlPrefix = "/sandbox/";
// Long enough that a benchmark's keep-alive connection is never cut short.
constexpr std::size_t kKeepAliveMaxRequests = 1'000'000;
constexpr time_t kKeepAliveSeconds = 15;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The HTTP library adds the peer's and our own address to the request's headers; they were not
// sent by the client, so they stay out of what is recorded.
bool isInjectedHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decodeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

HeaderList parseQuery(std::string_view query) {
  HeaderList params;
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      params.emplace_back(decodeQueryComponent(pair.substr(0, eq)),
                          eq == std::string_view::npos ? std::string()
                                                       : decodeQueryComponent(pair.substr(eq + 1)));
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return params;
}

using namespace platform::openssl;

// A handler that throws answers 500 with a JSON error document instead of taking the server down.
void runHandler(const Server::Handler& handler, const Request& request, Response& response) {
  try {
    handler(request, response);
  } catch (const std::exception& error) {
    response = Response{};
    response.setJson({{"error", "handler failed"}, {"message", error.what()}}, 500);
  }
}

BioPtr memoryBio(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::runtime_error("sandbox: out of memory");
  return bio;
}

void forgetConnection(void* parent, void* ptr, CRYPTO_EX_DATA*, int, long, void*);

// Marks the TLS connections of a sandbox; the free hook tells the sandbox when one is gone, which
// happens before the HTTP library closes the socket, so a descriptor in the registry is always
// still open.
int connectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &forgetConnection);
  return index;
}

// The sandbox's open TLS connections, learnt from OpenSSL's state callback since the HTTP library
// does not tell us about them.
class ConnectionRegistry {
 public:
  void observe(const SSL* ssl, int where) {
    std::lock_guard lock(mutex_);
    auto [entry, inserted] = connections_.try_emplace(ssl, Connection{SSL_get_fd(ssl), false});
    if (inserted) {
      // OpenSSL hands the callback a const view of the connection it is driving.
      SSL_set_ex_data(const_cast<SSL*>(ssl), connectionIndex(), this);
      if (closing_) ::shutdown(entry->second.fd, SHUT_RD);
    }
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0 && !entry->second.handshakeDone) {
      entry->second.handshakeDone = true;
      ++handshakes_;
    }
  }

  void forget(const SSL* ssl) {
    std::lock_guard lock(mutex_);
    connections_.erase(ssl);
  }

  // Idle keep-alive connections would otherwise hold their threads until they time out. Only
  // reading is shut, so an answer being written still goes out whole.
  void closeAll() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (const auto& [ssl, connection] : connections_) ::shutdown(connection.fd, SHUT_RD);
  }

  std::size_t handshakes() const { return handshakes_.load(); }

 private:
  struct Connection {
    int fd;
    bool handshakeDone;
  };
  std::mutex mutex_;
  std::map<const SSL*, Connection> connections_;
  bool closing_ = false;
  std::atomic<std::size_t> handshakes_{0};
};

void forgetConnection(void* parent, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  if (ptr != nullptr) static_cast<ConnectionRegistry*>(ptr)->forget(static_cast<const SSL*>(parent));
}

}  // namespace

class Server::Impl {
 public:
  explicit Impl(Options opts)
      : options(opts),
        identity(authority.issueServerCertificate({"localhost"}, {kHost})),
        http(std::make_unique<httplib::SSLServer>(
            [this](SSL_CTX& context) { return configureTls(context); })) {
    if (!http->is_valid()) throw std::runtime_error("sandbox: TLS setup failed");
    const std::size_t threads = std::max<std::size_t>(options.threads, 2);
    // The library owns the queue it is handed.
    http->new_task_queue = [threads] {
      return std::make_unique<httplib::ThreadPool>(threads).release();
    };
    // The library's default also sets SO_REUSEPORT, which would let a second sandbox share a
    // busy port and steal half of its connections; only SO_REUSEADDR is wanted.
    http->set_socket_options([](socket_t sock) {
      const int on = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    // Headers and body leave as separate TLS records; without this each answer on a reused
    // connection waits for the client's delayed acknowledgement.
    http->set_tcp_nodelay(true);
    http->set_keep_alive_max_count(kKeepAliveMaxRequests);
    http->set_keep_alive_timeout(kKeepAliveSeconds);
    const httplib::Server::Handler handler = [this](const httplib::Request& request,
                                                    httplib::Response& response) {
      handle(request, response);
    };
    // A request without Content-Length or Transfer-Encoding has no body, but the library would
    // answer 400 to such a POST, PUT, PATCH or DELETE (libcurl sends them for bodiless custom
    // requests), so those are served before it tries to read a body.
    http->set_pre_routing_handler([this](const httplib::Request& request,
                                         httplib::Response& response) {
      const bool bodyMethod = request.method == "POST" || request.method == "PUT" ||
                              request.method == "PATCH" || request.method == "DELETE";
      if (!bodyMethod || request.has_header("Content-Length") ||
          request.has_header("Transfer-Encoding")) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      handle(request, response);
      return httplib::Server::HandlerResponse::Handled;
    });
    http->Get(".*", handler);
    http->Post(".*", handler);
    http->Put(".*", handler);
    http->Patch(".*", handler);
    http->Delete(".*", handler);
    http->Options(".*", handler);
  }

  ~Impl() { stop(); }

  void start() {
    std::lock_guard lifecycle(lifecycleMutex);
    if (started) throw std::logic_error("sandbox: already started");
    std::signal(SIGPIPE, SIG_IGN);
    int bound = -1;
    if (options.port == 0) {
      bound = http->bind_to_any_port(kHost);
    } else if (http->bind_to_port(kHost, options.port)) {
      bound = options.port;
    }
    if (bound <= 0) {
      throw std::runtime_error("sandbox: cannot listen on " + std::string(kHost) + ":" +
                               std::to_string(options.port));
    }
    boundPort = static_cast<std::uint16_t>(bound);
    listenerDone = false;
    listener = std::thread([this] {
      http->listen_after_bind();
      listenerDone = true;
    });
    started = true;
    // The socket already queues connections; waiting for the accept loop makes stop() right
    // after start() reliable.
    while (!http->is_running() && !listenerDone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (listenerDone) {
      listener.join();
      throw std::runtime_error("sandbox: the accept loop ended at once");
    }
  }

  void stop() {
    std::lock_guard lifecycle(lifecycleMutex);
    if (!started || stopped) return;
    stopped = true;
    {
      std::lock_guard lock(stopMutex);
      stopRequested = true;
    }
    stopSignal.notify_all();
    connections.closeAll();
    http->stop();
    if (listener.joinable()) listener.join();
  }

  Options options;
  CertificateAuthority authority;
  TlsIdentity identity;
  ConnectionRegistry connections;  // outlives the server's TLS context
  std::unique_ptr<httplib::SSLServer> http;
  std::atomic<std::uint16_t> boundPort{0};

  mutable std::mutex recordMutex;
  std::vector<Exchange> exchanges;
  std::map<std::pair<std::string, std::string>, ScriptedAnswer> scripts;

  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  mutable std::shared_mutex routesMutex;
  std::vector<Route> routes;

 private:
  bool configureTls(SSL_CTX& context) {
    const BioPtr certBio = memoryBio(identity.certificatePem);
    const BioPtr keyBio = memoryBio(identity.privateKeyPem);
    const CertPtr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    const KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key) return false;
    SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
    SSL_CTX_set_options(&context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate(&context, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(&context, key.get()) != 1 ||
        SSL_CTX_check_private_key(&context) != 1) {
      return false;
    }
    SSL_CTX_set_app_data(&context, &connections);
    SSL_CTX_set_info_callback(&context, [](const SSL* ssl, int where, int) {
      auto* registry = static_cast<ConnectionRegistry*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
      if (registry != nullptr) registry->observe(ssl, where);
    });
    return true;
  }

  static Request toRequest(const httplib::Request& in) {
    Request out;
    out.method = in.method;
    out.host = in.get_header_value("Host");
    const auto question = in.target.find('?');
    out.path = in.target.substr(0, question);
    if (question != std::string::npos) out.query = in.target.substr(question + 1);
    for (const auto& [name, value] : in.headers) {
      if (!isInjectedHeader(name)) out.headers.emplace_back(name, value);
    }
    out.body = in.body;
    out.queryParams = parseQuery(out.query);
    return out;
  }

  void handle(const httplib::Request& in, httplib::Response& out) {
    Request request = toRequest(in);
    if (std::string_view(request.path).starts_with(kControlPrefix)) {
      control(request, out);
      return;
    }

    Response response;
    std::chrono::milliseconds delay{0};
    if (auto scripted = findScript(request.method, request.path)) {
      response.status = scripted->status;
      response.body = std::move(scripted->body);
      response.headers = std::move(scripted->headers);
      response.closeWithoutAnswer = scripted->closeWithoutAnswer;
      delay = scripted->delay;
    } else if (auto handler = findRoute(request)) {
      runHandler(handler, request, response);
    } else {
      response.setJson(
          {{"error", "no route"}, {"method", request.method}, {"path", request.path}}, 404);
    }

    record(request, response);
    if (delay.count() > 0) {
      std::unique_lock lock(stopMutex);
      stopSignal.wait_for(lock, delay, [this] { return stopRequested; });
    }
    if (response.closeWithoutAnswer) {
      dropConnection(in);
      return;
    }
    apply(response, out);
  }

  void control(const Request& request, httplib::Response& out) {
    Response response;
    if (request.method == "GET" && request.path == "/sandbox/requests") {
      auto list = nlohmann::json::array();
      for (const auto& exchange : snapshot()) list.push_back(exchange.toJson());
      response.setJson(list);
    } else if (request.method == "POST" && request.path == "/sandbox/reset") {
      {
        std::lock_guard lock(recordMutex);
        exchanges.clear();
      }
      response.status = 204;
    } else if (request.method == "GET" && request.path == "/sandbox/stats") {
      std::size_t count = 0;
      {
        std::lock_guard lock(recordMutex);
        count = exchanges.size();
      }
      response.setJson({{"requests", count}, {"tls_handshakes", connections.handshakes()}});
    } else if (Request routed = request; auto handler = findRoute(routed)) {
      runHandler(handler, routed, response);
    } else {
      response.setJson(
          {{"error", "no control endpoint"}, {"method", request.method}, {"path", request.path}},
          404);
    }
    apply(response, out);
  }

  static void apply(const Response& response, httplib::Response& out) {
    out.status = response.status;
    bool typed = false;
    for (const auto& [name, value] : response.headers) {
      // The library frames the body itself; a second length would corrupt the answer.
      if (equalsIgnoringCase(name, "Content-Length")) continue;
      typed = typed || equalsIgnoringCase(name, "Content-Type");
      out.headers.emplace(name, value);
    }
    if (!response.body.empty() && !typed) out.headers.emplace("Content-Type", "application/json");
    out.body = response.body;
  }

  // Ends the connection without a byte of answer. The HTTP library writes whatever the handler
  // leaves; pointing the TLS writer at a sink means nothing of it reaches the socket, and shutting
  // the socket makes the library's next read see the end and close.
  static void dropConnection(const httplib::Request& in) {
    // The request carries a const view of the connection this very thread is serving.
    SSL* ssl = const_cast<SSL*>(in.ssl);
    if (ssl == nullptr) return;
    const int fd = SSL_get_fd(ssl);
    if (BIO* sink = BIO_new(BIO_s_null())) SSL_set0_wbio(ssl, sink);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  std::optional<ScriptedAnswer> findScript(const std::string& method, const std::string& path) {
    std::lock_guard lock(recordMutex);
    const auto found = scripts.find({method, path});
    if (found == scripts.end()) return std::nullopt;
    return found->second;
  }

  Handler findRoute(Request& request) const {
    std::shared_lock lock(routesMutex);
    for (const auto& route : routes) {
      std::smatch match;
      if (route.method == request.method && std::regex_match(request.path, match, route.pattern)) {
        request.pathMatches.assign(match.begin(), match.end());
        return route.handler;
      }
    }
    return nullptr;
  }

  void record(const Request& request, const Response& response) {
    Exchange exchange{request.method, request.host,  request.path,
                      request.query,  request.headers, request.body,
                      response.closeWithoutAnswer ? 0 : response.status,
                      response.closeWithoutAnswer ? std::string() : response.body};
    std::lock_guard lock(recordMutex);
    exchanges.push_back(std::move(exchange));
  }

 public:
  std::vector<Exchange> snapshot() const {
    std::lock_guard lock(recordMutex);
    return exchanges;
  }

 private:
  std::mutex lifecycleMutex;
  bool started = false;
  bool stopped = false;
  std::thread listener;
  std::atomic<bool> listenerDone{false};

  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopRequested = false;

};

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : impl_(std::make_unique<Impl>(options)) {}

Server::~Server() = default;

void Server::start() { impl_->start(); }

void Server::stop() { impl_->stop(); }

std::uint16_t Server::port() const { return impl_->boundPort.load(); }

std::string Server::baseUrl() const {
  return "https://" + std::string(kHost) + ":" + std::to_string(port());
}

const std::string& Server::caCertificatePem() const { return impl_->authority.certificatePem(); }

const std::string& Server::serverCertificatePem() const {
  return impl_->identity.certificatePem;
}

std::vector<Exchange> Server::requests() const { return impl_->snapshot(); }

void Server::reset() {
  std::lock_guard lock(impl_->recordMutex);
  impl_->exchanges.clear();
}

std::size_t Server::tlsHandshakes() const { return impl_->connections.handshakes(); }

void Server::script(std::string method, std::string path, ScriptedAnswer answer) {
  if (answer.status < 200 || answer.status > 599) {
    throw std::invalid_argument("sandbox: scripted status must be within 200..599");
  }
  std::lock_guard lock(impl_->recordMutex);
  impl_->scripts.insert_or_assign({upper(std::move(method)), std::move(path)}, std::move(answer));
}

void Server::clearScript(const std::string& method, const std::string& path) {
  std::lock_guard lock(impl_->recordMutex);
  impl_->scripts.erase({upper(method), path});
}

void Server::clearScripts() {
  std::lock_guard lock(impl_->recordMutex);
  impl_->scripts.clear();
}

void Server::route(std::string method, std::string pathRegex, Handler handler) {
  if (!handler) throw std::invalid_argument("sandbox: route without a handler");
  Impl::Route entry{upper(std::move(method)), std::regex(pathRegex), std::move(handler)};
  std::unique_lock lock(impl_->routesMutex);
  impl_->routes.push_back(std::move(entry));
}

}  // namespace velmora::sandbox
