#include <velmora/websocket/ws_engine.hpp>

#include <velmora/platform/http_cookie_storage.hpp>
#include <velmora/platform/utf8.hpp>
#include <velmora/websocket/foundation_http_handler.hpp>
#include <velmora/websocket/foundation_security.hpp>
#include <velmora/websocket/http_headers.hpp>
#include <velmora/websocket/ws_compression.hpp>
#include <velmora/websocket/ws_framer.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cmath>

namespace velmora {

std::optional<std::uint16_t> sendableCloseCode(std::uint16_t requested, bool* sendEmpty) {
  if (sendEmpty) *sendEmpty = false;
  if (requested == 1005) {
    if (sendEmpty) *sendEmpty = true;
    return requested;
  }
  if (requested == 1006 || requested == 1015) return std::nullopt;
  const bool sendable = (requested >= 1000 && requested <= 1003) || (requested >= 1007 && requested <= 1013) ||
                        (requested >= 3000 && requested <= 4999);
  return sendable ? requested : std::uint16_t{1000};
}

namespace {

WSError refused(std::string message, std::uint16_t code = 0) {
  return WSError(ErrorType::protocolError, std::move(message), code);
}

std::exception_ptr headerError(const std::string& name) { return makeError(handshakeHeaderError(name)); }

// How many writeFrame calls are under way on this thread: write-queue work that finds one runs
// inside the caller's write().
thread_local int writeCallDepth = 0;

// The queue the transport's events run on, if any: the engine's own queues and its framer's go on
// its lane.
const platform::SerialQueue* laneOf(const std::shared_ptr<Transport>& transport) {
  return transport ? transport->eventQueue() : nullptr;
}

}  // namespace

std::shared_ptr<WSEngine> WSEngine::create(std::shared_ptr<Transport> transport, std::shared_ptr<Framer> framer,
                                           std::shared_ptr<HTTPHandler> httpHandler,
                                           std::shared_ptr<CompressionHandler> compressionHandler,
                                           std::shared_ptr<CertificatePinning> certPinner,
                                           std::shared_ptr<HeaderValidator> headerChecker) {
  if (!framer) framer = std::make_shared<WSFramer>(false, laneOf(transport));
  if (!httpHandler) httpHandler = std::make_shared<FoundationHTTPHandler>();
  if (!headerChecker) headerChecker = std::make_shared<FoundationSecurity>(false);
  auto engine = std::make_shared<WSEngine>(std::move(transport), std::move(framer), std::move(httpHandler),
                                           std::move(compressionHandler), std::move(certPinner),
                                           std::move(headerChecker));
  engine->frameHandler_.registerDelegate(engine);
  return engine;
}

WSEngine::WSEngine(std::shared_ptr<Transport> transport, std::shared_ptr<Framer> framer,
                   std::shared_ptr<HTTPHandler> httpHandler, std::shared_ptr<CompressionHandler> compressionHandler,
                   std::shared_ptr<CertificatePinning> certPinner, std::shared_ptr<HeaderValidator> headerChecker)
    : transport_(std::move(transport)),
      framer_(std::move(framer)),
      httpHandler_(std::move(httpHandler)),
      compressionHandler_(std::move(compressionHandler)),
      certPinner_(std::move(certPinner)),
      headerChecker_(std::move(headerChecker)),
      offersCompression_(compressionHandler_ != nullptr),
      ownFramer_(dynamic_cast<WSFramer*>(framer_.get())),
      writeQueue_("com.tarnel.wirelark.writequeue", laneOf(transport_)),
      transportCalls_("com.tarnel.wirelark.transportcalls", &writeQueue_),
      ownFrameQueue_("com.tarnel.wirelark.wsframer", &writeQueue_) {
  // Until a handshake says otherwise nothing is compressed.
  framer_->updateCompression(false);
}

WSEngine::~WSEngine() {
  // Silently: the transport closes its socket when released, and no event can reach us now.
  if (transport_) transport_->registerDelegate({});
}

const platform::SerialQueue& WSEngine::frameQueue() const {
  if (auto* own = dynamic_cast<WSFramer*>(framer_.get())) return own->queue();
  return ownFrameQueue_;
}

void WSEngine::onFrameQueue(std::function<void()> work) {
  frameQueue().async([weak = weak_from_this(), work = std::move(work)] {
    // Held for the whole of the work: it runs on members of the engine.
    if (auto self = weak.lock()) work();
  });
}

void WSEngine::registerDelegate(std::weak_ptr<EngineDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

void WSEngine::announce(WebSocketEvent event) {
  std::shared_ptr<EngineDelegate> target;
  {
    std::lock_guard lock(delegateMutex_);
    target = delegate_.lock();
  }
  if (target) target->didReceive(std::move(event));
}

bool WSEngine::isIdle() const {
  std::lock_guard lock(mutex_);
  return state_ == State::idle;
}

void WSEngine::setMaxMessageSize(std::uint64_t bytes) {
  maxMessageSize_.store(bytes);
  if (auto* own = dynamic_cast<WSFramer*>(framer_.get())) own->setMaxMessageSize(bytes);
  if (auto* deflate = dynamic_cast<WSCompression*>(compressionHandler_.get())) {
    std::scoped_lock lock(compressMutex_, inflateMutex_);
    deflate->setMaxMessageSize(bytes);
  }
  onFrameQueue([this, bytes] { frameHandler_.setMaxMessageSize(bytes); });
}

void WSEngine::resetLocked() {
  canSend_ = false;
  didUpgrade_ = false;
  closeSent_ = false;
  closeReceived_ = false;
  failed_ = false;
  negotiated_ = false;
  secKeyValue_.clear();
  ++generation_;
  cancelTimer(handshakeTimer_);
  cancelTimer(closeTimer_);
}

void WSEngine::cancelTimer(std::shared_ptr<boost::asio::steady_timer>& timer) {
  if (timer) timer->cancel();
  timer.reset();
}

void WSEngine::start(platform::URLRequest request) {
  if (!request.url) {
    announce({WebSocketEvent::Error{std::make_exception_ptr(FoundationSecurityError())}});
    return;
  }
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::idle) return;
    resetLocked();
    state_ = State::connecting;
    request_ = request;
    generation = generation_;
  }
  auto self = shared_from_this();
  transport_->registerDelegate(self);
  framer_->registerDelegate(self);
  httpHandler_->registerDelegate(self);
  framer_->updateCompression(false);
  if (auto* own = dynamic_cast<WSFramer*>(framer_.get())) {
    own->reset();
    own->setMaxMessageSize(maxMessageSize_.load());
  }
  // The collector and the compression state belong to their queues; the reset is queued ahead of
  // anything the new connection can produce.
  onFrameQueue([this] {
    frameHandler_.reset();
    frameHandler_.setMaxMessageSize(maxMessageSize_.load());
  });
  if (compressionHandler_) {
    // The frame queue may still be inflating a message of the connection that ended: the new
    // connection's state is set up once that is done, never under it.
    std::scoped_lock lock(compressMutex_, inflateMutex_);
    compressionHandler_->reset();
    if (auto* deflate = dynamic_cast<WSCompression*>(compressionHandler_.get())) {
      deflate->setMaxMessageSize(maxMessageSize_.load());
    }
  }
  double timeout = request.timeoutInterval.value_or(60.0);
  if (!std::isfinite(timeout) || timeout <= 0) timeout = 60.0;
  armTimer(timeout, generation, true);
  std::lock_guard lock(mutex_);
  // Only while this connection is still the current one: a stop() or forceStop() since the state
  // change above has queued its disconnect already, and a connect after it would outlive it.
  if (generation_ != generation) return;
  transportCalls_.async([weak = weak_from_this(), url = *request.url, timeout] {
    if (auto self = weak.lock()) self->transport_->connect(url, timeout, self->certPinner_);
  });
}

