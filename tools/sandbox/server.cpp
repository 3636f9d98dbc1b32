#include <velmora/sandbox/server.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <regex>
#include <set>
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
#include <velmora/sandbox/redaction.hpp>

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

// For answers the sandbox writes itself; clients go by the code.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return status < 400 ? "OK" : "Error";
  }
}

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
// does not tell us about them. Each is either being answered or waiting for its next request; one
// that waits longer than the request time-out is shut, whatever the HTTP library's per-read
// time-outs would allow a client that sends a byte at a time.
class ConnectionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  void observe(const SSL* ssl, int where) {
    std::lock_guard lock(mutex_);
    auto [entry, inserted] = connections_.try_emplace(ssl, Connection{SSL_get_fd(ssl), false});
    if (inserted) {
      // OpenSSL hands the callback a const view of the connection it is driving.
      SSL_set_ex_data(const_cast<SSL*>(ssl), connectionIndex(), this);
      entry->second.waitingSince = Clock::now();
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

  // A whole request arrived: the connection is being answered.
  void answering(const SSL* ssl) {
    std::lock_guard lock(mutex_);
    if (auto found = connections_.find(ssl); found != connections_.end()) found->second.answering = true;
  }

  // The answer is done: the next request's time starts now.
  void answered(const SSL* ssl) {
    std::lock_guard lock(mutex_);
    if (auto found = connections_.find(ssl); found != connections_.end()) {
      found->second.answering = false;
      found->second.waitingSince = Clock::now();
    }
  }

  // Shuts every connection that has waited for its request longer than `timeout`.
  void shutOverdue(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto& [ssl, connection] : connections_) {
      if (!connection.answering && !connection.shut && now - connection.waitingSince > timeout) {
        ::shutdown(connection.fd, SHUT_RDWR);
        connection.shut = true;
      }
    }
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
    bool answering = false;
    bool shut = false;
    Clock::time_point waitingSince{};
  };
  std::mutex mutex_;
  std::map<const SSL*, Connection> connections_;
  bool closing_ = false;
  std::atomic<std::size_t> handshakes_{0};
};

// One thread per open connection, started as connections arrive and kept for the next ones, up
// to a limit; beyond it connections wait in line. A fixed pool would let as many slow clients as
// it has threads shut everyone else out.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (stopping_) return;
    if (jobs_.size() > idle_ && threads_.size() < limit_) {
      threads_.emplace_back([this] { work(); });
    } else {
      ready_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

void forgetConnection(void* parent, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  if (ptr != nullptr) static_cast<ConnectionRegistry*>(ptr)->forget(static_cast<const SSL*>(parent));
}

// The HTTP library listens with a backlog of five, so a burst of clients (twenty checkouts at once)
// would see refused or retried connections while the accept loop catches up.
class HttpsServer final : public httplib::SSLServer {
 public:
  using httplib::SSLServer::SSLServer;
  void widenBacklog() { ::listen(svr_sock_, 512); }
};

}  // namespace

class Server::Impl {
 public:
  explicit Impl(Options opts)
      : options(opts),
        identity(authority.issueServerCertificate({"localhost"}, {kHost})),
        http(std::make_unique<HttpsServer>(
            [this](SSL_CTX& context) { return configureTls(context); })) {
    if (!http->is_valid()) throw std::runtime_error("sandbox: TLS setup failed");
    const std::size_t threads = std::max<std::size_t>(options.threads, 2);
    // The library owns the queue it is handed.
    http->new_task_queue = [threads] { return std::make_unique<ConnectionThreads>(threads).release(); };
    // Chunked bodies are held to the limit by the library; declared lengths are refused earlier.
    http->set_payload_max_length(options.maxBodyBytes);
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
      if (refuseMalformed(request, response)) return httplib::Server::HandlerResponse::Handled;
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
    http->widenBacklog();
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
    watchdog = std::thread([this] { watch(); });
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
    if (watchdog.joinable()) watchdog.join();
    connections.closeAll();
    http->stop();
    if (listener.joinable()) listener.join();
  }

  // Closes connections whose next request is overdue, a few times within each time-out.
  void watch() {
    const auto period = std::clamp<std::chrono::milliseconds>(options.requestTimeout / 4, std::chrono::milliseconds(10),
                                                              std::chrono::milliseconds(250));
    std::unique_lock lock(stopMutex);
    while (!stopSignal.wait_for(lock, period, [this] { return stopRequested; })) {
      connections.shutOverdue(options.requestTimeout);
    }
  }

  Options options;
  CertificateAuthority authority;
  TlsIdentity identity;
  ConnectionRegistry connections;  // outlives the server's TLS context
  std::unique_ptr<HttpsServer> http;
  std::atomic<std::uint16_t> boundPort{0};

