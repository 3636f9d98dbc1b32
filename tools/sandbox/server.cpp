/*
 * Runs a local HTTPS test server whose certificate comes from its own CertificateAuthority: the
 * listener accepts connections and parses requests, each request runs on a pool of handler
 * threads, and serve sends it either to the /sandbox/ control endpoints or to the recorded path.
 * On the recorded path an answer-replacing fault, a scripted answer, a registered route or a
 * 405/404 reply decides the response, in that order, and each exchange then goes into a bounded
 * record. Faults and routes have their own locks, while scripts share the record's lock, so tests
 * can change any of them while requests run. start must come before serving; stop runs at most
 * once and also on destruction.
 */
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
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <velmora/platform/openssl_handles.hpp>
#include <velmora/sandbox/certificate_authority.hpp>
#include <velmora/sandbox/redaction.hpp>

#include "handler_threads.hpp"
#include "https_listener.hpp"
#include "path_pattern.hpp"

namespace velmora::sandbox {

namespace {

// The address named in the server certificate and used by baseUrl.
constexpr const char* kHost = "127.0.0.1";
// Paths with this prefix go to control() and are never recorded.
constexpr std::string_view kControlPrefix = "/sandbox/";
// A fault's pattern is compiled within this much memory (RE2 falls back to slower, still linear,
// matching when its cache would grow beyond it), so a hundred of them stay small.
constexpr std::size_t kFaultPatternMemory = 256U << 10;
// Routes come from code, not from clients; their limits only guard against mistakes.
constexpr std::size_t kRoutePatternBytes = 64U << 10;
constexpr std::size_t kRoutePatternMemory = 8U << 20;
// What the record counts for an exchange and for a header beyond their texts.
constexpr std::size_t kExchangeOverhead = 256;
constexpr std::size_t kHeaderOverhead = 32;

// Works through unsigned char so bytes above 127 reach toupper as valid values. Registered methods
// are stored this way, so "get" and "GET" register alike.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// -1 for anything that is not a hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' becomes a space and %XX one byte; a '%' not followed by two hex digits stays
// literal, so "50%25" gives "50%" while "a%2Gb" stays as it is.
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

// Splits on '&' and skips empty pairs; a pair without '=' gets an empty value, and repeated names
// are all kept in order. "a=1&&b" gives {a,"1"}, {b,""}.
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
using ContextPtr = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;

// A handler that throws answers 500 with a JSON error document instead of taking the server down.
void runHandler(const Server::Handler& handler, const Request& request, Response& response) {
  try {
    handler(request, response);
  } catch (const std::exception& error) {
    // Anything the handler set before throwing, headers or a partial body, is discarded.
    response = Response{};
    response.setJson({{"error", "handler failed"}, {"message", error.what()}}, 500);
  }
}

// The BIO reads pem's buffer in place, so pem must outlive it; both live within tlsContext here.
BioPtr memoryBio(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::runtime_error("sandbox: out of memory");
  return bio;
}

// Any failed step throws runtime_error, which start turns into its cannot-listen error.
ContextPtr tlsContext(const TlsIdentity& identity) {
  ContextPtr context(SSL_CTX_new(TLS_server_method()));
  const BioPtr certBio = memoryBio(identity.certificatePem);
  const BioPtr keyBio = memoryBio(identity.privateKeyPem);
  const CertPtr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  const KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!context || !cert || !key) throw std::runtime_error("sandbox: TLS setup failed");
  // TLS 1.2 is the lowest version accepted; compression and renegotiation are off.
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Writes go out a record at a time from a buffer that may move between attempts; idle
  // connections give their buffers back, so thousands of them cost little memory.
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // check_private_key confirms the key belongs to the certificate.
  if (SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
    throw std::runtime_error("sandbox: TLS setup failed");
  }
  return context;
}

// The memory an exchange's texts hold (their capacity: a text cut short may still hold more than
// it shows), plus a fixed share for the exchange and for each header.
std::size_t heldBytes(const Exchange& exchange) {
  std::size_t bytes = kExchangeOverhead + exchange.method.capacity() + exchange.host.capacity() +
                      exchange.path.capacity() + exchange.query.capacity() + exchange.body.capacity() +
                      exchange.responseBody.capacity() + exchange.fault.capacity();
  for (const auto& [name, value] : exchange.headers) bytes += kHeaderOverhead + name.capacity() + value.capacity();
  return bytes;
}

// Cut to at most `limit` bytes, not inside a UTF-8 sequence. A copy, not a resize: the record would
// otherwise go on holding the whole body's memory behind the short text.
void cutTo(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text = text.substr(0, end);
}

}  // namespace