void WSEngine::armTimer(double seconds, std::uint64_t generation, bool handshake) {
  auto timer = std::make_shared<boost::asio::steady_timer>(writeQueue_.executor());
  timer->expires_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
  timer->async_wait([weak = weak_from_this(), timer, generation, handshake](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    State state;
    {
      std::lock_guard lock(self->mutex_);
      if (self->generation_ != generation) return;
      state = self->state_;
    }
    if (handshake && state == State::upgrading) {
      self->handleError(std::make_exception_ptr(refused("opening handshake timed out", 1002)));
    } else if (!handshake && state == State::closing) {
      // The peer never answered our close: the connection ends all the same, and says so.
      self->finish(WebSocketEvent{WebSocketEvent::Error{makeError(refused("close handshake timed out", 1006))}});
    }
  });
  // Kept so that the connection's opening or end can cancel it: a wait left to run out holds the
  // engine's memory (its weak reference keeps the allocation) for the whole timeout, 60 s by
  // default for the opening, and a client that connects and closes often piles them up.
  std::lock_guard lock(mutex_);
  if (generation_ != generation) {
    timer->cancel();
    return;
  }
  auto& slot = handshake ? handshakeTimer_ : closeTimer_;
  cancelTimer(slot);
  slot = std::move(timer);
}

