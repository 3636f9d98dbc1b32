#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include <velmora/sandbox/response.hpp>

#include "request_head.hpp"

namespace velmora::sandbox {

// A request whose head passed every check and whose body arrived whole.
struct IncomingRequest {
  RequestHead head;
  std::string body;
};

// How a request is answered.
struct Reply {
  Response response;  // closeWithoutAnswer: the connection ends without a byte of answer
  std::chrono::milliseconds delay{0};  // held back this long; no thread waits meanwhile
  bool cutShort = false;  // headers announcing the whole body, half of it, then the connection ends
};

// Accepts TLS connections on 127.0.0.1, completes their handshakes, reads their requests and
// writes their answers, all on one thread over non-blocking sockets: a connection holds a thread
// only while its request is being handled (Dispatch), never while it is silent, slow or idle.
// Everything a client sends is bounded: the time to finish the handshake and to deliver each whole
// request, the size of a request head and body, the bodies held at once over all connections (a
// request whose declared body does not fit is answered 503), the number of open connections (the
// connection that has waited longest without being answered makes room for a new one), and what
// is drained after a refusal so that the client reads it.
class HttpsListener {
 public:
  struct Limits {
    std::size_t maxBodyBytes;
    std::chrono::milliseconds handshakeTimeout;
    std::chrono::milliseconds requestTimeout;
    std::size_t maxConnections;
    std::size_t maxBufferedBodyBytes;
  };
  // After a refusal (or an answer that closes the connection) the sandbox reads and discards what
  // the client still sends, up to this long and this much, so that a client still writing its
  // body reads the answer instead of a reset.
  static constexpr std::chrono::milliseconds lingerTime{2'000};
  static constexpr std::size_t lingerBytes = 16U << 20;

  using Answer = std::function<void(Reply)>;
  // Called on the listener's thread, which it must not block; `answer` may be called from any
  // thread, once. A request is answered only after the one before it on its connection.
  using Dispatch = std::function<void(IncomingRequest, Answer)>;

  // Takes over `context`. Binds 127.0.0.1:`port` (0: any free port) and listens; connections
  // queue until start(). Throws std::runtime_error when the port cannot be bound.
  HttpsListener(SSL_CTX* context, std::uint16_t port, Limits limits, Dispatch dispatch);
  ~HttpsListener();  // stops
  HttpsListener(const HttpsListener&) = delete;
  HttpsListener& operator=(const HttpsListener&) = delete;

  std::uint16_t port() const;
  void start();
  // Idempotent. Closes every connection (answers not yet written are dropped) and joins.
  void stop();

  std::size_t handshakes() const;       // completed since construction
  std::size_t openConnections() const;  // accepted and not yet closed

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace velmora::sandbox