// All server state; the members are public so the Server methods below can lock and change scripts
// and routes directly.
class Server::Impl {
 public:
  explicit Impl(Options opts)
      : options(opts), identity(authority.issueServerCertificate({"localhost"}, {kHost})) {}

  ~Impl() { stop(); }

  void start() {
    std::lock_guard lifecycle(lifecycleMutex);
    if (started) throw std::logic_error("sandbox: already started");
    // A peer that closes during a write would otherwise raise SIGPIPE and end the process; the
    // setting is process-wide.
    std::signal(SIGPIPE, SIG_IGN);
    // A maxConnections of 0 is raised to 1.
    const HttpsListener::Limits limits{options.maxBodyBytes, options.handshakeTimeout, options.requestTimeout,
                                       std::max<std::size_t>(options.maxConnections, 1),
                                       options.maxBufferedBodyBytes};
    try {
      // The callback does not run serve on the listener's thread: it queues serve on a handler
      // thread, and answer delivers the reply from there.
      listener = std::make_unique<HttpsListener>(
          tlsContext(identity).release(), options.port, limits,
          [this](IncomingRequest request, HttpsListener::Answer answer) {
            handlers.run([this, request = std::move(request), answer = std::move(answer)]() mutable {
              answer(serve(std::move(request)));
            });
          });
    } catch (const std::runtime_error&) {
      throw std::runtime_error("sandbox: cannot listen on " + std::string(kHost) + ":" +
                               std::to_string(options.port));
    }
    // If listener->start throws, started stays false and port() keeps reading 0.
    listener->start();
    live = listener.get();
    boundPort = listener->port();
    started = true;
  }

  void stop() {
    std::lock_guard lifecycle(lifecycleMutex);
    // stop before start, or a second stop, does nothing; a stopped server cannot start again,
    // since started stays true.
    if (!started || stopped) return;
    stopped = true;
    // Connections first, so that no new request reaches a handler; then handlers still running
    // finish, and their answers go nowhere.
    listener->stop();
    handlers.shutdown();
  }

  std::size_t handshakes() const {
    // Read without a lock so stats can be asked from any thread; 0 before start.
    const HttpsListener* serving = live.load();
    return serving != nullptr ? serving->handshakes() : 0;
  }
  std::size_t openConnections() const {
    const HttpsListener* serving = live.load();
    return serving != nullptr ? serving->openConnections() : 0;
  }

  Options options;
  CertificateAuthority authority;
  TlsIdentity identity;
  // Atomic because port() may be read from any thread while start runs.
  std::atomic<std::uint16_t> boundPort{0};

  // Guards exchanges, recordBytes and droppedCount, and also scripts.
  mutable std::mutex recordMutex;
  std::deque<Exchange> exchanges;
  // The sum of heldBytes over exchanges, kept in step on every push and pop.
  std::size_t recordBytes = 0;
  // Exchanges refused or evicted since the last clearRecord.
  std::size_t droppedCount = 0;
  // Keyed by upper-case method and exact path; script paths are compared whole, not as patterns.
  std::map<std::pair<std::string, std::string>, ScriptedAnswer> scripts;

  // Matching runs outside this lock, on the pattern shared with the list, so that a costly
  // pattern slows only the requests it is tried on.
  struct PendingFault {
    // Finds the entry again across takeFault's unlocked matching; it grows by one per added fault
    // and is never reused.
    std::uint64_t serial;
    std::string method;
    std::shared_ptr<const PathPattern> pattern;
    Fault fault;
  };
  mutable std::mutex faultsMutex;
  // In insertion order, so of several matching faults the earliest added is taken first.
  std::list<PendingFault> faults;
  std::uint64_t nextFaultSerial = 0;

  struct Route {
    std::string method;
    PathPattern pattern;
    Handler handler;
  };
  // Shared for lookups, exclusive for Server::route appends; routes are tried in registration
  // order.
  mutable std::shared_mutex routesMutex;
  std::vector<Route> routes;

