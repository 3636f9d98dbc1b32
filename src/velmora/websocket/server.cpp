#include <velmora/websocket/server.hpp>

#include <velmora/platform/crypto.hpp>
#include <velmora/platform/lane_buffers.hpp>
#include <velmora/platform/log.hpp>
#include <velmora/platform/utf8.hpp>
#include <velmora/websocket/engine.hpp>
#include <velmora/websocket/foundation_security.hpp>
#include <velmora/websocket/http_headers.hpp>
#include <velmora/websocket/socket_stream.hpp>
#include <velmora/websocket/ws_compression.hpp>
#include <velmora/websocket/ws_framer.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>


#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace velmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kReadSize = 64 * 1024 + detail::kLargestFrameHeader;
// The most one read puts straight into a long message: all that has queued on the socket, up to
// this, in one call (a 1 MiB message in two or three reads, where 64 KiB reads took sixteen).
constexpr std::size_t kDirectReadSize = 1024 * 1024;
// Outgoing buffers keep their memory between writes up to this size, so that a connection
// echoing large messages does not allocate for each one, while an idle one holds little.
constexpr std::size_t kKeptBufferCapacity = 8 * 1024 * 1024;

// Sockets over maxConnections that may be getting their 503 at once; beyond it they are closed
// without an answer, so that refusing costs a bounded number of descriptors too.
constexpr std::size_t kMostRefusing = 64;

enum Gate { gateData = 0, gateAutoPong = 1, gateClose = 2, gateKeepalive = 3 };
enum TimerPurpose { timerHandshake = 0, timerCloseWait = 1, timerLinger = 2 };

