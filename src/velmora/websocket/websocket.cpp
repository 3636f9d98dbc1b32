/*
 * Builds and drives a WebSocket client: the options form of create() checks the options, folds
 * headers and the open timeout into the upgrade request, and builds either a WSEngine over a
 * TCPTransport or a NativeEngine with the same proxy, trust anchors, pinner and timeouts. The
 * other create() forms end in the engine form, which only wraps request and engine. Owner settings
 * live under one mutex, while keepalive and ping settings go to whichever library engine a
 * dynamic_cast finds. Engine events arrive through didReceive, move to the callback queue, and
 * deliver() hands each to the delegate first and then to onEvent.
 */
#include <velmora/websocket/websocket.hpp>

#include <velmora/websocket/http_headers.hpp>
#include <velmora/websocket/native_engine.hpp>
#include <velmora/websocket/public_key_pinning.hpp>
#include <velmora/websocket/tcp_transport.hpp>
#include <velmora/websocket/ws_engine.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velmora {

// The inlined kind runs the work at once on the calling thread, so it has finished when post
// returns; the other two kinds hand it to the loop or queue and return.
void CallbackQueue::post(std::function<void()> work) const {
  switch (kind_) {
    case Kind::mainLoop: loop_->post(std::move(work)); break;
    case Kind::serial: queue_->async(std::move(work)); break;
    case Kind::inlined: work(); break;
  }
}

std::shared_ptr<WebSocket> WebSocket::create(platform::URLRequest request, std::shared_ptr<Engine> engine) {
  return std::make_shared<WebSocket>(std::move(request), std::move(engine));
}

std::shared_ptr<WebSocket> WebSocket::create(platform::URLRequest request,
                                             std::shared_ptr<CertificatePinning> certPinner,
                                             std::shared_ptr<CompressionHandler> compressionHandler,
                                             bool useCustomEngine) {
  Options options;
  options.certPinner = std::move(certPinner);
  options.compressionHandler = std::move(compressionHandler);
  options.useCustomEngine = useCustomEngine;
  return create(std::move(request), std::move(options));
}

namespace {

// Throws before any request or engine is built, so a rejected Options leaves nothing half made.
// NaN and infinities fail the isfinite test. For example, closeTimeout 0 throws "must be above
// zero seconds", while pingInterval 0 passes as "zero or more".
void checkOptions(const WebSocket::Options& options) {
  auto seconds = [](double value, bool positive, const char* name) {
    if (!std::isfinite(value) || value < 0 || (positive && value == 0)) {
      throw std::invalid_argument(std::string("WebSocket::Options: ") + name + " must be " +
                                  (positive ? "above zero" : "zero or more") + " seconds");
    }
  };
  seconds(options.closeTimeout, true, "closeTimeout");
  if (options.openTimeout) seconds(*options.openTimeout, true, "openTimeout");
  seconds(options.pingInterval, false, "pingInterval");
  seconds(options.pongTimeout, false, "pongTimeout");
  if (options.certPinner && !options.pinnedPublicKeys.empty()) {
    throw std::invalid_argument("WebSocket::Options: pinnedPublicKeys and certPinner cannot be combined");
  }
  // Names are compared ignoring case, so "upgrade" or "SEC-WEBSOCKET-KEY" in the headers is
  // refused as well.
  static constexpr std::string_view handshakeFields[] = {"Upgrade", "Connection", "Sec-WebSocket-Key",
                                                         "Sec-WebSocket-Version", "Sec-WebSocket-Extensions"};
  for (const auto& [name, value] : options.headers) {
    for (auto field : handshakeFields) {
      if (equalsIgnoringCase(name, field)) {
        throw std::invalid_argument("WebSocket::Options: the handshake sets " + std::string(field) + " itself");
      }
    }
  }
}

}  // namespace

