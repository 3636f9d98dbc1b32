#pragma once

#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/serial_queue.hpp>
#include <velmora/websocket/compression.hpp>
#include <velmora/websocket/engine.hpp>
#include <velmora/websocket/security.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// Where a WebSocket delivers its events: the main loop (the default; the host drives it), a
// serial queue, or inline on the engine's own queue (for tools and benchmarks).
class CallbackQueue {
public:
  static CallbackQueue main() { return CallbackQueue(Kind::mainLoop, nullptr, &platform::MainLoop::main()); }
  static CallbackQueue loop(platform::MainLoop& loop) { return CallbackQueue(Kind::mainLoop, nullptr, &loop); }
  static CallbackQueue serial(std::shared_ptr<platform::SerialQueue> queue) {
    return CallbackQueue(Kind::serial, std::move(queue), nullptr);
  }
  static CallbackQueue inlineDelivery() { return CallbackQueue(Kind::inlined, nullptr, nullptr); }

  void post(std::function<void()> work) const;
  bool isInline() const { return kind_ == Kind::inlined; }

private:
  enum class Kind { mainLoop, serial, inlined };
  CallbackQueue(Kind kind, std::shared_ptr<platform::SerialQueue> queue, platform::MainLoop* loop)
      : kind_(kind), queue_(std::move(queue)), loop_(loop) {}
  Kind kind_;
  std::shared_ptr<platform::SerialQueue> queue_;
  platform::MainLoop* loop_;
};

class WebSocket;
class WSEngine;
class NativeEngine;

class WebSocketDelegate {
public:
  virtual ~WebSocketDelegate() = default;
  virtual void didReceive(WebSocketEvent event, WebSocket& client) = 0;
};

class WebSocketClient {
public:
  virtual ~WebSocketClient() = default;
  virtual void connect() = 0;
  virtual void disconnect(std::uint16_t closeCode) = 0;
  void disconnect() { disconnect(static_cast<std::uint16_t>(CloseCode::normal)); }

  virtual void write(const std::string& text, Completion completion) = 0;
  virtual void write(Bytes data, Completion completion) = 0;
  virtual void writeStringData(Bytes data, Completion completion) = 0;
  virtual void writePing(Bytes data, Completion completion) = 0;
  virtual void writePong(Bytes data, Completion completion) = 0;

  void write(const std::string& text) { write(text, Completion{}); }
  void write(Bytes data) { write(std::move(data), Completion{}); }
  void writePing(Bytes data) { writePing(std::move(data), Completion{}); }
  void writePong(Bytes data) { writePong(std::move(data), Completion{}); }
};

// A WebSocket client connection. Events reach the delegate, then `onEvent`, on the callback
// queue, once each and in the engine's order, never after the WebSocket is gone. Write
// completions run on the engine's queues, not on the callback queue.
class WebSocket : public WebSocketClient, public EngineDelegate, public std::enable_shared_from_this<WebSocket> {
public:
  // How a connection is made and kept, for either engine: set what you need, the rest keeps the
  // defaults of the four-argument create(). Certificates are always verified; nothing here turns
  // that off.
  struct Options {
    // Our own engine (the default) or the native one.
    bool useCustomEngine = true;
    // An HTTP CONNECT proxy between us and the server, for ws:// and wss:// alike. The server's
    // certificate is verified against the server's name, not the proxy's.
    std::optional<ProxyConfiguration> proxy;
    // Certificates trusted as roots besides the system store: a private CA's, say.
    std::vector<std::shared_ptr<X509>> trustedAnchors;
    // Public-key pins, standard Base64 of the SHA-256 of a DER SubjectPublicKeyInfo (see
    // PublicKeyPinning): when given, the chain must verify as usual (system store and
    // `trustedAnchors`, host name) and one of its certificates must carry a pinned key.
    std::set<std::string> pinnedPublicKeys;
    // A trust evaluation of your own in place of the default check; not together with
    // `pinnedPublicKeys`.
    std::shared_ptr<CertificatePinning> certPinner;
    // Fields added to the upgrade request (Authorization, Cookie, Sec-WebSocket-Protocol, ...),
    // replacing the request's own fields of the same names; a name may repeat. The fields the
    // handshake itself writes (Upgrade, Connection, Sec-WebSocket-Key, Sec-WebSocket-Version,
    // Sec-WebSocket-Extensions) are refused.
    std::vector<std::pair<std::string, std::string>> headers;
    // permessage-deflate, with our own engine only (the native engine offers no extension).
    std::shared_ptr<CompressionHandler> compressionHandler;
    // Seconds the opening may take (DNS, TCP, proxy, TLS and the upgrade); absent: the
    // request's timeoutInterval, else 60.
    std::optional<double> openTimeout;
    // Seconds a close of ours waits for the peer's answer; then the connection ends with
    // WSError(protocolError, "close handshake timed out", 1006).
    double closeTimeout = 5;
    // Keepalive: an empty ping every `pingInterval` seconds while open (0: none), and when no pong
    // came `pongTimeout` seconds after one (0: wait forever), a failure with 1011.
    double pingInterval = 0;
    double pongTimeout = 0;
    // Largest message accepted from the server (default kDefaultMaxMessageSize); a larger one
    // fails the connection with 1009.
    std::optional<std::uint64_t> maxMessageSize;
  };