// A growable byte buffer that does not zero what it grows by: frames are encoded straight into it.
// Its capacity doubles as it grows but stays within `limit` (the most the queue may hold) unless
// one write needs more, so that the memory behind a full queue is its limit, not twice that.
class ByteBuffer {
public:
  explicit ByteBuffer(std::size_t limit) : limit_(limit) {}
  std::uint8_t* grow(std::size_t n) {
    if (size_ + n > capacity_) {
      std::size_t capacity = std::max(size_ + n, std::min(std::max(capacity_ * 2, std::size_t{4096}), limit_));
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      capacity_ = capacity;
    }
    std::uint8_t* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  void append(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(grow(bytes.size()), bytes.data(), bytes.size());
  }
  void clear() {
    size_ = 0;
    if (capacity_ > kKeptBufferCapacity) {
      data_.reset();
      capacity_ = 0;
    }
  }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t limit_;
};

// Payloads at least this long that the application hands over (Connection::write) go to the
// socket as they are; shorter ones are copied in beside their header, which costs less than a
// buffer of their own in the write.
constexpr std::size_t kAdoptedPayloadBytes = 8 * 1024;

// Frames waiting for the socket, in order: bytes encoded into one buffer, and between them the
// payloads handed over whole, each written after the bytes queued before it.
class Outgoing {
public:
  explicit Outgoing(std::size_t limit) : bytes_(limit) {}
  std::uint8_t* grow(std::size_t n) { return bytes_.grow(n); }
  void append(std::span<const std::uint8_t> bytes) { bytes_.append(bytes); }
  void adopt(Bytes payload) {
    adoptedBytes_ += payload.size();
    adopted_.push_back({bytes_.size(), std::move(payload)});
  }
  std::size_t size() const { return bytes_.size() + adoptedBytes_; }
  bool empty() const { return size() == 0; }
  // Payloads handed over go back to the lane, for the next long message to be read into.
  void clear() {
    bytes_.clear();
    for (auto& piece : adopted_) platform::giveLaneBuffer(std::move(piece.payload));
    adopted_.clear();
    adoptedBytes_ = 0;
  }
  void swap(Outgoing& other) noexcept {
    bytes_.swap(other.bytes_);
    adopted_.swap(other.adopted_);
    std::swap(adoptedBytes_, other.adoptedBytes_);
  }
  // The whole queue as one sequence of buffers, valid until it changes.
  const std::vector<asio::const_buffer>& buffers() {
    buffers_.clear();
    std::size_t from = 0;
    for (const auto& piece : adopted_) {
      if (piece.at > from) buffers_.emplace_back(bytes_.data() + from, piece.at - from);
      buffers_.emplace_back(piece.payload.data(), piece.payload.size());
      from = piece.at;
    }
    if (bytes_.size() > from) buffers_.emplace_back(bytes_.data() + from, bytes_.size() - from);
    return buffers_;
  }

private:
  struct Adopted {
    std::size_t at;  // where in bytes_ it goes
    Bytes payload;
  };
  ByteBuffer bytes_;
  std::vector<Adopted> adopted_;
  std::size_t adoptedBytes_ = 0;
  std::vector<asio::const_buffer> buffers_;
};

// A version 4 UUID from the system's CSPRNG, in the canonical form, upper case.
std::string makeUUID() {
  std::uint8_t bytes[16];
  platform::crypto::randomBytes(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

std::vector<std::string> tokens(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto item = trimHTTPWhitespace(list.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

template <class F>
void guarded(F&& call) {
  try {
    call();
  } catch (...) {
    // An application handler that throws must not end a pool thread; the event is simply done.
  }
}

}  // namespace

// What a connection works with: its socket (the socket layer every connection shares), its
// protocol state, and the buffers and timers its pending operations use; every handler holds the
// connection, so none of this is freed under an operation.
struct ServerConnection::Io {
  Io(std::shared_ptr<WSFramer> framerIn, std::shared_ptr<detail::SocketStream> socketStream, std::size_t queueLimit)
      : framer(std::move(framerIn)),
        stream(std::move(socketStream)),
        timer(framer->queue().executor()),
        keepalive(framer->queue().executor()),
        throttle(framer->queue().executor()),
        pending(queueLimit),
        inflight(queueLimit) {
    readBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadSize);
  }

  const platform::SerialQueue& queue() const { return framer->queue(); }

  std::shared_ptr<WSFramer> framer;
  FrameCollector collector;
  FoundationHTTPServerHandler http;
  std::unique_ptr<WSCompression> compression;
  std::shared_ptr<detail::SocketStream> stream;
  asio::steady_timer timer;
  std::uint64_t timerGeneration = 0;
  // The idle and keepalive deadline, and the end of a pause for the inflate budget.
  asio::steady_timer keepalive;
  asio::steady_timer throttle;
  std::unique_ptr<std::uint8_t[]> readBuffer;
  // Frames waiting for the socket (under the connection's send mutex) and the bytes of the
  // write in progress (on the queue).
  Outgoing pending;
  Outgoing inflight;
  std::atomic<std::size_t> buffered{0};
};

struct ServerConnectionTally {
  std::atomic<std::uint64_t> timedOut{0};
  std::atomic<std::uint64_t> closedForOverflow{0};
  std::atomic<std::uint64_t> inflatePauses{0};
};

// ---------------------------------------------------------------------------------------------
// ServerConnection

ServerConnection::ServerConnection(std::unique_ptr<Io> io, const ServerOptions& options,
                                   std::shared_ptr<ServerConnectionTally> tally)
    : id_(makeUUID()), options_(options), io_(std::move(io)), tally_(std::move(tally)) {
  io_->framer->setMaxMessageSize(options_.maxMessageSize);
  io_->collector.setMaxMessageSize(options_.maxMessageSize);
  io_->framer->updateCompression(false);
}

ServerConnection::~ServerConnection() = default;

void ServerConnection::setOnEvent(EventHandler handler) {
  auto shared = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(handlerMutex_);
  onEvent_ = std::move(shared);
}

void ServerConnection::registerDelegate(std::weak_ptr<ConnectionDelegate> delegate) {
  std::lock_guard lock(handlerMutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ConnectionDelegate> ServerConnection::delegate() {
  std::lock_guard lock(handlerMutex_);
  return delegate_.lock();
}

std::shared_ptr<const ServerConnection::EventHandler> ServerConnection::handler() {
  std::lock_guard lock(handlerMutex_);
  return onEvent_;
}

std::size_t ServerConnection::bufferedAmount() const { return io_->buffered.load(); }

std::string ServerConnection::target() const {
  std::lock_guard lock(sendMutex_);
  return target_;
}

bool ServerConnection::didUpgrade() const {
  std::lock_guard lock(sendMutex_);
  return upgraded_;
}

void ServerConnection::emitConnectionOnly(ConnectionEvent event) {
  if (auto h = handler()) guarded([&] { (*h)(event); });
}

namespace {

// Hands one event to the delegate (as ServerEvent) and then to the connection's handler (as
// ConnectionEvent), copying the payload only when both want it.
template <class S, class C, class P>
void deliver(const std::shared_ptr<ConnectionDelegate>& delegate,
             const std::shared_ptr<const ServerConnection::EventHandler>& handler,
             const std::shared_ptr<Connection>& self, P payload) {
  if (handler) {
    if (delegate) guarded([&] { delegate->didReceive(ServerEvent{S{self, payload}}); });
    guarded([&] { (*handler)(ConnectionEvent{C{std::move(payload)}}); });
  } else if (delegate) {
    guarded([&] { delegate->didReceive(ServerEvent{S{self, std::move(payload)}}); });
  }
}

}  // namespace

void ServerConnection::disconnected(std::string reason, std::uint16_t code) {
  if (disconnectedSent_) return;
  disconnectedSent_ = true;
  auto d = delegate();
  auto h = handler();
  if (d) guarded([&] { d->didReceive(ServerEvent{ServerEvent::Disconnected{shared_from_this(), reason, code}}); });
  if (h) guarded([&] { (*h)(ConnectionEvent{ConnectionEvent::Disconnected{reason, code}}); });
}

void ServerConnection::begin() {
  auto self = shared_from_this();
  io_->http.registerDelegate(self);
  io_->framer->registerDelegate(self);
  io_->collector.registerDelegate(self);
  asio::post(io_->queue().executor(), [self] {
    self->armTimer(self->options_.handshakeTimeoutSeconds, timerHandshake);
    if (!self->io_->stream->isTLS()) return self->readLoop();
    self->io_->stream->acceptHandshake([self](const boost::system::error_code& ec) {
      if (self->phase_ == Phase::closed) return;
      if (ec) return self->finish(false, "server connection error: ", boost::system::system_error(ec).what());
      self->readLoop();
    });
  });
}

void ServerConnection::armTimer(double seconds, int purpose) {
  if (!(seconds > 0)) seconds = 0.001;
  const std::uint64_t generation = ++io_->timerGeneration;
  io_->timer.expires_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
  io_->timer.async_wait([self = shared_from_this(), generation, purpose](const boost::system::error_code& ec) {
    if (ec || generation != self->io_->timerGeneration || self->phase_ == Phase::closed) return;
    switch (purpose) {
      case timerHandshake: return self->finish(false, nullptr, {});
      case timerCloseWait:
      case timerLinger: return self->finish(true, nullptr, {});
    }
  });
}

void ServerConnection::readLoop() {
  if (reading_ || readPaused_ || throttled_ || phase_ == Phase::closed) return;
  reading_ = true;
  // The middle of a long message is read into the message itself.
  const auto direct = phase_ == Phase::open && !discarding_ ? io_->framer->directReadSpace(kDirectReadSize)
                                                            : std::span<std::uint8_t>();
  const auto buffer = direct.empty() ? std::span(io_->readBuffer.get(), kReadSize) : direct;
  io_->stream->readSome(buffer, [self = shared_from_this(), isDirect = !direct.empty()](
                                    const boost::system::error_code& ec, std::size_t n) {
    self->reading_ = false;
    if (self->phase_ == Phase::closed) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      const bool expected = self->halfClosed_ || (self->receivedClose_ && self->closeWritten_);
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        return self->finish(true, expected ? nullptr : "server connection cancelled!", {});
      }
      return self->finish(true, expected ? nullptr : "server connection error: ", boost::system::system_error(ec).what());
    }
    if (self->opened_) self->heard();
    self->handlingRead_ = true;
    self->received(n, isDirect);
    self->handlingRead_ = false;
    if (self->flushAfterRead_) {
      self->flushAfterRead_ = false;
      self->flush();
    }
    if (self->phase_ != Phase::closed && !self->discarding_ &&
        self->io_->buffered.load() > self->options_.writeHighWaterMark) {
      self->readPaused_ = true;
    }
    if (self->inflateCredit_ < 0) self->throttleInflate();
    self->readLoop();
  });
}

// A read that went straight into a long frame (`direct`) only completes it; nothing else is
// called on the framer in between. After a failed read the connection ends, and the room with it.
void ServerConnection::received(std::size_t n, bool direct) {
  if (discarding_) return;
  if (direct) return io_->framer->addDirect(n);
  const std::span<const std::uint8_t> data(io_->readBuffer.get(), n);
  if (phase_ == Phase::handshake) {
    const std::ptrdiff_t end = io_->http.parse(data);
    if (phase_ == Phase::open && end >= 0 && static_cast<std::size_t>(end) < n && !discarding_) {
      io_->framer->addNow(data.subspan(static_cast<std::size_t>(end)));
    }
    return;
  }
  if (phase_ == Phase::open || phase_ == Phase::closing) io_->framer->addNow(data);
}

void ServerConnection::didReceive(HTTPEvent event) {
  if (phase_ != Phase::handshake) return;
  const auto& request = io_->http.request();
  if (event.headers() && request) {
    if (auto refusal = checkUpgradeRequest(*request)) {
      if (options_.serveHttp && findHeader(request->headers, HTTPWSHeader::upgradeName) == nullptr) {
        std::optional<HTTPResponse> served;
        guarded([&] { served = options_.serveHttp(*request); });
        if (served) return answerAndClose(closingResponse(served->status, served->reason, served->headers, served->body));
      }
      return refuse(refusal->status, refusal->reason, refusal->extraHeaders);
    }
    if (options_.acceptRequest) {
      bool accepted = false;
      guarded([&] { accepted = options_.acceptRequest(*request); });
      if (!accepted) return refuse(403, "Forbidden");
    }
    return upgrade(*request);
  }
  if (io_->http.headerTooLarge()) return refuse(431, "Request Header Fields Too Large");
  if (request) {
    if (auto refusal = checkUpgradeRequest(*request)) {
      return refuse(refusal->status, refusal->reason, refusal->extraHeaders);
    }
  }
  refuse(400, "Bad Request");
}

void ServerConnection::refuse(int status, std::string reason, HTTPHeaders extra) {
  emitConnectionOnly(ConnectionEvent{ConnectionEvent::Error{makeError(HTTPUpgradeError::invalidData())}});
  answerAndClose(refusalResponse(UpgradeRefusal{status, std::move(reason), std::move(extra)}));
}

// Sends the one answer this connection gets before the upgrade, then ends it.
void ServerConnection::answerAndClose(std::span<const std::uint8_t> answer) {
  phase_ = Phase::closing;
  failed_ = true;
  discarding_ = true;
  {
    std::lock_guard lock(sendMutex_);
    io_->pending.append(answer);
    io_->buffered += answer.size();
    closeQueued_ = true;
    stopSending_ = true;
    if (!writeActive_) {
      writeActive_ = true;
      asio::post(io_->queue().executor(), [self = shared_from_this()] { self->flush(); });
    }
  }
  armTimer(options_.closeTimeoutSeconds, timerLinger);
}

void ServerConnection::upgrade(const UpgradeRequest& request) {
  HTTPHeaders headers;
  headers[std::string(HTTPWSHeader::upgradeName)] = "websocket";
  headers[std::string(HTTPWSHeader::connectionName)] = std::string(HTTPWSHeader::connectionValue);
  const std::string* key = findHeader(request.headers, HTTPWSHeader::keyName);
  headers[std::string(HTTPWSHeader::acceptName)] =
      FoundationSecurity::acceptValue(std::string(trimHTTPWhitespace(key ? *key : std::string())));
  if (options_.selectSubprotocol) {
    if (const std::string* offered = findHeader(request.headers, HTTPWSHeader::protocolName)) {
      const auto list = tokens(*offered);
      std::optional<std::string> chosen;
      guarded([&] { chosen = options_.selectSubprotocol(list); });
      if (chosen && std::find(list.begin(), list.end(), *chosen) != list.end()) {
        headers[std::string(HTTPWSHeader::protocolName)] = *chosen;
      }
    }
  }
  bool deflate = false;
  if (options_.perMessageDeflate) {
    auto compression = std::make_unique<WSCompression>();
    compression->setMaxMessageSize(options_.maxMessageSize);
    if (auto answer = compression->acceptOffer(request.headers)) {
      headers[std::string(HTTPWSHeader::extensionName)] = *answer;
      io_->compression = std::move(compression);
      deflate = true;
    }
  }
  const auto response = io_->http.createResponse(headers);
  if (response.empty()) return finish(false, nullptr, {});
  io_->framer->updateCompression(deflate);
  phase_ = Phase::open;
  opened_ = true;
  ++io_->timerGeneration;  // the handshake deadline no longer applies
  io_->timer.cancel();
  {
    std::lock_guard lock(sendMutex_);
    upgraded_ = true;
    deflate_ = deflate;
    target_ = request.target;
    io_->pending.append(response);
    io_->buffered += response.size();
    if (!writeActive_) {
      writeActive_ = true;
      asio::post(io_->queue().executor(), [self = shared_from_this()] { self->flush(); });
    }
  }
  lastHeard_ = creditAt_ = std::chrono::steady_clock::now();
  inflateCredit_ = static_cast<double>(options_.maxInflateBytesPerSecond);
  armKeepalive();
  deliver<ServerEvent::Connected, ConnectionEvent::Connected>(delegate(), handler(), shared_from_this(),
                                                              request.headers);
}

void ServerConnection::heard() {
  lastHeard_ = std::chrono::steady_clock::now();
  // Anything at all answers a keepalive ping; the next one is due an interval from now, not when
  // the pong timeout would have passed.
  if (pingSentAt_) {
    pingSentAt_.reset();
    armKeepalive();
  }
}

namespace {

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

// One timer serves the idle timeout, the keepalive ping and its pong timeout: it is set for the
// nearest of them and, when it fires, judges what has been heard since. Reads only note the time,
// so that a busy connection costs no timer work per message.
void ServerConnection::armKeepalive() {
  if (phase_ != Phase::open) return;
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::time_point::max();
  if (options_.idleTimeoutSeconds > 0) deadline = lastHeard_ + seconds(options_.idleTimeoutSeconds);
  if (pingSentAt_) {
    if (options_.pongTimeoutSeconds > 0) deadline = std::min(deadline, *pingSentAt_ + seconds(options_.pongTimeoutSeconds));
  } else if (options_.pingIntervalSeconds > 0) {
    deadline = std::min(deadline, lastHeard_ + seconds(options_.pingIntervalSeconds));
  }
  if (deadline == Clock::time_point::max()) return;
  io_->keepalive.expires_at(deadline);
  io_->keepalive.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->keepaliveDue();
  });
}

void ServerConnection::keepaliveDue() {
  if (phase_ != Phase::open) return;
  const auto now = std::chrono::steady_clock::now();
  // Not reading by our own choice (the inflate budget) is not the client's silence.
  if (throttled_) heard();
  const double silent = std::chrono::duration<double>(now - lastHeard_).count();
  if (options_.idleTimeoutSeconds > 0 && silent >= options_.idleTimeoutSeconds) {
    if (tally_) ++tally_->timedOut;
    return abandon(1011, "idle timeout", std::min(options_.closeTimeoutSeconds, options_.idleTimeoutSeconds));
  }
  if (pingSentAt_ && options_.pongTimeoutSeconds > 0 &&
      std::chrono::duration<double>(now - *pingSentAt_).count() >= options_.pongTimeoutSeconds) {
    if (tally_) ++tally_->timedOut;
    return abandon(1011, "pong timeout", std::min(options_.closeTimeoutSeconds, options_.pongTimeoutSeconds));
  }
  if (!pingSentAt_ && options_.pingIntervalSeconds > 0 && silent >= options_.pingIntervalSeconds) {
    sendKeepalivePing();
    pingSentAt_ = now;
  }
  armKeepalive();
}

void ServerConnection::sendKeepalivePing() { enqueue({}, FrameOpCode::ping, gateKeepalive); }

// Reading stops until the inflate budget is out of debt; it refills at the configured rate, up to
// one second's worth.
void ServerConnection::throttleInflate() {
  const double rate = static_cast<double>(options_.maxInflateBytesPerSecond);
  if (!(rate > 0)) {
    inflateCredit_ = 0;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  inflateCredit_ = std::min(rate, inflateCredit_ + rate * std::chrono::duration<double>(now - creditAt_).count());
  creditAt_ = now;
  if (inflateCredit_ >= 0 || throttled_) return;
  throttled_ = true;
  if (tally_) ++tally_->inflatePauses;
  io_->throttle.expires_after(seconds(-inflateCredit_ / rate));
  io_->throttle.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->phase_ == Phase::closed) return;
    self->throttled_ = false;
    self->throttleInflate();
    self->readLoop();
  });
}