std::shared_ptr<WebSocket> WebSocket::create(platform::URLRequest request, Options options) {
  checkOptions(options);
  auto& fields = request.headerFields;
  // Every request field whose name appears in the options is erased before any option is added.
  // With the request holding "Cookie: a" and the options holding Cookie b and Cookie c, both b and
  // c end up in the request and a is gone. Erasing inside the adding loop would make the second
  // Cookie erase the first.
  for (const auto& [name, value] : options.headers) {
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [&name = name](const auto& field) { return equalsIgnoringCase(field.first, name); }),
                 fields.end());
  }
  for (auto& [name, value] : options.headers) request.addValue(std::move(name), std::move(value));
  // When openTimeout is given it replaces the request's own timeoutInterval; otherwise the request
  // keeps its value.
  if (options.openTimeout) request.timeoutInterval = *options.openTimeout;

  StreamSettings settings;
  settings.proxy = std::move(options.proxy);
  settings.tls.extraAnchors = std::move(options.trustedAnchors);
  std::shared_ptr<CertificatePinning> pinner = std::move(options.certPinner);
  // checkOptions has already refused pins together with a certPinner, so this never drops a pinner
  // the caller supplied.
  if (!options.pinnedPublicKeys.empty()) pinner = std::make_shared<PublicKeyPinning>(std::move(options.pinnedPublicKeys));

  std::shared_ptr<Engine> engine;
  // Only this branch receives the compression handler; the native engine is built without one.
  if (options.useCustomEngine) {
    auto transport = TCPTransport::create();
    transport->setStreamSettings(std::move(settings));
    auto own = WSEngine::create(std::move(transport), nullptr, nullptr, std::move(options.compressionHandler),
                                std::move(pinner));
    own->setCloseTimeout(options.closeTimeout);
    own->setPingInterval(options.pingInterval);
    own->setPongTimeout(options.pongTimeout);
    engine = std::move(own);
  } else {
    auto native = NativeEngine::create(std::move(settings), std::move(pinner));
    native->setCloseTimeout(options.closeTimeout);
    native->setPingInterval(options.pingInterval);
    native->setPongTimeout(options.pongTimeout);
    engine = std::move(native);
  }
  // When maxMessageSize is absent, each engine keeps its own default limit.
  if (options.maxMessageSize) engine->setMaxMessageSize(*options.maxMessageSize);
  return create(std::move(request), std::move(engine));
}

WebSocket::WebSocket(platform::URLRequest request, std::shared_ptr<Engine> engine)
    : engine_(std::move(engine)), request_(std::move(request)) {}

std::weak_ptr<WebSocketDelegate> WebSocket::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}
void WebSocket::setDelegate(std::weak_ptr<WebSocketDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}
std::function<void(const WebSocketEvent&)> WebSocket::onEvent() const {
  std::lock_guard lock(mutex_);
  return onEvent_;
}
void WebSocket::setOnEvent(std::function<void(const WebSocketEvent&)> onEvent) {
  std::lock_guard lock(mutex_);
  onEvent_ = std::move(onEvent);
}
platform::URLRequest WebSocket::request() const {
  std::lock_guard lock(mutex_);
  return request_;
}
void WebSocket::setRequest(platform::URLRequest request) {
  std::lock_guard lock(mutex_);
  request_ = std::move(request);
}
CallbackQueue WebSocket::callbackQueue() const {
  std::lock_guard lock(mutex_);
  return callbackQueue_;
}
void WebSocket::setCallbackQueue(CallbackQueue queue) {
  std::lock_guard lock(mutex_);
  callbackQueue_ = std::move(queue);
}

// Both helpers return null when engine_ is some other Engine kind. The accessors below then read
// their fallbacks (true, 0, 0), and the setters do nothing.
WSEngine* WebSocket::ownEngine() const { return dynamic_cast<WSEngine*>(engine_.get()); }
NativeEngine* WebSocket::nativeEngine() const { return dynamic_cast<NativeEngine*>(engine_.get()); }

bool WebSocket::respondToPingWithPong() const {
  if (auto* own = ownEngine()) return own->respondToPingWithPong();
  return true;
}
void WebSocket::setRespondToPingWithPong(bool on) {
  if (auto* own = ownEngine()) own->setRespondToPingWithPong(on);
}

