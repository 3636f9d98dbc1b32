#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <velmora/sandbox/exchange.hpp>
#include <velmora/sandbox/request.hpp>
#include <velmora/sandbox/response.hpp>
#include <velmora/sandbox/scripted_answer.hpp>

namespace velmora::sandbox {

// HTTPS stand-in for the gateway on 127.0.0.1. Every exchange outside /sandbox/... is recorded;
// scripted answers take precedence over routes; anything else gets a JSON 404.
//
// Control endpoints (never recorded):
//   GET  /sandbox/requests  the recorded exchanges, in order, as a JSON array
//   POST /sandbox/reset     forgets the recorded exchanges (204)
//   GET  /sandbox/stats     {"requests": n, "tls_handshakes": n}
//   and any route added under /sandbox/ (served without being recorded or scripted).
//
// All members are safe to call from any thread while the server serves.
// start() ignores SIGPIPE for the process: a client that hangs up mid-answer must not kill it.
class Server {
 public:
  struct Options {
    std::uint16_t port = 0;    // 0: any free port
    std::size_t threads = 64;  // each open connection holds one while it stays open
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
  void reset();
  // Completed TLS handshakes since start (not cleared by reset()).
  std::size_t tlsHandshakes() const;

  // Answers `method` (e.g. "POST") on exactly `path` (no query) this way until cleared; scripting
  // the same method and path again replaces the answer. Throws std::invalid_argument for a
  // status outside 200..599.
  void script(std::string method, std::string path, ScriptedAnswer answer);
  void clearScript(const std::string& method, const std::string& path);
  void clearScripts();

  // Adds a route: `pathRegex` must match the whole path (ECMAScript syntax); the first route
  // added that matches wins. A handler that throws answers 500 with a JSON error document.
  void route(std::string method, std::string pathRegex, Handler handler);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::sandbox