namespace {

std::chrono::steady_clock::duration secondsFrom(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

bool isUsableDelay(double seconds) { return std::isfinite(seconds) && seconds > 0; }

}  // namespace

void WSEngine::armPing(std::uint64_t generation) {
  if (!isUsableDelay(pingInterval_.load())) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(writeQueue_.executor());
  timer->expires_after(secondsFrom(pingInterval_.load()));
  timer->async_wait([weak = weak_from_this(), timer, generation](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    std::uint64_t pongs;
    {
      std::lock_guard lock(self->mutex_);
      // A close (ours or the peer's) or a failure ends the keepalive with the connection.
      if (self->generation_ != generation || self->state_ != State::open || self->failed_ || self->closeReceived_) {
        return;
      }
      pongs = self->pongsReceived_;
    }
    self->writeFrame({}, FrameOpCode::ping, Gate::data, nullptr, false);
    const double timeout = self->pongTimeout_.load();
    if (isUsableDelay(timeout)) {
      timer->expires_after(secondsFrom(timeout));
      timer->async_wait([weak, timer, generation, pongs](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        {
          std::lock_guard lock(self->mutex_);
          if (self->generation_ != generation || self->state_ != State::open || self->failed_) return;
          if (self->pongsReceived_ != pongs) return;
        }
        self->handleError(makeError(refused("no pong within the ping timeout", 1011)));
      });
    }
    self->armPing(generation);
  });
}

void WSEngine::connectionChanged(ConnectionState event) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ConnectionState::Connected>) {
          platform::URLRequest upgrade;
          {
            std::lock_guard lock(mutex_);
            if (state_ != State::connecting || !request_) return;
            secKeyValue_ = HTTPWSHeader::generateWebSocketKey();
            upgrade = HTTPWSHeader::createUpgrade(*request_, offersCompression_, secKeyValue_);
            state_ = State::upgrading;
          }
          // Parsing runs on this queue too; a response an earlier attempt left half read goes.
          httpHandler_->reset();
          Bytes bytes = httpHandler_->convert(upgrade);
          buffered_ += bytes.size();
          const std::size_t size = bytes.size();
          transport_->write(std::move(bytes), [weak = weak_from_this(), size](std::exception_ptr) {
            if (auto self = weak.lock()) self->buffered_ -= size;
          });
        } else if constexpr (std::is_same_v<T, ConnectionState::Receive>) {
          State state;
          {
            std::lock_guard lock(mutex_);
            state = state_;
            if (failed_ || closeReceived_) return;
          }
          if (state == State::upgrading) {
            const std::ptrdiff_t end = httpHandler_->parse(e.data);
            bool open;
            {
              std::lock_guard lock(mutex_);
              open = (state_ == State::open || state_ == State::closing) && !failed_;
            }
            if (open && end > 0 && static_cast<std::size_t>(end) < e.data.size()) {
              framer_->add(Bytes(e.data.begin() + end, e.data.end()));
            }
          } else if (state == State::open || state == State::closing) {
            framer_->add(std::move(e.data));
          }
        } else if constexpr (std::is_same_v<T, ConnectionState::Failed>) {
          std::uint64_t generation;
          {
            std::lock_guard lock(mutex_);
            generation = generation_;
          }
          // Behind the bytes already handed to the framer, so no message overtakes the end. A
          // connection that has ended or been replaced since is not this failure's to end.
          onFrameQueue([this, error = e.error, generation] {
            bool quiet;
            {
              std::lock_guard lock(mutex_);
              if (state_ == State::idle || generation_ != generation) return;
              quiet = failed_ || closeReceived_;
              resetLocked();
              state_ = State::idle;
            }
            if (!quiet) announce({WebSocketEvent::Error{error}});
          });
        } else if constexpr (std::is_same_v<T, ConnectionState::Cancelled>) {
          std::uint64_t generation;
          {
            std::lock_guard lock(mutex_);
            // The transport has not reported the new connection open yet, so this is the end of
            // an earlier one. Judged here, in the transport's order of events: on the frame
            // queue the new connection may be further along.
            if (state_ == State::connecting) return;
            generation = generation_;
          }
          onFrameQueue([this, generation] {
            bool quiet;
            {
              std::lock_guard lock(mutex_);
              // A connection we ended ourselves has had its last event already, and one started
              // since this one ended is not this end's to close.
              if (state_ == State::idle || generation_ != generation) return;
              quiet = failed_ || closeReceived_;
              resetLocked();
              state_ = State::idle;
            }
            if (!quiet) announce({WebSocketEvent::Cancelled{}});
          });
        } else if constexpr (std::is_same_v<T, ConnectionState::Viability>) {
          announce({WebSocketEvent::ViabilityChanged{e.isViable}});
        } else if constexpr (std::is_same_v<T, ConnectionState::ShouldReconnect>) {
          announce({WebSocketEvent::ReconnectSuggested{e.shouldReconnect}});
        }
      },
      event.value);
}