void ServerConnection::frameProcessed(FrameEvent event) {
  if (failed_ || receivedClose_ || phase_ == Phase::closed) return;
  if (auto error = event.error()) return fail(error);
  io_->collector.add(std::move(std::get<Frame>(event.value)));
}

void ServerConnection::didForm(FrameCollector::Event event) {
  if (failed_ || receivedClose_ || phase_ == Phase::closed) return;
  auto self = shared_from_this();
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, FrameCollector::Text>) {
          deliver<ServerEvent::Text, ConnectionEvent::Text>(delegate(), handler(), self, std::move(e.text));
        } else if constexpr (std::is_same_v<T, FrameCollector::Binary>) {
          deliver<ServerEvent::Binary, ConnectionEvent::Binary>(delegate(), handler(), self, std::move(e.data));
        } else if constexpr (std::is_same_v<T, FrameCollector::Pong>) {
          deliver<ServerEvent::Pong, ConnectionEvent::Pong>(delegate(), handler(), self, std::move(e.data));
        } else if constexpr (std::is_same_v<T, FrameCollector::Ping>) {
          Bytes payload = e.data.value_or(Bytes{});
          deliver<ServerEvent::Ping, ConnectionEvent::Ping>(delegate(), handler(), self, std::move(e.data));
          if (options_.respondToPingWithPong && !failed_ && !receivedClose_) {
            enqueue(payload, FrameOpCode::pong, gateAutoPong);
          }
        } else if constexpr (std::is_same_v<T, FrameCollector::Error>) {
          fail(e.error);
        } else if constexpr (std::is_same_v<T, FrameCollector::Closed>) {
          {
            std::lock_guard lock(sendMutex_);
            receivedClose_ = true;
          }
          phase_ = Phase::closing;
          discarding_ = true;
          disconnected(e.reason, e.code);
          bool empty = false;
          const auto code = sendableCloseCode(e.code, &empty);
          Bytes payload;
          if (code && !empty) payload = {static_cast<std::uint8_t>(*code >> 8), static_cast<std::uint8_t>(*code & 0xFF)};
          // Our answer (or the close we sent first) is followed by the end of our sending side.
          enqueue(payload, FrameOpCode::connectionClose, gateClose);
          afterWrites();
          armTimer(options_.closeTimeoutSeconds, timerLinger);
        }
      },
      event);
}

