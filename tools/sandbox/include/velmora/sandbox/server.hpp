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
//   GET    /sandbox/stats     {"requests", "dropped_exchanges", "recorded_bytes", "tls_handshakes",
//                             "open_connections"}
//   POST   /sandbox/faults    {"method", "path" (pattern), "kind", "count", "delay_ms"}: injects a fault
//   GET    /sandbox/faults    the faults still to come; DELETE forgets them all
//   and any route added under /sandbox/ (served without being recorded or scripted).
//
// Connections are accepted, their TLS handshakes completed and their requests read on one thread
// without blocking; a thread of its own is taken only to handle a request that arrived whole, so
// silent, slow or idle clients hold no thread. Requests are read strictly: what the server refuses
// before any route sees it (answered, then the connection is closed after draining what the
// client still sends) is listed in tools/sandbox/README.md.
//
// All members are safe to call from any thread while the server serves.
// start() ignores SIGPIPE for the process: a client that hangs up mid-answer must not kill it.
class Server {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: any free port
    // Route handlers running at once, each on a thread of its own, started as requests arrive and
    // kept for the next ones. Further requests wait for one to finish.
    std::size_t threads = 256;
    // A connection that has not delivered a whole request (headers and body) this long after it
    // opened or after its last answer is closed; so is one whose client does not take its answer
    // within this long.
    std::chrono::milliseconds requestTimeout{10'000};
    std::size_t maxBodyBytes = 1 << 20;  // larger bodies are refused with 413
    // The oldest recorded exchanges are dropped beyond this many (counted in droppedExchanges()).
    std::size_t maxExchanges = 10'000;
    // Keeps what the library sent byte for byte in requests() instead of masking card data, for
    // in-process tests that decrypt the wire form. /sandbox/requests masks regardless, and so is
    // an exchange with a body beyond maxRecordedBodyBytes, which is kept only in part.
    bool keepCardData = false;
    // A connection that has not completed its TLS handshake this long after it opened is closed.
    // A silent connection holds no thread, so this need not be tight; it is not shorter than the
    // request time by default because an honest client on a loaded machine may take seconds to
    // load its trust store between connecting and greeting (twenty demos at once did).
    std::chrono::milliseconds handshakeTimeout{10'000};
    // Connections open at once; beyond it, the one that has waited longest for its client (in
    // its handshake, its request or its closing) is closed to make room.
    std::size_t maxConnections = 4096;
    // Request bodies held at once, over all connections, from their head to their answer; a
    // request whose declared body does not fit is answered 503 with Retry-After.
    std::size_t maxBufferedBodyBytes = 64U << 20;
    // The record's size in bytes (see recordedBytes()): the oldest exchanges are dropped beyond it.
    std::size_t maxRecordBytes = 64U << 20;
    // A request or answer body longer than this is recorded cut to this many bytes, its whole
    // length in Exchange::bodyLength or responseBodyLength.
    std::size_t maxRecordedBodyBytes = 64U << 10;
  };
  // Fault paths are refused beyond this many bytes, and injecting beyond this many pending faults.
  static constexpr std::size_t maxFaultPatternBytes = 512;
  static constexpr std::size_t maxPendingFaults = 100;

  using Handler = std::function<void(const Request&, Response&)>;

  Server();
  explicit Server(Options options);  // makes the CA and server certificate; does not listen yet
  ~Server();                         // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 and serves on threads of its own; returns once connections are accepted.
  // Throws std::runtime_error when the port cannot be bound, std::logic_error when called twice.
  void start();
  // Idempotent. Closes open connections (answers not yet written, delayed ones included, are
  // dropped), lets handlers that are running finish, joins.
  void stop();

  std::uint16_t port() const;  // 0 before start()
  std::string baseUrl() const;  // "https://127.0.0.1:PORT"
  const std::string& caCertificatePem() const;
  const std::string& serverCertificatePem() const;

  std::vector<Exchange> requests() const;
  // Forgets the recorded exchanges and the count of dropped ones.
  void reset();
  // Exchanges dropped from the record (oldest first) to stay within Options::maxExchanges and
  // Options::maxRecordBytes.
  std::size_t droppedExchanges() const;
  // What the record holds: the memory held by every text of every exchange (method, host, path,
  // query, header names and values, both bodies as kept, fault) plus 256 bytes for each exchange
  // and 32 for each header.
  std::size_t recordedBytes() const;
  // Completed TLS handshakes since start (not cleared by reset()).
  std::size_t tlsHandshakes() const;
  // Connections accepted and not yet closed.
  std::size_t openConnections() const;

  // Answers `method` (e.g. "POST") on exactly `path` (no query) this way until cleared; scripting
  // the same method and path again replaces the answer. Throws std::invalid_argument for a
  // status outside 200..599.
  void script(std::string method, std::string path, ScriptedAnswer answer);
  void clearScript(const std::string& method, const std::string& path);
  void clearScripts();

  // The next `fault.count` requests of `method` whose path matches `pathRegex` (the whole path,
  // RE2 syntax: that of ECMAScript without backreferences or lookaround) misbehave as `fault`
  // says; faults are taken in the order they were added. Throws std::invalid_argument for a count
  // below 1, a negative delay, a bad pattern or one longer than maxFaultPatternBytes, or when
  // maxPendingFaults are pending.
  void injectFault(std::string method, const std::string& pathRegex, Fault fault);
  void clearFaults();

  // Adds a route: `pathRegex` must match the whole path (RE2 syntax, as for faults; its groups are
  // Request::pathMatches); the first route added that matches wins. A handler that throws answers
  // 500 with a JSON error document. Throws std::invalid_argument for a bad pattern.
  void route(std::string method, std::string pathRegex, Handler handler);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::sandbox