void WSEngine::didReceiveHTTP(HTTPEvent event) {
  if (const HTTPHeaders* headers = event.headers()) return handshakeSucceeded(*headers);
  handleError(event.error() ? event.error() : std::make_exception_ptr(HTTPUpgradeError::invalidData()));
}

void WSEngine::handshakeSucceeded(const HTTPHeaders& headers) {
  std::string key;
  std::optional<platform::URLRequest> request;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::upgrading || failed_) return;
    key = secKeyValue_;
    request = request_;
  }
  if (auto error = headerChecker_->validate(headers, key)) return handleError(std::make_exception_ptr(*error));
  const std::string* upgrade = findHeader(headers, HTTPWSHeader::upgradeName);
  if (!upgrade || !equalsIgnoringCase(trimHTTPWhitespace(*upgrade), "websocket")) {
    return handleError(headerError("Upgrade"));
  }
  const std::string* connection = findHeader(headers, HTTPWSHeader::connectionName);
  if (!connection || !headerHasToken(*connection, "upgrade")) return handleError(headerError("Connection"));
  const std::string* protocol = findHeader(headers, HTTPWSHeader::protocolName);
  if (protocol && !(request && offeredSubprotocol(*request, *protocol))) {
    return handleError(headerError("Sec-WebSocket-Protocol"));
  }
  const std::string* extensions = findHeader(headers, HTTPWSHeader::extensionName);
  bool negotiated = false;
  std::uint64_t generation = 0;
  if (compressionHandler_) {
    CompressionNegotiation outcome;
    {
      std::scoped_lock lock(compressMutex_, inflateMutex_);
      compressionHandler_->load(headers);
      outcome = compressionHandler_->negotiation();
    }
    if (outcome == CompressionNegotiation::invalid) return handleError(headerError("Sec-WebSocket-Extensions"));
    negotiated = outcome == CompressionNegotiation::accepted;
  } else if (extensions && !trimHTTPWhitespace(*extensions).empty()) {
    return handleError(headerError("Sec-WebSocket-Extensions"));
  }
  framer_->updateCompression(negotiated);
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::upgrading || failed_) return;
    negotiated_ = negotiated;
    didUpgrade_ = canSend_ = true;
    state_ = State::open;
    generation = generation_;
    cancelTimer(handshakeTimer_);
  }
  armPing(generation);
  if (request && request->url) {
    auto& store = platform::HTTPCookieStorage::shared();
    for (const auto& cookie : platform::HTTPCookie::cookies(headers, *request->url)) store.setCookie(cookie);
  }
  announce({WebSocketEvent::Connected{headers}});
}

void WSEngine::frameProcessed(FrameEvent event) {
  {
    std::lock_guard lock(mutex_);
    if ((state_ != State::open && state_ != State::closing) || failed_ || closeReceived_) return;
    frameGeneration_ = generation_;
  }
  if (const Frame* frame = event.frame()) {
    frameHandler_.add(std::move(std::get<Frame>(event.value)));
    (void)frame;
  } else {
    handleError(event.error());
  }
}