  mutable std::mutex recordMutex;
  std::deque<Exchange> exchanges;
  std::size_t droppedCount = 0;
  std::map<std::pair<std::string, std::string>, ScriptedAnswer> scripts;
  struct PendingFault {
    std::string method;
    std::string pattern;
    std::regex regex;
    Fault fault;
  };
  std::list<PendingFault> faults;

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

  // A request the HTTP parser let through but that must not reach a route: answered 400 (or 413)
  // and the connection closed, since where its body ends cannot be trusted.
  bool refuseMalformed(const httplib::Request& in, httplib::Response& out) {
    std::string problem;
    int status = 400;
    std::set<std::string> lengths;
    for (const auto& [name, value] : in.headers) {
      if (isInjectedHeader(name)) continue;
      const auto bad = [](char c) { return c == '\0' || c == '\r' || c == '\n'; };
      if (std::any_of(name.begin(), name.end(), bad) || std::any_of(value.begin(), value.end(), bad)) {
        problem = "NUL, CR or LF inside a header";
      }
      if (equalsIgnoringCase(name, "Content-Length")) lengths.insert(value);
    }
    if (problem.empty() && lengths.size() > 1) problem = "Content-Length given twice with different values";
    // The library would read a chunked body of any size into memory; no client of the gateway
    // sends one, so a body must declare its length.
    if (problem.empty() && lengths.empty() && in.has_header("Transfer-Encoding")) {
      problem = "a request body must declare its length";
      status = 411;
    }
    if (problem.empty() && !lengths.empty() && in.has_header("Transfer-Encoding")) {
      problem = "Content-Length beside Transfer-Encoding";
    }
    if (problem.empty() && lengths.size() == 1) {
      const std::string& length = *lengths.begin();
      const bool digits = !length.empty() && length.size() <= 18 &&
                          std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits) {
        problem = "Content-Length is not a number";
      } else if (std::stoull(length) > options.maxBodyBytes) {
        problem = "body larger than " + std::to_string(options.maxBodyBytes) + " bytes";
        status = 413;
      }
    }
    if (problem.empty()) return false;
    Response response;
    response.setJson({{"error", problem}}, status);
    response.setHeader("Connection", "close");
    // Written here and the connection ended: what follows on it cannot be trusted to be a request.
    writeAndDrop(in, response, false);
    apply(response, out);
    return true;
  }

  void handle(const httplib::Request& in, httplib::Response& out) {
    connections.answering(in.ssl);
    handleRequest(in, out);
    connections.answered(in.ssl);
  }

  void handleRequest(const httplib::Request& in, httplib::Response& out) {
    Request request = toRequest(in);
    if (std::string_view(request.path).starts_with(kControlPrefix)) {
      control(request, out);
      return;
    }

    Response response;
    std::chrono::milliseconds delay{0};
    const std::optional<Fault> fault = takeFault(request.method, request.path);
    if (fault && fault->kind == FaultKind::serverError) {
      response.setJson({{"errors", {{"code", -500}, {"message", "injected server error"}}}}, 500);
    } else if (fault && fault->kind == FaultKind::notJson) {
      response.status = 200;
      response.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
      response.setHeader("Content-Type", "text/html");
    } else if (fault && fault->kind == FaultKind::echoRequest) {
      response.status = 200;
      response.body = request.body;
      response.setHeader("Content-Type", "application/json");
    } else if (auto scripted = findScript(request.method, request.path)) {
      response.status = scripted->status;
      response.body = std::move(scripted->body);
      response.headers = std::move(scripted->headers);
      response.closeWithoutAnswer = scripted->closeWithoutAnswer;
      delay = scripted->delay;
    } else if (auto handler = findRoute(request)) {
      runHandler(handler, request, response);
    } else if (auto allowed = allowedMethods(request.path); !allowed.empty()) {
      response.setJson({{"error", "method not allowed"}, {"method", request.method}, {"path", request.path}}, 405);
      response.setHeader("Allow", allowed);
    } else {
      response.setJson(
          {{"error", "no route"}, {"method", request.method}, {"path", request.path}}, 404);
    }
    if (fault && fault->kind == FaultKind::delay) delay += fault->delay;
    if (fault && fault->kind == FaultKind::closeBeforeAnswer) response.closeWithoutAnswer = true;
    const bool cutShort = fault && fault->kind == FaultKind::closeMidBody && !response.closeWithoutAnswer;

    record(request, response, fault, cutShort);
    if (delay.count() > 0) {
      std::unique_lock lock(stopMutex);
      stopSignal.wait_for(lock, delay, [this] { return stopRequested; });
    }
    if (cutShort) {
      writeAndDrop(in, response, true);
      return;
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
      for (auto exchange : snapshot()) {
        redact(exchange);
        list.push_back(exchange.toJson());
      }
      response.setJson(list);
    } else if (request.method == "POST" && request.path == "/sandbox/reset") {
      clearRecord();
      response.status = 204;
    } else if (request.method == "GET" && request.path == "/sandbox/stats") {
      std::size_t count = 0;
      std::size_t dropped = 0;
      {
        std::lock_guard lock(recordMutex);
        count = exchanges.size();
        dropped = droppedCount;
      }
      response.setJson({{"requests", count},
                        {"dropped_exchanges", dropped},
                        {"tls_handshakes", connections.handshakes()}});
    } else if (request.path == "/sandbox/faults" && request.method == "POST") {
      faultFromControl(request, response);
    } else if (request.path == "/sandbox/faults" && request.method == "GET") {
      auto list = nlohmann::json::array();
      {
        std::lock_guard lock(recordMutex);
        for (const auto& pending : faults) {
          list.push_back({{"method", pending.method},
                          {"path", pending.pattern},
                          {"kind", faultKindName(pending.fault.kind)},
                          {"count", pending.fault.count},
                          {"delay_ms", pending.fault.delay.count()}});
        }
      }
      response.setJson(list);
    } else if (request.path == "/sandbox/faults" && request.method == "DELETE") {
      std::lock_guard lock(recordMutex);
      faults.clear();
      response.status = 204;
    } else if (Request routed = request; auto handler = findRoute(routed)) {
      runHandler(handler, routed, response);
    } else if (auto allowed = allowedMethods(request.path); !allowed.empty()) {
      response.setJson({{"error", "method not allowed"}, {"method", request.method}, {"path", request.path}}, 405);
      response.setHeader("Allow", allowed);
    } else {
      response.setJson(
          {{"error", "no control endpoint"}, {"method", request.method}, {"path", request.path}},
          404);
    }
    apply(response, out);
  }

  // POST /sandbox/faults {"method", "path", "kind", "count" (1), "delay_ms" (0)}.
  void faultFromControl(const Request& request, Response& response) {
    const auto body = jsonDepthWithin(request.body) ? nlohmann::json::parse(request.body, nullptr, false)
                                                    : nlohmann::json(nlohmann::json::value_t::discarded);
    const auto refuse = [&](const std::string& field, const std::string& why) {
      response.setJson({{"error", why}, {"field", field}}, 400);
    };
    if (body.is_discarded() || !body.is_object()) return refuse("", "the body must be a JSON object");
    const auto text = [&](const char* key) -> const nlohmann::json* {
      const auto it = body.find(key);
      return it != body.end() && it->is_string() ? &*it : nullptr;
    };
    const auto whole = [&](const char* key, std::int64_t fallback) -> std::optional<std::int64_t> {
      const auto it = body.find(key);
      if (it == body.end()) return fallback;
      if (!it->is_number_integer()) return std::nullopt;
      return it->get<std::int64_t>();
    };
    const auto* method = text("method");
    if (method == nullptr) return refuse("method", "method must be a string");
    const auto* path = text("path");
    if (path == nullptr) return refuse("path", "path must be a string (a regular expression)");
    const auto* kindName = text("kind");
    const auto kind = kindName != nullptr ? faultKindNamed(kindName->get<std::string>()) : std::nullopt;
    if (!kind) {
      return refuse("kind",
                    "kind must be one of close_before_answer, close_mid_body, delay, server_error, not_json, "
                    "echo_request");
    }
    const auto count = whole("count", 1);
    if (!count || *count < 1 || *count > 1'000'000) return refuse("count", "count must be a whole number from 1");
    const auto delay = whole("delay_ms", 0);
    if (!delay || *delay < 0 || *delay > 3'600'000) {
      return refuse("delay_ms", "delay_ms must be a whole number of milliseconds from 0 to 3600000");
    }
    try {
      addFault(method->get<std::string>(), path->get<std::string>(),
               Fault{*kind, static_cast<int>(*count), std::chrono::milliseconds(*delay)});
    } catch (const std::regex_error&) {
      return refuse("path", "path is not a valid regular expression");
    }
    response.status = 204;
  }

 public:
  void addFault(std::string method, const std::string& pathRegex, Fault fault) {
    if (fault.count < 1) throw std::invalid_argument("sandbox: a fault needs a count of at least 1");
    if (fault.delay.count() < 0) throw std::invalid_argument("sandbox: a fault's delay cannot be negative");
    PendingFault pending{upper(std::move(method)), pathRegex, std::regex(pathRegex), fault};
    std::lock_guard lock(recordMutex);
    faults.push_back(std::move(pending));
  }

  void clearRecord() {
    std::lock_guard lock(recordMutex);
    exchanges.clear();
    droppedCount = 0;
  }

 private:
  std::optional<Fault> takeFault(const std::string& method, const std::string& path) {
    std::lock_guard lock(recordMutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->method != method || !std::regex_match(path, it->regex)) continue;
      Fault taken = it->fault;
      if (--it->fault.count == 0) faults.erase(it);
      return taken;
    }
    return std::nullopt;
  }

  // "GET, POST": the methods that some route or script serves on this path; "" when none.
  std::string allowedMethods(const std::string& path) const {
    std::set<std::string> methods;
    {
      std::lock_guard lock(recordMutex);
      for (const auto& [key, answer] : scripts) {
        if (key.second == path) methods.insert(key.first);
      }
    }
    {
      std::shared_lock lock(routesMutex);
      for (const auto& route : routes) {
        if (std::regex_match(path, route.pattern)) methods.insert(route.method);
      }
    }
    if (path == "/sandbox/requests" || path == "/sandbox/stats") methods.insert("GET");
    if (path == "/sandbox/reset") methods.insert("POST");
    if (path == "/sandbox/faults") methods.insert({"GET", "POST", "DELETE"});
    if (methods.contains("GET")) methods.insert("HEAD");
    std::string list;
    for (const auto& method : methods) list += (list.empty() ? "" : ", ") + method;
    return list;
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

  // The answer written straight to the connection, which then ends; with `half`, the headers
  // announce the whole body but only half of it is sent, so the client sees an answer cut off in the
  // middle.
  static void writeAndDrop(const httplib::Request& in, const Response& response, bool half) {
    SSL* ssl = const_cast<SSL*>(in.ssl);
    if (ssl == nullptr) return;
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    bool typed = false;
    for (const auto& [name, value] : response.headers) {
      if (equalsIgnoringCase(name, "Content-Length")) continue;
      typed = typed || equalsIgnoringCase(name, "Content-Type");
      head += name + ": " + value + "\r\n";
    }
    if (!typed) head += "Content-Type: application/json\r\n";
    // Cut short, at least one byte is missing even when the body is empty.
    head += "Content-Length: " + std::to_string(response.body.size() + (half ? 1 : 0)) + "\r\n\r\n";
    head += half ? response.body.substr(0, response.body.size() / 2) : response.body;
    SSL_write(ssl, head.data(), static_cast<int>(head.size()));
    dropConnection(in);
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

  void record(const Request& request, const Response& response, const std::optional<Fault>& fault,
              bool cutShort) {
    Exchange exchange{request.method, request.host,  request.path,
                      request.query,  request.headers, request.body,
                      response.closeWithoutAnswer ? 0 : response.status,
                      response.closeWithoutAnswer ? std::string()
                      : cutShort                  ? response.body.substr(0, response.body.size() / 2)
                                                  : response.body,
                      fault ? std::string(faultKindName(fault->kind)) : std::string()};
    if (!options.keepCardData) redact(exchange);
    std::lock_guard lock(recordMutex);
    if (options.maxExchanges == 0) {
      ++droppedCount;
      return;
    }
    if (exchanges.size() >= options.maxExchanges) {
      const auto excess = exchanges.size() - options.maxExchanges + 1;
      exchanges.erase(exchanges.begin(), exchanges.begin() + static_cast<std::ptrdiff_t>(excess));
      droppedCount += excess;
    }
    exchanges.push_back(std::move(exchange));
  }

 public:
  std::vector<Exchange> snapshot() const {
    std::lock_guard lock(recordMutex);
    return {exchanges.begin(), exchanges.end()};
  }

  std::size_t dropped() const {
    std::lock_guard lock(recordMutex);
    return droppedCount;
  }

 private:
  std::mutex lifecycleMutex;
  bool started = false;
  bool stopped = false;
  std::thread listener;
  std::thread watchdog;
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

void Server::reset() { impl_->clearRecord(); }

std::size_t Server::droppedExchanges() const { return impl_->dropped(); }

void Server::injectFault(std::string method, const std::string& pathRegex, Fault fault) {
  try {
    impl_->addFault(std::move(method), pathRegex, fault);
  } catch (const std::regex_error& error) {
    throw std::invalid_argument(std::string("sandbox: bad fault path pattern: ") + error.what());
  }
}

void Server::clearFaults() {
  std::lock_guard lock(impl_->recordMutex);
  impl_->faults.clear();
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