 private:
  // Splits the target at the first '?'; without one the query is empty. The parameters are
  // decoded, but out.query keeps the raw text.
  static Request toRequest(IncomingRequest&& in) {
    Request out;
    out.method = std::move(in.head.method);
    const auto question = in.head.target.find('?');
    out.path = in.head.target.substr(0, question);
    if (question != std::string::npos) out.query = in.head.target.substr(question + 1);
    out.headers = std::move(in.head.headers);
    // The head was refused unless it named exactly one host.
    out.host = out.header("Host").value_or("");
    out.body = std::move(in.body);
    out.queryParams = parseQuery(out.query);
    return out;
  }

  // Control paths answer without recording or delay. An exception escaping either branch becomes a
  // 500 that is not recorded.
  Reply serve(IncomingRequest&& incoming) {
    Request request = toRequest(std::move(incoming));
    try {
      if (std::string_view(request.path).starts_with(kControlPrefix)) return {control(request)};
      return serveRecorded(request);
    } catch (const std::exception& error) {
      Response response;
      response.setJson({{"error", "sandbox failed"}, {"message", error.what()}}, 500);
      return {response};
    }
  }

  // A HEAD request is answered as its GET would be, without the body.
  static std::string lookupMethod(const Request& request) {
    // Used for every fault, script and route lookup; the request, and so the record, keeps HEAD.
    return request.method == "HEAD" ? std::string("GET") : request.method;
  }