double WebSocket::pingInterval() const {
  if (auto* own = ownEngine()) return own->pingInterval();
  if (auto* native = nativeEngine()) return native->pingInterval();
  return 0;
}
void WebSocket::setPingInterval(double seconds) {
  if (auto* own = ownEngine()) own->setPingInterval(seconds);
  if (auto* native = nativeEngine()) native->setPingInterval(seconds);
}
double WebSocket::pongTimeout() const {
  if (auto* own = ownEngine()) return own->pongTimeout();
  if (auto* native = nativeEngine()) return native->pongTimeout();
  return 0;
}
void WebSocket::setPongTimeout(double seconds) {
  if (auto* own = ownEngine()) own->setPongTimeout(seconds);
  if (auto* native = nativeEngine()) native->setPongTimeout(seconds);
}

// The delegate is registered before start, so events raised while opening already reach this
// object. weak_from_this is empty unless this object is owned by a shared_ptr, as create()
// ensures.
void WebSocket::connect() {
  engine_->registerDelegate(weak_from_this());
  engine_->start(request());
}
// Both calls go straight to the engine; any close events that follow come back through didReceive.
void WebSocket::disconnect(std::uint16_t closeCode) { engine_->stop(closeCode); }
void WebSocket::forceDisconnect() { engine_->forceStop(); }

void WebSocket::write(const std::string& text, Completion completion) { engine_->write(text, std::move(completion)); }
void WebSocket::write(Bytes data, Completion completion) {
  engine_->write(std::move(data), FrameOpCode::binaryFrame, std::move(completion));
}
void WebSocket::writeStringData(Bytes data, Completion completion) {
  engine_->write(std::move(data), FrameOpCode::textFrame, std::move(completion));
}
void WebSocket::writePing(Bytes data, Completion completion) {
  engine_->write(std::move(data), FrameOpCode::ping, std::move(completion));
}
void WebSocket::writePong(Bytes data, Completion completion) {
  engine_->write(std::move(data), FrameOpCode::pong, std::move(completion));
}
void WebSocket::write(const std::string& text, WriteResultCompletion completion) {
  engine_->write(text, std::move(completion));
}
void WebSocket::write(Bytes data, WriteResultCompletion completion) {
  engine_->write(std::move(data), FrameOpCode::binaryFrame, std::move(completion));
}
void WebSocket::writeStringData(Bytes data, WriteResultCompletion completion) {
  engine_->write(std::move(data), FrameOpCode::textFrame, std::move(completion));
}
void WebSocket::writePing(Bytes data, WriteResultCompletion completion) {
  engine_->write(std::move(data), FrameOpCode::ping, std::move(completion));
}
void WebSocket::writePong(Bytes data, WriteResultCompletion completion) {
  engine_->write(std::move(data), FrameOpCode::pong, std::move(completion));
}

void WebSocket::didReceive(WebSocketEvent event) {
  // The queue is copied under the lock, so a setCallbackQueue running at the same time affects
  // only later events.
  const CallbackQueue queue = callbackQueue();
  if (queue.isInline()) return deliver(std::move(event));
  // The task holds only a weak pointer. An event whose WebSocket has been destroyed before the
  // task runs is dropped, and the queue never keeps the socket alive.
  queue.post([weak = weak_from_this(), event = std::move(event)]() mutable {
    if (auto self = weak.lock()) self->deliver(std::move(event));
  });
}

// Delegate and handler are read under the lock, but both are called after it is released. A
// callback may therefore call setDelegate, setOnEvent or another locked accessor without
// deadlocking on the non-recursive mutex.
void WebSocket::deliver(WebSocketEvent event) {
  std::shared_ptr<WebSocketDelegate> target;
  std::function<void(const WebSocketEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    target = delegate_.lock();
    handler = onEvent_;
  }
  try {
    // The delegate takes the event by value: it gets the event itself (a message is not copied)
    // unless `onEvent` still has to see it.
    if (target) target->didReceive(handler ? event : std::move(event), *this);
    // When a handler exists, the delegate was given a copy, so the event is still intact here.
    if (handler) handler(event);
  } catch (...) {
    // An owner's callback that throws must not end a pool thread or the main loop.
  }
}

}  // namespace velmora