void WSEngine::didForm(FrameCollector::Event event) {
  {
    std::lock_guard lock(mutex_);
    // A message whose last frame came before the connection ended (or was replaced) while it was
    // being put together is not the current connection's.
    if ((state_ != State::open && state_ != State::closing) || failed_ || closeReceived_ ||
        generation_ != frameGeneration_) {
      return;
    }
  }
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, FrameCollector::Text>) {
          announce({WebSocketEvent::Text{std::move(e.text)}});
        } else if constexpr (std::is_same_v<T, FrameCollector::Binary>) {
          announce({WebSocketEvent::Binary{std::move(e.data)}});
        } else if constexpr (std::is_same_v<T, FrameCollector::Pong>) {
          {
            std::lock_guard lock(mutex_);
            ++pongsReceived_;
          }
          announce({WebSocketEvent::Pong{std::move(e.data)}});
        } else if constexpr (std::is_same_v<T, FrameCollector::Ping>) {
          // The pong is queued before the owner hears of the ping, so that anything the owner
          // writes in reaction to it (a disconnect included) leaves after the pong.
          if (respondToPingWithPong_.load()) {
            writeFrame(e.data.value_or(Bytes{}), FrameOpCode::pong, Gate::autoPong, nullptr, false);
          }
          announce({WebSocketEvent::Ping{std::move(e.data)}});
        } else if constexpr (std::is_same_v<T, FrameCollector::Error>) {
          handleError(e.error);
        } else if constexpr (std::is_same_v<T, FrameCollector::Closed>) {
          bool answered;
          {
            std::lock_guard lock(mutex_);
            closeReceived_ = true;
            answered = closeSent_;
          }
          announce({WebSocketEvent::Disconnected{e.reason, e.code}});
          if (answered) return finish();
          sendClose(e.code, true);
        }
      },
      event);
}

bool WSEngine::inflatesForCurrentFrame() const {
  std::lock_guard lock(mutex_);
  return negotiated_ && generation_ == frameGeneration_;
}

std::optional<std::vector<std::uint8_t>> WSEngine::decompress(std::span<const std::uint8_t> data, bool isFinal) {
  // Held for the whole inflate: a new connection's compression state waits for it (see start).
  std::lock_guard lock(inflateMutex_);
  if (!inflatesForCurrentFrame()) return std::nullopt;
  return compressionHandler_->decompress(data, isFinal);
}

bool WSEngine::decompressInto(std::span<const std::uint8_t> data, bool isFinal, std::vector<std::uint8_t>& message,
                              std::uint64_t maxSize) {
  std::lock_guard lock(inflateMutex_);
  if (!inflatesForCurrentFrame()) return false;
  return compressionHandler_->decompressInto(data, isFinal, message, maxSize);
}

void WSEngine::handleError(std::exception_ptr error) {
  State state;
  bool closeSent;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::idle || failed_) return;
    failed_ = true;
    state = state_;
    closeSent = closeSent_;
  }
  if (state == State::connecting || state == State::upgrading) {
    // Before the connection is established no close frame is sent. The transport's end of this
    // connection reaches the owner through the frame queue, so the error goes that way too, ahead
    // of it: an owner sees the failure first and then the end it causes.
    onFrameQueue([this, error] { announce({WebSocketEvent::Error{error}}); });
    finish();
    return;
  } else if (!closeSent) {
    std::uint16_t code = 1000;
    if (auto ws = errorAs<WSError>(error)) code = ws->type == ErrorType::compressionError ? 1007 : ws->code;
    sendClose(code, false);
  }
  announce({WebSocketEvent::Error{error}});
}

void WSEngine::stop(std::uint16_t closeCode) {
  State state;
  {
    std::lock_guard lock(mutex_);
    state = state_;
  }
  // An attempt that has not opened yet has nothing to close politely: it is cancelled.
  if (state == State::connecting || state == State::upgrading) return finish(WebSocketEvent{WebSocketEvent::Cancelled{}});
  if (state == State::open) sendClose(closeCode, false);
}

void WSEngine::sendClose(std::uint16_t requested, bool answering) {
  bool empty = false;
  const auto code = sendableCloseCode(requested, &empty);
  if (!code) return finish(WebSocketEvent{WebSocketEvent::Cancelled{}});
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::open && state_ != State::closing) return;
    if (state_ == State::open) state_ = State::closing;
    generation = generation_;
  }
  Bytes payload;
  if (!empty) payload = {static_cast<std::uint8_t>(*code >> 8), static_cast<std::uint8_t>(*code & 0xFF)};
  std::function<void(std::exception_ptr)> done;
  if (answering) {
    done = [weak = weak_from_this(), generation](std::exception_ptr) {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex_);
        if (self->generation_ != generation) return;
      }
      self->finish();
    };
  }
  writeFrame(std::move(payload), FrameOpCode::connectionClose, Gate::close, std::move(done), false);
  if (!answering) armTimer(closeTimeout_.load(), generation, false);
}

void WSEngine::forceStop() { finish(WebSocketEvent{WebSocketEvent::Cancelled{}}); }