  Reply serveRecorded(Request& request) {
    const std::string method = lookupMethod(request);
    Reply reply;
    Response& response = reply.response;
    // The fault is taken, and its count spent, before anything else, even when its kind only adds
    // delay or closing on top of the normal answer.
    const std::optional<Fault> fault = takeFault(method, request.path);
    // These three kinds replace the answer, so scripts, routes and the fallbacks are skipped.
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
    } else if (auto scripted = findScript(method, request.path)) {
      // findScript returned a copy taken under the lock, so its body and headers can be moved out.
      response.status = scripted->status;
      response.body = std::move(scripted->body);
      response.headers = std::move(scripted->headers);
      response.closeWithoutAnswer = scripted->closeWithoutAnswer;
      reply.delay = scripted->delay;
    } else if (auto handler = findRoute(method, request)) {
      runHandler(handler, request, response);
    } else if (auto allowed = allowedMethods(request.path); !allowed.empty()) {
      response.setJson({{"error", "method not allowed"}, {"method", request.method}, {"path", request.path}}, 405);
      response.setHeader("Allow", allowed);
    } else {
      response.setJson({{"error", "no route"}, {"method", request.method}, {"path", request.path}}, 404);
    }
    // Delay and closing apply on top of whichever answer was chosen; a scripted delay and a fault
    // delay add, e.g. 200 ms + 300 ms = 500 ms.
    if (fault && fault->kind == FaultKind::delay) reply.delay += fault->delay;
    if (fault && fault->kind == FaultKind::closeBeforeAnswer) response.closeWithoutAnswer = true;
    // closeWithoutAnswer wins over closeMidBody, since there is no body to cut when nothing is
    // sent.
    reply.cutShort = fault && fault->kind == FaultKind::closeMidBody && !response.closeWithoutAnswer;
    // Recorded before the reply is handed back for delivery.
    record(request, response, fault, reply.cutShort);
    return reply;
  }

  // The built-in endpoints come first, so a route on the same path and method never runs there;
  // other /sandbox/ paths fall through to routes.
  Response control(Request& request) {
    const std::string method = lookupMethod(request);
    Response response;
    if (method == "GET" && request.path == "/sandbox/requests") {
      auto list = nlohmann::json::array();
      // Copies from snapshot pass through redact here, whatever keepCardData let the stored record
      // keep.
      for (auto exchange : snapshot()) {
        redact(exchange);
        list.push_back(exchange.toJson());
      }
      response.setJson(list);
    } else if (method == "POST" && request.path == "/sandbox/reset") {
      clearRecord();
      response.status = 204;
    } else if (method == "GET" && request.path == "/sandbox/stats") {
      // The record figures are read under one lock so they agree; the TLS figures come from the
      // listener outside it.
      std::size_t count = 0;
      std::size_t dropped = 0;
      std::size_t bytes = 0;
      {
        std::lock_guard lock(recordMutex);
        count = exchanges.size();
        dropped = droppedCount;
        bytes = recordBytes;
      }
      response.setJson({{"requests", count},
                        {"dropped_exchanges", dropped},
                        {"recorded_bytes", bytes},
                        {"tls_handshakes", handshakes()},
                        {"open_connections", openConnections()}});
    } else if (request.path == "/sandbox/faults" && method == "POST") {
      faultFromControl(request, response);
    } else if (request.path == "/sandbox/faults" && method == "GET") {
      auto list = nlohmann::json::array();
      {
        std::lock_guard lock(faultsMutex);
        // count is what remains; takeFault lowers it as requests use the fault.
        for (const auto& pending : faults) {
          list.push_back({{"method", pending.method},
                          {"path", pending.pattern->text()},
                          {"kind", faultKindName(pending.fault.kind)},
                          {"count", pending.fault.count},
                          {"delay_ms", pending.fault.delay.count()}});
        }
      }
      response.setJson(list);
    } else if (request.path == "/sandbox/faults" && method == "DELETE") {
      clearFaults();
      response.status = 204;
    } else if (auto handler = findRoute(method, request)) {
      runHandler(handler, request, response);
    } else if (auto allowed = allowedMethods(request.path); !allowed.empty()) {
      response.setJson({{"error", "method not allowed"}, {"method", request.method}, {"path", request.path}}, 405);
      response.setHeader("Allow", allowed);
    } else {
      response.setJson(
          {{"error", "no control endpoint"}, {"method", request.method}, {"path", request.path}},
          404);
    }
    return response;
  }

  // POST /sandbox/faults {"method", "path", "kind", "count" (1), "delay_ms" (0)}.
  void faultFromControl(const Request& request, Response& response) {
    // When jsonDepthWithin refuses the body it is not parsed at all, so too deep and unparseable
    // get the same 400.
    const auto body = jsonDepthWithin(request.body) ? nlohmann::json::parse(request.body, nullptr, false)
                                                    : nlohmann::json(nlohmann::json::value_t::discarded);
    // Each refusal writes the error and returns; the status is 400 unless one is given.
    const auto refuse = [&](const std::string& field, const std::string& why, int status = 400) {
      response.setJson({{"error", why}, {"field", field}}, status);
    };
    if (body.is_discarded() || !body.is_object()) return refuse("", "the body must be a JSON object");
    // Null for a missing or non-string member, so both get the same refusal.
    const auto text = [&](const char* key) -> const nlohmann::json* {
      const auto it = body.find(key);
      return it != body.end() && it->is_string() ? &*it : nullptr;
    };
    // A missing member takes the fallback; one present but not an integer, such as 2.5 or "3",
    // gives nullopt and a refusal.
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
    // The cap of 1'000'000 keeps the count within the int that Fault holds.
    if (!count || *count < 1 || *count > 1'000'000) return refuse("count", "count must be a whole number from 1");
    const auto delay = whole("delay_ms", 0);
    if (!delay || *delay < 0 || *delay > 3'600'000) {
      return refuse("delay_ms", "delay_ms must be a whole number of milliseconds from 0 to 3600000");
    }
    std::shared_ptr<const PathPattern> pattern;
    try {
      // Bad syntax or a pattern over its limits throws invalid_argument, whose message goes back
      // in the 400.
      pattern = faultPattern(path->get<std::string>());
    } catch (const std::invalid_argument& error) {
      return refuse("path", std::string("path is not a usable regular expression: ") + error.what());
    }
    // Pending faults leave the list only by being used up or by DELETE, hence the hint in the 409.
    if (!addFault(method->get<std::string>(), std::move(pattern),
                  Fault{*kind, static_cast<int>(*count), std::chrono::milliseconds(*delay)})) {
      return refuse("", "already " + std::to_string(maxPendingFaults) + " faults pending; DELETE /sandbox/faults",
                    409);
    }
    response.status = 204;
  }

 public:
  // Shared by the control endpoint and injectFault so both get the same size and memory limits.
  static std::shared_ptr<const PathPattern> faultPattern(const std::string& text) {
    return std::make_shared<const PathPattern>(text, maxFaultPatternBytes, kFaultPatternMemory);
  }

  // False when maxPendingFaults are pending already.
  bool addFault(std::string method, std::shared_ptr<const PathPattern> pattern, Fault fault) {
    std::lock_guard lock(faultsMutex);
    if (faults.size() >= maxPendingFaults) return false;
    // Uppercased so "post" and "POST" faults both match; the serial is assigned under the lock.
    faults.push_back({nextFaultSerial++, upper(std::move(method)), std::move(pattern), fault});
    return true;
  }

  void clearFaults() {
    std::lock_guard lock(faultsMutex);
    faults.clear();
  }

  void clearRecord() {
    std::lock_guard lock(recordMutex);
    exchanges.clear();
    recordBytes = 0;
    droppedCount = 0;
  }

 private:
  // Candidates are copied under the lock, patterns are matched without it, and the lock is taken
  // again to spend the fault, found by serial in case others were added or removed meanwhile. A
  // fault with count 2 serves two matching requests and is then erased.
  std::optional<Fault> takeFault(const std::string& method, const std::string& path) {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const PathPattern>>> candidates;
    {
      std::lock_guard lock(faultsMutex);
      for (const auto& pending : faults) {
        if (pending.method == method) candidates.emplace_back(pending.serial, pending.pattern);
      }
    }
    for (const auto& [serial, pattern] : candidates) {
      if (!pattern->matches(path)) continue;
      std::lock_guard lock(faultsMutex);
      const auto it = std::find_if(faults.begin(), faults.end(), [&](const auto& f) { return f.serial == serial; });
      if (it == faults.end()) continue;  // used up by another request meanwhile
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
        if (route.pattern.matches(path)) methods.insert(route.method);
      }
    }
    // Control endpoints are listed too, so a 405 under /sandbox/ names them.
    if (path == "/sandbox/requests" || path == "/sandbox/stats") methods.insert("GET");
    if (path == "/sandbox/reset") methods.insert("POST");
    if (path == "/sandbox/faults") methods.insert({"GET", "POST", "DELETE"});
    // HEAD is allowed wherever GET is, since lookupMethod serves it as GET.
    if (methods.contains("GET")) methods.insert("HEAD");
    std::string list;
    // std::set keeps names sorted, so /sandbox/faults gives "DELETE, GET, HEAD, POST".
    for (const auto& method : methods) list += (list.empty() ? "" : ", ") + method;
    return list;
  }

  // Returns a copy so the answer can be used after the lock is released.
  std::optional<ScriptedAnswer> findScript(const std::string& method, const std::string& path) {
    std::lock_guard lock(recordMutex);
    const auto found = scripts.find({method, path});
    if (found == scripts.end()) return std::nullopt;
    return found->second;
  }

  // The first route in registration order whose method and pattern both match wins, and matches is
  // given request.pathMatches to fill. The handler is returned as a copy, so it runs after the
  // shared lock is released and routes can be added meanwhile.
  Handler findRoute(const std::string& method, Request& request) const {
    std::shared_lock lock(routesMutex);
    for (const auto& route : routes) {
      if (route.method == method && route.pattern.matches(request.path, request.pathMatches)) return route.handler;
    }
    return nullptr;
  }

  void record(const Request& request, const Response& response, const std::optional<Fault>& fault,
              bool cutShort) {
    // A connection closed without an answer records status 0 and no response body; one cut
    // mid-body records the first half of the body.
    Exchange exchange{request.method, request.host,  request.path,
                      request.query,  request.headers, request.body,
                      response.closeWithoutAnswer ? 0 : response.status,
                      response.closeWithoutAnswer ? std::string()
                      : cutShort                  ? response.body.substr(0, response.body.size() / 2)
                                                  : response.body,
                      fault ? std::string(faultKindName(fault->kind)) : std::string()};
    exchange.bodyLength = exchange.body.size();
    exchange.responseBodyLength = exchange.responseBody.size();
    // A body kept in part is no longer a document that masking can read by name, so it is masked
    // while whole, whatever keepCardData says.
    const bool cut = exchange.bodyLength > options.maxRecordedBodyBytes ||
                     exchange.responseBodyLength > options.maxRecordedBodyBytes;
    if (!options.keepCardData || cut) redact(exchange);
    cutTo(exchange.body, options.maxRecordedBodyBytes);
    cutTo(exchange.responseBody, options.maxRecordedBodyBytes);
    // Measured after cutting, so the limits count what is actually kept.
    const std::size_t bytes = heldBytes(exchange);

    std::lock_guard lock(recordMutex);
    // An exchange that alone exceeds maxRecordBytes, or a record allowed no exchanges, is dropped
    // without evicting older ones.
    if (options.maxExchanges == 0 || bytes > options.maxRecordBytes) {
      ++droppedCount;
      return;
    }
    // Oldest first, until both limits have room: with maxRecordBytes 1000, 900 held and a 300-byte
    // exchange, entries leave the front until at most 700 bytes remain.
    while (!exchanges.empty() &&
           (exchanges.size() >= options.maxExchanges || recordBytes + bytes > options.maxRecordBytes)) {
      recordBytes -= heldBytes(exchanges.front());
      exchanges.pop_front();
      ++droppedCount;
    }
    exchanges.push_back(std::move(exchange));
    recordBytes += bytes;
  }

 public:
  // A copy under the lock, so callers get a stable list while recording goes on.
  std::vector<Exchange> snapshot() const {
    std::lock_guard lock(recordMutex);
    return {exchanges.begin(), exchanges.end()};
  }

  std::size_t dropped() const {
    std::lock_guard lock(recordMutex);
    return droppedCount;
  }

  std::size_t bytesRecorded() const {
    std::lock_guard lock(recordMutex);
    return recordBytes;
  }

 private:
  std::mutex lifecycleMutex;
  bool started = false;
  bool stopped = false;
  // Declared before the handler threads so that those are joined first when the server goes.
  std::unique_ptr<HttpsListener> listener;
  // The listener once it serves, for readers on any thread; it lives as long as the server.
  std::atomic<const HttpsListener*> live{nullptr};
  // Declared after options, which it reads while being constructed.
  HandlerThreads handlers{options.threads};
};

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : impl_(std::make_unique<Impl>(options)) {}