std::optional<std::vector<std::uint8_t>> ServerConnection::decompress(std::span<const std::uint8_t> data, bool isFinal) {
  if (!io_->compression) return std::nullopt;
  return io_->compression->decompress(data, isFinal);
}

bool ServerConnection::decompressInto(std::span<const std::uint8_t> data, bool isFinal,
                                      std::vector<std::uint8_t>& message, std::uint64_t maxSize) {
  if (!io_->compression) return false;
  const std::size_t before = message.size();
  const bool inflated = io_->compression->decompressInto(data, isFinal, message, maxSize);
  if (options_.maxInflateBytesPerSecond > 0 && message.size() > before) {
    inflateCredit_ -= static_cast<double>(message.size() - before);
  }
  return inflated;
}

void ServerConnection::fail(std::exception_ptr error) {
  if (failed_ || phase_ == Phase::closed) return;
  failed_ = true;
  discarding_ = true;
  phase_ = Phase::closing;
  std::uint16_t code = 1002;
  std::string reason;
  if (auto ws = errorAs<WSError>(error)) {
    code = ws->type == ErrorType::compressionError ? 1007 : ws->code;
    reason = ws->message;
  }
  if (!sendableCloseCode(code) || *sendableCloseCode(code) != code) code = 1002;
  emitConnectionOnly(ConnectionEvent{ConnectionEvent::Error{error}});
  const Bytes payload = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)};
  enqueue(payload, FrameOpCode::connectionClose, gateClose);
  {
    std::lock_guard lock(sendMutex_);
    stopSending_ = true;
  }
  disconnected(std::move(reason), code);
  afterWrites();
  armTimer(options_.closeTimeoutSeconds, timerLinger);
}

