#include <velmora/websocket/websocket.hpp>

#include <velmora/websocket/native_engine.hpp>
#include <velmora/websocket/tcp_transport.hpp>
#include <velmora/websocket/ws_engine.hpp>

namespace velmora {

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
  std::shared_ptr<Engine> engine;
  if (useCustomEngine) {
    engine = WSEngine::create(TCPTransport::create(), nullptr, nullptr, std::move(compressionHandler),
                              std::move(certPinner));
  } else {
    engine = NativeEngine::create();
  }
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

WSEngine* WebSocket::ownEngine() const { return dynamic_cast<WSEngine*>(engine_.get()); }

bool WebSocket::respondToPingWithPong() const {
  if (auto* own = ownEngine()) return own->respondToPingWithPong();
  return true;
}
void WebSocket::setRespondToPingWithPong(bool on) {
  if (auto* own = ownEngine()) own->setRespondToPingWithPong(on);
}

double WebSocket::pingInterval() const {
  if (auto* own = ownEngine()) return own->pingInterval();
  return 0;
}
void WebSocket::setPingInterval(double seconds) {
  if (auto* own = ownEngine()) own->setPingInterval(seconds);
}
double WebSocket::pongTimeout() const {
  if (auto* own = ownEngine()) return own->pongTimeout();
  return 0;
}
void WebSocket::setPongTimeout(double seconds) {
  if (auto* own = ownEngine()) own->setPongTimeout(seconds);
}

void WebSocket::connect() {
  engine_->registerDelegate(weak_from_this());
  engine_->start(request());
}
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
  const CallbackQueue queue = callbackQueue();
  if (queue.isInline()) return deliver(std::move(event));
  queue.post([weak = weak_from_this(), event = std::move(event)]() mutable {
    if (auto self = weak.lock()) self->deliver(std::move(event));
  });
}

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
    if (handler) handler(event);
  } catch (...) {
    // An owner's callback that throws must not end a pool thread or the main loop.
  }
}

}  // namespace velmora