Server::~Server() = default;

void Server::start() { impl_->start(); }

void Server::stop() { impl_->stop(); }

// 0 until start has bound the listener.
std::uint16_t Server::port() const { return impl_->boundPort.load(); }

std::string Server::baseUrl() const {
  return "https://" + std::string(kHost) + ":" + std::to_string(port());
}

// The authority's certificate, which clients trust to accept the server certificate.
const std::string& Server::caCertificatePem() const { return impl_->authority.certificatePem(); }

const std::string& Server::serverCertificatePem() const {
  return impl_->identity.certificatePem;
}

// Masked only as far as record did, unlike the /sandbox/requests listing.
std::vector<Exchange> Server::requests() const { return impl_->snapshot(); }

void Server::reset() { impl_->clearRecord(); }

std::size_t Server::droppedExchanges() const { return impl_->dropped(); }

std::size_t Server::recordedBytes() const { return impl_->bytesRecorded(); }

// The same checks as the control endpoint, raised as exceptions; count and delay have no upper
// bounds here.
void Server::injectFault(std::string method, const std::string& pathRegex, Fault fault) {
  if (fault.count < 1) throw std::invalid_argument("sandbox: a fault needs a count of at least 1");
  if (fault.delay.count() < 0) throw std::invalid_argument("sandbox: a fault's delay cannot be negative");
  std::shared_ptr<const PathPattern> pattern;
  try {
    pattern = Impl::faultPattern(pathRegex);
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument(std::string("sandbox: bad fault path pattern: ") + error.what());
  }
  if (!impl_->addFault(std::move(method), std::move(pattern), fault)) {
    throw std::invalid_argument("sandbox: " + std::to_string(maxPendingFaults) + " faults are pending already");
  }
}

void Server::clearFaults() { impl_->clearFaults(); }

std::size_t Server::tlsHandshakes() const { return impl_->handshakes(); }

std::size_t Server::openConnections() const { return impl_->openConnections(); }

void Server::script(std::string method, std::string path, ScriptedAnswer answer) {
  if (answer.status < 200 || answer.status > 599) {
    throw std::invalid_argument("sandbox: scripted status must be within 200..599");
  }
  std::lock_guard lock(impl_->recordMutex);
  // A later script for the same method and path replaces the earlier one; the method is
  // uppercased, the path kept exactly.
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
  // The pattern is compiled before the exclusive lock is taken, so a slow compile does not hold up
  // route lookups, and a bad pattern throws from PathPattern with nothing added.
  Impl::Route entry{upper(std::move(method)), PathPattern(pathRegex, kRoutePatternBytes, kRoutePatternMemory),
                    std::move(handler)};
  std::unique_lock lock(impl_->routesMutex);
  impl_->routes.push_back(std::move(entry));
}

}  // namespace velmora::sandbox