SendResult ServerConnection::send(std::span<const std::uint8_t> payload, FrameOpCode opcode) {
  return submit(payload, opcode, nullptr);
}

SendResult ServerConnection::write(Bytes data, FrameOpCode opcode) {
  const std::span<const std::uint8_t> payload(data);
  return submit(payload, opcode, &data);
}

SendResult ServerConnection::submit(std::span<const std::uint8_t> payload, FrameOpCode opcode, Bytes* owned) {
  switch (opcode) {
    case FrameOpCode::textFrame:
      if (!platform::isValidUTF8(payload)) return SendResult::invalid;
      break;
    case FrameOpCode::binaryFrame: break;
    case FrameOpCode::ping:
    case FrameOpCode::pong:
      if (payload.size() > 125) return SendResult::invalid;
      break;
    case FrameOpCode::connectionClose: {
      {
        std::lock_guard lock(sendMutex_);
        if (!upgraded_ || stopSending_ || closeQueued_ || receivedClose_ || overflowed_) return SendResult::notOpen;
      }
      const std::uint16_t code =
          payload.size() >= 2 ? static_cast<std::uint16_t>(payload[0] << 8 | payload[1]) : std::uint16_t{1000};
      close(code, payload.size() > 2 ? std::string(payload.begin() + 2, payload.end()) : std::string());
      return SendResult::queued;
    }
    default: return SendResult::invalid;
  }
  return enqueue(payload, opcode, gateData, owned);
}

void ServerConnection::close(std::uint16_t code, std::string reason) {
  asio::post(io_->queue().executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
    self->startClose(code, reason);
  });
}

void ServerConnection::startClose(std::uint16_t requested, const std::string& reason) {
  if (phase_ == Phase::handshake) return finish(false, nullptr, {});
  if (phase_ != Phase::open) return;
  bool empty = false;
  const auto code = sendableCloseCode(requested, &empty);
  if (!code) return finish(true, nullptr, {});
  Bytes payload;
  if (!empty) {
    payload = {static_cast<std::uint8_t>(*code >> 8), static_cast<std::uint8_t>(*code & 0xFF)};
    if (reason.size() <= 123 && platform::isValidUTF8(reason)) payload.insert(payload.end(), reason.begin(), reason.end());
  }
  if (enqueue(payload, FrameOpCode::connectionClose, gateClose) != SendResult::queued) return;
  phase_ = Phase::closing;
  initiatedClose_ = true;
  armTimer(options_.closeTimeoutSeconds, timerCloseWait);
}