  // With the given options. Throws std::invalid_argument for options that cannot work together
  // (pins with a pinner of your own, a handshake field among `headers`) and for timeouts that
  // are negative or not finite (closeTimeout and openTimeout must be above zero).
  static std::shared_ptr<WebSocket> create(platform::URLRequest request, Options options);
  // With the given engine.
  static std::shared_ptr<WebSocket> create(platform::URLRequest request, std::shared_ptr<Engine> engine);
  // Our own engine over the network-connection transport (with the pinner, when given, in place
  // of the default certificate check, and the compression handler), or the native engine.
  static std::shared_ptr<WebSocket> create(platform::URLRequest request,
                                           std::shared_ptr<CertificatePinning> certPinner = nullptr,
                                           std::shared_ptr<CompressionHandler> compressionHandler = nullptr,
                                           bool useCustomEngine = true);

  WebSocket(platform::URLRequest request, std::shared_ptr<Engine> engine);

  const std::shared_ptr<Engine>& engine() const { return engine_; }

  std::weak_ptr<WebSocketDelegate> delegate() const;
  void setDelegate(std::weak_ptr<WebSocketDelegate> delegate);
  std::function<void(const WebSocketEvent&)> onEvent() const;
  void setOnEvent(std::function<void(const WebSocketEvent&)> onEvent);
  platform::URLRequest request() const;
  void setRequest(platform::URLRequest request);
  CallbackQueue callbackQueue() const;
  void setCallbackQueue(CallbackQueue queue);

  bool respondToPingWithPong() const;
  void setRespondToPingWithPong(bool on);
  // Keepalive pings every `seconds` while open (0, the default: none), and how long a ping may go
  // unanswered before the connection fails (0, the default: forever); see WSEngine. Both engines
  // of the library take them (from the next connection on, for the native one); with an engine
  // of another kind both read 0 and setting them does nothing.
  double pingInterval() const;
  void setPingInterval(double seconds);
  double pongTimeout() const;
  void setPongTimeout(double seconds);
  std::uint64_t maxMessageSize() const { return engine_->maxMessageSize(); }
  void setMaxMessageSize(std::uint64_t bytes) { engine_->setMaxMessageSize(bytes); }
  std::size_t bufferedAmount() const { return engine_->bufferedAmount(); }
  // True once a connection has fully ended (or before the first one).
  bool isIdle() const { return engine_->isIdle(); }

  void connect() override;
  using WebSocketClient::disconnect;
  void disconnect(std::uint16_t closeCode) override;
  void forceDisconnect();

  using WebSocketClient::write;
  using WebSocketClient::writePing;
  using WebSocketClient::writePong;
  void write(const std::string& text, Completion completion) override;
  void write(Bytes data, Completion completion) override;
  void writeStringData(Bytes data, Completion completion) override;
  void writePing(Bytes data, Completion completion) override;
  void writePong(Bytes data, Completion completion) override;
  // The same writes with a completion that learns whether they went out.
  void write(const std::string& text, WriteResultCompletion completion);
  void write(Bytes data, WriteResultCompletion completion);
  void writeStringData(Bytes data, WriteResultCompletion completion);
  void writePing(Bytes data, WriteResultCompletion completion);
  void writePong(Bytes data, WriteResultCompletion completion);

  void didReceive(WebSocketEvent event) override;

private:
  void deliver(WebSocketEvent event);
  // The engine when it is our own (the settings it alone has apply), else null.
  WSEngine* ownEngine() const;
  NativeEngine* nativeEngine() const;

  const std::shared_ptr<Engine> engine_;
  mutable std::mutex mutex_;
  std::weak_ptr<WebSocketDelegate> delegate_;
  std::function<void(const WebSocketEvent&)> onEvent_;
  platform::URLRequest request_;
  CallbackQueue callbackQueue_ = CallbackQueue::main();
};

}  // namespace velmora