void WSEngine::finish(std::optional<WebSocketEvent> last) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::idle) return;
    // A failure or the peer's close has been the connection's last word already.
    if (failed_ || closeReceived_) last.reset();
    resetLocked();
    state_ = State::idle;
    // Queued with the change to Idle: a start() that sees Idle queues its connect behind this.
    transportCalls_.async([transport = transport_] { transport->disconnect(); });
  }
  // Behind whatever the frame queue is delivering, and ahead of anything of a connection started
  // after this.
  if (last) onFrameQueue([this, event = std::move(*last)] { announce(event); });
}

void WSEngine::submit(Bytes data, FrameOpCode opcode, std::function<void(std::exception_ptr)> result,
                      bool reportRefusal) {
  writeFrame(std::move(data), opcode, Gate::data, std::move(result), reportRefusal);
}

void WSEngine::writeFrame(Bytes payload, FrameOpCode opcode, Gate gate, std::function<void(std::exception_ptr)> result,
                          bool reportRefusal) {
  // Encoded on the calling thread when the write queue is free, which saves a thread hand-off
  // per message. A refusal is then reported later on the write queue, never inside write(); work
  // that was queued reports it at once, ahead of the completions of the writes queued after it.
  struct Calling {
    Calling() { ++writeCallDepth; }
    ~Calling() { --writeCallDepth; }
  } calling;
  writeQueue_.dispatch([weak = weak_from_this(), payload = std::move(payload), opcode, gate, result = std::move(result),
                        reportRefusal]() mutable {
    auto self = weak.lock();
    if (!self) return;
    const bool insideWriteCall = writeCallDepth > 0;
    auto report = [&](std::exception_ptr error) {
      if (!reportRefusal || !result) return;
      if (!insideWriteCall) return result(std::move(error));
      self->writeQueue_.async([result = std::move(result), error = std::move(error)] { result(error); });
    };
    auto refuse = [&](WSError error) { report(std::make_exception_ptr(std::move(error))); };
    try {
      switch (opcode) {
        case FrameOpCode::textFrame:
          if (!platform::isValidUTF8(payload)) return refuse(refused("not valid UTF-8 data", 1007));
          break;
        case FrameOpCode::binaryFrame: break;
        case FrameOpCode::ping:
        case FrameOpCode::pong:
          if (payload.size() > 125) return refuse(refused("control frame payload longer than 125 bytes", 1002));
          break;
        case FrameOpCode::connectionClose:
          if (gate != Gate::close) {
            const std::uint16_t code =
                payload.size() >= 2 ? static_cast<std::uint16_t>(payload[0] << 8 | payload[1]) : std::uint16_t{1000};
            self->stop(code);
            return;
          }
          break;
        default: return refuse(refused("opcode cannot be written", 1002));
      }
      bool compress = false;
      {
        std::lock_guard lock(self->mutex_);
        const bool connected = self->canSend_ && !self->failed_;
        switch (gate) {
          case Gate::data:
            if (!connected || self->closeSent_) return refuse(refused("not connected"));
            break;
          case Gate::autoPong:
            if (!connected || self->closeReceived_) return;
            break;
          case Gate::close:
            if (!self->canSend_ || self->closeSent_) return;
            self->closeSent_ = true;
            break;
        }
        compress = self->negotiated_ && (opcode == FrameOpCode::textFrame || opcode == FrameOpCode::binaryFrame);
      }
      bool isCompressed = false;
      if (compress) {
        std::lock_guard lock(self->compressMutex_);
        if (auto deflated = self->compressionHandler_->compress(payload)) {
          payload = std::move(*deflated);
          isCompressed = true;
        }
      }
      auto done = [weak, result = std::move(result)](std::size_t size) {
        return [weak, size, result = std::move(result)](std::exception_ptr error) {
          if (auto engine = weak.lock()) engine->buffered_ -= size;
          if (result) result(std::move(error));
        };
      };
      if (self->ownFramer_) {
        // The payload is ours: masked where it is and sent behind its header, never copied.
        const FrameHeader header = self->ownFramer_->encodeInPlace(opcode, payload, isCompressed);
        const std::size_t size = header.size + payload.size();
        self->buffered_ += size;
        self->transport_->writeFrame(header, std::move(payload), done(size));
        return;
      }
      Bytes frame = self->framer_->createWriteFrame(opcode, payload, isCompressed);
      const std::size_t size = frame.size();
      self->buffered_ += size;
      self->transport_->write(std::move(frame), done(size));
    } catch (...) {
      report(std::current_exception());
    }
  });
}

}  // namespace velmora