SendResult ServerConnection::enqueue(std::span<const std::uint8_t> payload, FrameOpCode opcode, int gate,
                                     Bytes* owned) {
  std::lock_guard lock(sendMutex_);
  if (!upgraded_ || stopSending_) return SendResult::notOpen;
  switch (gate) {
    case gateData: {
      if (closeQueued_ || receivedClose_ || overflowed_) return SendResult::notOpen;
      // Judged before compressing: a message refused after it went through the compressor would
      // leave the client's inflater without the context ours now has. Deflate may grow data that
      // does not compress by its own small worst case, counted here.
      const bool data = opcode == FrameOpCode::textFrame || opcode == FrameOpCode::binaryFrame;
      const std::size_t most = deflate_ && data ? payload.size() + payload.size() / 4096 + 64 : payload.size();
      const std::size_t need = io_->framer->frameSize(most);
      const std::size_t queued = io_->buffered.load();
      if (need > options_.maxBufferedBytes || queued > options_.maxBufferedBytes - need) {
        if (options_.overflowPolicy == OverflowPolicy::refuse) return SendResult::overLimit;
        overflowed_ = true;
        asio::post(io_->queue().executor(), [self = shared_from_this()] { self->overflowed(); });
        return SendResult::closing;
      }
      break;
    }
    case gateAutoPong:
      if (receivedClose_) return SendResult::notOpen;
      break;
    case gateKeepalive:
      if (receivedClose_ || closeQueued_) return SendResult::notOpen;
      break;
    case gateClose:
      if (closeQueued_) return SendResult::notOpen;
      closeQueued_ = true;
      break;
  }
  std::optional<Bytes> deflated;
  if (deflate_ && (opcode == FrameOpCode::textFrame || opcode == FrameOpCode::binaryFrame)) {
    try {
      deflated = io_->compression->compress(payload);
    } catch (...) {
      deflated.reset();  // sent uncompressed, which is always allowed
    }
    if (deflated) payload = *deflated;
  }
  if (owned && !deflated && payload.size() >= kAdoptedPayloadBytes) {
    const FrameHeader header = io_->framer->encodeInPlace(opcode, *owned, false);
    io_->pending.append(std::span(header.bytes.data(), header.size));
    io_->pending.adopt(std::move(*owned));
    io_->buffered += header.size + payload.size();
  } else {
    const std::size_t size = io_->framer->frameSize(payload.size());
    std::uint8_t* at = io_->pending.grow(size);
    io_->framer->encodeFrame(opcode, payload, deflated.has_value(), at);
    io_->buffered += size;
  }
  if (!writeActive_) {
    writeActive_ = true;
    if (io_->queue().isCurrent() && handlingRead_) {
      flushAfterRead_ = true;
    } else {
      asio::post(io_->queue().executor(), [self = shared_from_this()] { self->flush(); });
    }
  }
  return SendResult::queued;
}

void ServerConnection::overflowed() {
  if (phase_ != Phase::open) return;
  if (tally_) ++tally_->closedForOverflow;
  abandon(1008, "send queue full", options_.closeTimeoutSeconds);
}

// Ends a connection the server gives up on (a client too slow to read, or silent): what is still
// queued is dropped so that the close goes out next, the application hears of the end at once,
// and the socket is kept at most `grace` longer for the close to leave and the client to go.
void ServerConnection::abandon(std::uint16_t code, const std::string& reason, double grace) {
  if (phase_ != Phase::open || failed_) return;
  failed_ = true;
  discarding_ = true;
  phase_ = Phase::closing;
  io_->keepalive.cancel();
  {
    std::lock_guard lock(sendMutex_);
    io_->buffered -= io_->pending.size();
    io_->pending.clear();
  }
  Bytes payload = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)};
  payload.insert(payload.end(), reason.begin(), reason.end());
  enqueue(payload, FrameOpCode::connectionClose, gateClose);
  {
    std::lock_guard lock(sendMutex_);
    stopSending_ = true;
  }
  disconnected(reason, code);
  afterWrites();
  armTimer(grace, timerLinger);
}

void ServerConnection::flush() {
  bool closeNowWritten = false;
  {
    std::lock_guard lock(sendMutex_);
    if (phase_ == Phase::closed) {
      writeActive_ = false;
      io_->buffered -= io_->pending.size();
      io_->pending.clear();
      return;
    }
    if (io_->pending.empty()) {
      writeActive_ = false;
      if (closeQueued_ && !closeWritten_) closeNowWritten = closeWritten_ = true;
    } else {
      io_->pending.swap(io_->inflight);
    }
  }
  if (closeNowWritten) return afterWrites();
  if (io_->inflight.empty()) return;
  io_->stream->write(io_->inflight.buffers(),
                     [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
    const std::size_t sent = self->io_->inflight.size();
    self->io_->inflight.clear();
    self->io_->buffered -= sent;
    if (self->phase_ == Phase::closed) {
      std::lock_guard lock(self->sendMutex_);
      self->writeActive_ = false;
      self->io_->buffered -= self->io_->pending.size();
      self->io_->pending.clear();
      return;
    }
    if (ec) {
      {
        std::lock_guard lock(self->sendMutex_);
        self->writeActive_ = false;
        self->stopSending_ = true;
      }
      const bool expected = self->halfClosed_ || self->failed_ || self->receivedClose_;
      return self->finish(true, expected ? nullptr : "server connection error: ",
                          boost::system::system_error(ec).what());
    }
    // While its reading is paused, the client taking our bytes is what we hear of it.
    if (self->readPaused_) self->heard();
    if (self->readPaused_ && self->io_->buffered.load() <= self->options_.writeHighWaterMark / 2) {
      self->readPaused_ = false;
      self->readLoop();
    }
    self->flush();
  });
}

// Runs on the queue whenever our close may have reached the socket: once it has, and the
// exchange is over (the client's close came, or the connection failed), our sending side ends.
void ServerConnection::afterWrites() {
  bool written;
  {
    std::lock_guard lock(sendMutex_);
    written = closeWritten_;
  }
  if (!written || halfClosed_ || phase_ == Phase::closed) return;
  if (receivedClose_ || failed_) linger();
}

void ServerConnection::linger() {
  halfClosed_ = true;
  discarding_ = true;
  io_->stream->shutdownSend();
  // Whatever still arrives is read and dropped until the client ends its side; closing with
  // unread input could reset the connection before the client has read our close.
  readPaused_ = false;
  readLoop();
  armTimer(options_.closeTimeoutSeconds, timerLinger);
}

void ServerConnection::finish(bool announce1006, const char* consoleLine, std::string detail) {
  if (phase_ == Phase::closed) return;
  const bool wasUpgraded = opened_;
  phase_ = Phase::closed;
  {
    std::lock_guard lock(sendMutex_);
    stopSending_ = true;
  }
  if (consoleLine) platform::log(std::string(consoleLine) + detail);
  if (announce1006 && wasUpgraded) disconnected("", 1006);
  closeSocket();
  if (auto ended = std::move(ended_)) ended();
}

void ServerConnection::closeSocket() {
  ++io_->timerGeneration;
  io_->timer.cancel();
  io_->keepalive.cancel();
  io_->throttle.cancel();
  // TLS: a best-effort close_notify, bounded so that a client that never answers cannot hold
  // the socket.
  detail::SocketStream::shutDown(io_->stream, true);
}

