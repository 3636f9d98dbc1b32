#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <velmora/sandbox/exchange.hpp>
#include <velmora/sandbox/fault.hpp>
#include <velmora/sandbox/request.hpp>
#include <velmora/sandbox/response.hpp>
#include <velmora/sandbox/scripted_answer.hpp>

namespace velmora::sandbox {

// HTTPS stand-in for the gateway on 127.0.0.1. Every exchange outside /sandbox/... is recorded
// (card data masked, see redaction.hpp); injected faults come first, then scripted answers, then
// routes; a path that a route serves for other methods gets 405 with Allow; anything else gets a
// JSON 404.
//
// Control endpoints (never recorded):
//   GET    /sandbox/requests  the recorded exchanges, in order, as a JSON array (always masked)
//   POST   /sandbox/reset     forgets the recorded exchanges (204)
//   GET    /sandbox/stats     {"requests": n, "dropped_exchanges": n, "tls_handshakes": n}
//   POST   /sandbox/faults    {"method", "path" (regex), "kind", "count", "delay_ms"}: injects a fault
//   GET    /sandbox/faults    the faults still to come; DELETE forgets them all
//   and any route added under /sandbox/ (served without being recorded or scripted).
//
// What the server refuses before any route sees it: a body over maxBodyBytes (413), two
// Content-Length values that differ, Content-Length beside Transfer-Encoding, or a NUL, CR or LF
// inside a header (400, and the connection is closed).
//
// All members are safe to call from any thread while the server serves.
// start() ignores SIGPIPE for the process: a client that hangs up mid-answer must not kill it.
class Server {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: any free port
    // Connections served at once, each on a thread of its own while it stays open; threads are
    // started as connections arrive. Further connections wait for one to end.
    std::size_t threads = 256;
    // A connection that has not delivered a whole request (headers and body) this long after it
    // opened or after its last answer is closed, so slow or idle clients cannot hold threads.
    std::chrono::milliseconds requestTimeout{10'000};
    std::size_t maxBodyBytes = 1 << 20;  // larger bodies are refused with 413
    // The oldest recorded exchanges are dropped beyond this many (counted in droppedExchanges()).
    std::size_t maxExchanges = 10'000;
    // Keeps what the library sent byte for byte in requests() instead of masking card data, for
    // in-process tests that decrypt the wire form. /sandbox/requests masks regardless.
    bool keepCardData = false;
  };
  using Handler = std::function<void(const Request&, Response&)>;

  Server();
  explicit Server(Options options);  // makes the CA and server certificate; does not listen yet
  ~Server();                         // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 and serves on threads of its own; returns once connections are accepted.
  // Throws std::runtime_error when the port cannot be bound, std::logic_error when called twice.
  void start();
  // Idempotent. Closes open connections, waits for delayed answers to be cut short, joins.
  void stop();

  std::uint16_t port() const;  // 0 before start()
  std::string baseUrl() const;  // "https://127.0.0.1:PORT"
  const std::string& caCertificatePem() const;
  const std::string& serverCertificatePem() const;

  std::vector<Exchange> requests() const;
  // Forgets the recorded exchanges and the count of dropped ones.
  void reset();
  // Exchanges dropped from the record (oldest first) to stay within Options::maxExchanges.
  std::size_t droppedExchanges() const;
  // Completed TLS handshakes since start (not cleared by reset()).
  std::size_t tlsHandshakes() const;

  // Answers `method` (e.g. "POST") on exactly `path` (no query) this way until cleared; scripting
  // the same method and path again replaces the answer. Throws std::invalid_argument for a
  // status outside 200..599.
  void script(std::string method, std::string path, ScriptedAnswer answer);
  void clearScript(const std::string& method, const std::string& path);
  void clearScripts();

  // The next `fault.count` requests of `method` whose path matches `pathRegex` (whole path,
  // ECMAScript) misbehave as `fault` says; faults are taken in the order they were added. Throws
  // std::invalid_argument for a count below 1, a negative delay or a bad pattern.
  void injectFault(std::string method, const std::string& pathRegex, Fault fault);
  void clearFaults();

  // Adds a route: `pathRegex` must match the whole path (ECMAScript syntax); the first route
  // added that matches wins. A handler that throws answers 500 with a JSON error document.
  void route(std::string method, std::string pathRegex, Handler handler);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::sandbox