// ---------------------------------------------------------------------------------------------
// WebSocketServer

std::shared_ptr<WebSocketServer> WebSocketServer::create(ServerOptions options) {
  return std::make_shared<WebSocketServer>(std::move(options));
}

WebSocketServer::WebSocketServer(ServerOptions options)
    : options_(std::move(options)), tally_(std::make_shared<ServerConnectionTally>()) {}

WebSocketServer::~WebSocketServer() {
  // Silently: nothing of ours runs any more (handlers hold us weakly); each connection drops
  // its socket on its own queue.
  std::map<std::string, std::shared_ptr<ServerConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  if (listener_) {
    asio::post(queue_.executor(), [listener = std::make_shared<tcp::acceptor>(std::move(*listener_))]() mutable {
      boost::system::error_code ignored;
      listener->close(ignored);
    });
  }
  if (spareDescriptor_ >= 0) ::close(spareDescriptor_);
  for (auto& [id, connection] : connections) {
    connection->registerDelegate({});
    connection->setOnEvent(nullptr);
    asio::post(connection->io_->queue().executor(), [connection = connection] { connection->finish(false, nullptr, {}); });
  }
}

void WebSocketServer::setOnEvent(EventHandler handler) {
  auto shared = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(mutex_);
  onEvent_ = std::move(shared);
}

std::size_t WebSocketServer::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::vector<std::shared_ptr<ServerConnection>> WebSocketServer::connectionsSnapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<ServerConnection>> out;
  out.reserve(connections_.size());
  for (const auto& [id, connection] : connections_) out.push_back(connection);
  return out;
}

std::uint16_t WebSocketServer::localPort() const {
  std::lock_guard lock(mutex_);
  return port_;
}

std::optional<WSError> WebSocketServer::start(const std::string& address, std::uint16_t port) {
  const WSError failure(ErrorType::serverError, "unable to start the listener at: " + address + ":" + std::to_string(port),
                        0);
  std::optional<WSError> result;
  queue_.sync([&] {
    if (listener_) {
      result = failure;
      return;
    }
    try {
      std::shared_ptr<asio::ssl::context> context;
      if (options_.tls) {
        context = detail::makeServerTLSContext(options_.tls->certificateChainFile, options_.tls->privateKeyFile);
      }
      tcp::resolver resolver(queue_.executor());
      const auto results = resolver.resolve(address, std::to_string(port), tcp::resolver::passive);
      if (results.empty()) throw std::runtime_error("no address");
      const tcp::endpoint endpoint = results.begin()->endpoint();
      tcp::acceptor acceptor(queue_.executor());
      acceptor.open(endpoint.protocol());
      acceptor.set_option(asio::socket_base::reuse_address(true));
      acceptor.bind(endpoint);
      acceptor.listen(asio::socket_base::max_listen_connections);
      // Waiting clients are taken with plain accept() when descriptors run out, which must not
      // block; the asynchronous accepts behave the same either way.
      acceptor.non_blocking(true);
      if (spareDescriptor_ < 0) spareDescriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const std::uint16_t bound = acceptor.local_endpoint().port();
      {
        std::lock_guard lock(mutex_);
        port_ = bound;
      }
      listener_.emplace(std::move(acceptor));
      tlsContext_ = std::move(context);
      ++generation_;
      accept();
    } catch (...) {
      listener_.reset();
      result = failure;
    }
  });
  return result;
}

void WebSocketServer::accept() {
  if (!listener_) return;
  const std::uint64_t generation = generation_;
  listener_->async_accept([weak = weak_from_this(), generation](const boost::system::error_code& ec, tcp::socket socket) {
    auto self = weak.lock();
    if (!self || !self->listener_ || self->generation_ != generation) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // By value: out of descriptors, nothing more than the reserve may be needed to tell.
      const bool outOfDescriptors = ec.category() == boost::system::system_category() &&
                                    (ec.value() == EMFILE || ec.value() == ENFILE);
      if (outOfDescriptors && self->spareDescriptor_ >= 0) {
        self->shedWaitingClients();
        return self->accept();
      }
      // Out of memory and the like, or no descriptor in reserve: try again shortly rather than
      // spin or give up.
      auto timer = std::make_shared<asio::steady_timer>(self->queue_.executor(), std::chrono::milliseconds(100));
      timer->async_wait([weak, timer, generation](const boost::system::error_code&) {
        auto me = weak.lock();
        if (!me || me->generation_ != generation) return;
        if (me->spareDescriptor_ < 0) me->spareDescriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        me->accept();
      });
      return;
    }
    bool full = false;
    {
      std::lock_guard lock(self->mutex_);
      full = self->openSockets_ >= self->options_.maxConnections;
      if (full) ++self->counts_.refusedOverCapacity;
    }
    if (full) {
      self->refuseOverCapacity(std::move(socket));
    } else {
      self->admit(std::move(socket));
    }
    self->accept();
  });
}

void WebSocketServer::admit(tcp::socket socket) {
  try {
    // The socket moves onto the connection's own queue, where all of its work runs.
    auto framer = std::make_shared<WSFramer>(true);
    auto stream = detail::SocketStream::adopt(std::move(socket), framer->queue().executor(), tlsContext_);
    if (!stream) return;
    auto io = std::make_unique<ServerConnection::Io>(std::move(framer), std::move(stream),
                                                     options_.maxBufferedBytes + 4096);
    auto connection = std::make_shared<ServerConnection>(std::move(io), options_, tally_);
    connection->ended_ = [weak = weak_from_this(), id = connection->uuid()] {
      if (auto me = weak.lock()) me->connectionEnded(id);
    };
    connection->registerDelegate(weak_from_this());
    {
      std::lock_guard lock(mutex_);
      connections_[connection->uuid()] = connection;
      ++openSockets_;
    }
    connection->begin();
  } catch (...) {
    // This client is lost; the listener goes on.
  }
}

namespace {

// A client over the connection limit: it gets its 503 at once (before its request, which is read
// and dropped so that closing does not reset the connection under the answer), and the socket is
// closed when the client goes or after a short while.
struct Refusal : std::enable_shared_from_this<Refusal> {
  Refusal(tcp::socket s, std::vector<std::uint8_t> text, std::function<void()> done)
      : socket(std::move(s)), timer(socket.get_executor()), answer(std::move(text)), onEnd(std::move(done)) {}

  void run(double lingerSeconds) {
    auto self = shared_from_this();
    timer.expires_after(seconds(lingerSeconds));
    timer.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->end();
    });
    asio::async_write(socket, asio::buffer(answer), [self](const boost::system::error_code& ec, std::size_t) {
      if (ec) return self->end();
      boost::system::error_code ignored;
      self->socket.shutdown(tcp::socket::shutdown_send, ignored);
      self->drain();
    });
  }
  void drain() {
    socket.async_read_some(asio::buffer(sink), [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
      if (ec) return self->end();
      self->drain();
    });
  }
  void end() {
    if (ended) return;
    ended = true;
    timer.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    if (onEnd) onEnd();
  }

  tcp::socket socket;
  asio::steady_timer timer;
  std::vector<std::uint8_t> answer;
  std::array<std::uint8_t, 4096> sink{};
  std::function<void()> onEnd;
  bool ended = false;
};

}  // namespace

void WebSocketServer::refuseOverCapacity(tcp::socket socket) {
  // Over TLS an answer would first cost a TLS handshake, the very work an overloaded server
  // should not take on: the client is closed before it.
  if (tlsContext_ || refusing_ >= kMostRefusing) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  HTTPHeaders headers;
  headers["Retry-After"] = std::to_string(options_.retryAfterSeconds);
  auto refusal = std::make_shared<Refusal>(std::move(socket), closingResponse(503, "Service Unavailable", headers, ""),
                                           [weak = weak_from_this()] {
                                             if (auto self = weak.lock()) --self->refusing_;
                                           });
  ++refusing_;
  refusal->run(std::min(options_.closeTimeoutSeconds, 2.0));
}

// Out of descriptors: the one kept in reserve lets the listener take each waiting client and
// close it at once, so that clients learn of it instead of waiting in the backlog, and the
// listener keeps working for when descriptors come back.
void WebSocketServer::shedWaitingClients() {
  ::close(spareDescriptor_);
  spareDescriptor_ = -1;
  std::uint64_t shed = 0;
  for (int i = 0; i < 4096; ++i) {
    const int fd = ::accept4(listener_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
    ++shed;
  }
  spareDescriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::lock_guard lock(mutex_);
  counts_.refusedOutOfDescriptors += shed;
}

void WebSocketServer::connectionEnded(const std::string& id) {
  std::lock_guard lock(mutex_);
  connections_.erase(id);
  if (openSockets_ > 0) --openSockets_;
  ended_.notify_all();
}

void WebSocketServer::didReceive(ServerEvent event) {
  std::shared_ptr<const EventHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = onEvent_;
  }
  if (handler) guarded([&] { (*handler)(event); });
  if (auto* closed = std::get_if<ServerEvent::Disconnected>(&event.value)) {
    if (auto* connection = dynamic_cast<ServerConnection*>(closed->connection.get())) {
      std::string id = connection->uuid();
      asio::post(queue_.executor(), [weak = weak_from_this(), id = std::move(id)] {
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mutex_);
          self->connections_.erase(id);
        }
      });
    }
  }
}

void WebSocketServer::closeListener() {
  if (!listener_) return;
  boost::system::error_code ignored;
  listener_->close(ignored);
  listener_.reset();
  if (spareDescriptor_ >= 0) ::close(spareDescriptor_);
  spareDescriptor_ = -1;
  ++generation_;
  std::lock_guard lock(mutex_);
  port_ = 0;
}

BroadcastResult WebSocketServer::broadcast(std::span<const std::uint8_t> payload, FrameOpCode opcode) {
  BroadcastResult result;
  if ((opcode != FrameOpCode::textFrame && opcode != FrameOpCode::binaryFrame) ||
      (opcode == FrameOpCode::textFrame && !platform::isValidUTF8(payload))) {
    result.invalid = true;
    return result;
  }
  for (const auto& connection : connectionsSnapshot()) {
    switch (connection->send(payload, opcode)) {
      case SendResult::queued: ++result.queued; break;
      case SendResult::overLimit: ++result.overLimit; break;
      case SendResult::closing: ++result.closing; break;
      case SendResult::notOpen:
      case SendResult::invalid: ++result.notOpen; break;
    }
  }
  return result;
}

BroadcastResult WebSocketServer::broadcastText(std::string_view text) {
  return broadcast(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), FrameOpCode::textFrame);
}

ServerStats WebSocketServer::stats() const {
  std::lock_guard lock(mutex_);
  ServerStats out = counts_;
  out.openSockets = openSockets_;
  out.timedOut = tally_->timedOut.load();
  out.closedForOverflow = tally_->closedForOverflow.load();
  out.inflatePauses = tally_->inflatePauses.load();
  return out;
}

void WebSocketServer::stop() {
  queue_.sync([this] { closeListener(); });
  for (const auto& connection : connectionsSnapshot()) connection->close(1001, "");
  if (platform::onIoLane()) return;
  // Each connection ends by its client's answer or its close timeout; the lingering after it is
  // bounded by the same timeout.
  const auto bound = std::chrono::duration<double>(2 * options_.closeTimeoutSeconds + 2);
  std::unique_lock lock(mutex_);
  ended_.wait_for(lock, bound, [this] { return openSockets_ == 0; });
  connections_.clear();
}

}  // namespace velmora
