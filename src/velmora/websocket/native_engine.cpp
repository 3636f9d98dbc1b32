#include <velmora/websocket/native_engine.hpp>

#include <velmora/platform/http_cookie_storage.hpp>
#include <velmora/platform/utf8.hpp>
#include <velmora/websocket/asio_connector.hpp>
#include <velmora/websocket/http_headers.hpp>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cmath>
#include <deque>

namespace velmora {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using detail::asio::ip::tcp;

namespace detail {

// What a session is opened with: the engine's settings as they stand at start().
struct SessionOptions {
  StreamSettings settings;
  std::shared_ptr<CertificatePinning> pinner;
  std::uint64_t maxMessageSize = kDefaultMaxMessageSize;
  double closeTimeout = NativeEngine::kCloseTimeoutSeconds;
  double pingInterval = 0;
  double pongTimeout = 0;
};

// One connection of the native engine. Lives on the engine's strand; pending operations hold it.
class NativeSession : public std::enable_shared_from_this<NativeSession> {
public:
  virtual ~NativeSession() = default;
  virtual void open(platform::URLRequest request, URLParts parts) = 0;
  virtual void close(std::uint16_t code) = 0;
  // Ends the connection at once; the owner hears Cancelled.
  virtual void cancel() = 0;
  // Ends the connection at once, silently (the engine is going away).
  virtual void abort() = 0;
  virtual void send(Bytes data, FrameOpCode opcode, std::function<void(std::exception_ptr)> result,
                    bool reportRefusal) = 0;

protected:
  explicit NativeSession(std::weak_ptr<NativeEngine> engine) : engine_(std::move(engine)) {}
  void announce(WebSocketEvent event) {
    if (auto engine = engine_.lock()) engine->announce(std::move(event));
  }
  void release(std::size_t bytes) {
    if (auto engine = engine_.lock()) engine->buffered_ -= bytes;
  }
  void notifyEnded() {
    if (auto engine = engine_.lock()) engine->ended(this);
  }
  std::weak_ptr<NativeEngine> engine_;
};

namespace {

// The opening took longer than the request allows, in the words our own engine uses for the same
// moment: the transport's timeout while connecting, the handshake's once the upgrade was sent.
std::exception_ptr openingTimedOut(bool upgrading) {
  if (upgrading) return makeError(WSError(ErrorType::protocolError, "opening handshake timed out", 1002));
  return std::make_exception_ptr(boost::system::system_error(asio::error::timed_out));
}

std::chrono::steady_clock::duration secondsFrom(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

bool isUsableDelay(double seconds) { return std::isfinite(seconds) && seconds > 0; }

// Beast's reasons for failing a connection, in the words and close codes of our own engine, so
// that an owner reads the same error whichever engine runs.
std::exception_ptr errorOf(const boost::system::error_code& ec) {
  if (ec == websocket::error::message_too_big) {
    return makeError(WSError(ErrorType::protocolError, "message too big", 1009));
  }
  if (ec == websocket::error::bad_frame_payload) {
    return makeError(WSError(ErrorType::protocolError, "not valid UTF-8 data", 1007));
  }
  if (ec == websocket::condition::protocol_violation) {
    return makeError(WSError(ErrorType::protocolError, ec.message(), 1002));
  }
  return std::make_exception_ptr(boost::system::system_error(ec));
}

// The peer ended the stream without a close frame.
bool isDropped(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// RFC 6455 section 4.1: a response naming an extension the request did not offer (it offers
// none) or a subprotocol it did not offer fails the connection.
std::exception_ptr refusedResponse(const websocket::response_type& response, const platform::URLRequest& request) {
  const auto [first, last] = response.equal_range(boost::beast::http::field::sec_websocket_extensions);
  for (auto it = first; it != last; ++it) {
    if (!trimHTTPWhitespace(std::string_view(it->value().data(), it->value().size())).empty()) {
      return makeError(handshakeHeaderError("Sec-WebSocket-Extensions"));
    }
  }
  if (auto it = response.find(boost::beast::http::field::sec_websocket_protocol); it != response.end()) {
    if (!offeredSubprotocol(request, std::string_view(it->value().data(), it->value().size()))) {
      return makeError(handshakeHeaderError("Sec-WebSocket-Protocol"));
    }
  }
  return nullptr;
}

template <class Stream>
class BeastSession final : public NativeSession {
public:
  BeastSession(std::weak_ptr<NativeEngine> engine, Executor executor, std::shared_ptr<asio::ssl::context> tls,
               SessionOptions options)
      : NativeSession(std::move(engine)),
        executor_(executor),
        tlsContext_(std::move(tls)),
        options_(std::move(options)),
        timer_(executor),
        pingTimer_(executor) {
    if constexpr (std::is_same_v<Stream, websocket::stream<tcp::socket>>) {
      ws_.emplace(executor);
    } else {
      ws_.emplace(executor, *tlsContext_);
    }
  }

  tcp::socket& socket() { return beast::get_lowest_layer(*ws_); }

  void open(platform::URLRequest request, URLParts parts) override {
    double timeout = request.timeoutInterval.value_or(60.0);
    if (!std::isfinite(timeout) || timeout <= 0) timeout = 60.0;
    deadline_ = std::chrono::steady_clock::now() + secondsFrom(timeout);
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared()](const boost::system::error_code& ec) {
      if (ec || self->opened_ || self->ended_) return;
      self->fail(openingTimedOut(self->job_ == nullptr));
    });

    std::optional<TLSLayer> tls;
    if constexpr (!std::is_same_v<Stream, websocket::stream<tcp::socket>>) {
      tls = TLSLayer{ws_->next_layer().native_handle(), [self = shared()](auto done) {
                       self->ws_->next_layer().async_handshake(asio::ssl::stream_base::client, std::move(done));
                     }};
    }
    const std::string host = bareHost(parts.host);
    OpenRequest openRequest{host, static_cast<std::uint16_t>(parts.port), options_.settings, options_.pinner, shared()};
    job_ = OpenJob::start(executor_, socket(), std::move(tls), std::move(openRequest),
                          [self = shared(), request = std::move(request), parts](std::exception_ptr error,
                                                                                 Bytes leftover) mutable {
                            self->job_.reset();
                            if (self->ended_) return;
                            if (!error && !leftover.empty()) {
                              error = std::make_exception_ptr(HTTPUpgradeError::invalidData());
                            }
                            if (error) return self->fail(error);
                            self->handshake(std::move(request), std::move(parts));
                          });
  }

  void handshake(platform::URLRequest request, URLParts parts) {
    const platform::URL& url = *request.url;
    std::string target = url.path().empty() ? "/" : url.path();
    if (url.query()) target += "?" + *url.query();
    const bool defaultPort = parts.port == (parts.isTLS ? 443 : 80);
    // A Host the caller set is sent as it is, as our own engine does.
    const std::string hostHeader = request.value(HTTPWSHeader::hostName).value_or(
        defaultPort && !url.port() ? parts.host : parts.host + ":" + std::to_string(parts.port));

    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [name, value] : request.headerFields) {
      static constexpr std::string_view managed[] = {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                                     "Sec-WebSocket-Version", "Sec-WebSocket-Extensions"};
      bool skip = false;
      for (auto m : managed) skip = skip || equalsIgnoringCase(name, m);
      if (!skip) fields.emplace_back(name, value);
    }
    const auto cookies = platform::HTTPCookieStorage::shared().cookies(url);
    if (!cookies.empty()) {
      for (auto& field : platform::HTTPCookie::requestHeaderFields(cookies)) fields.push_back(field);
    }
    ws_->set_option(websocket::stream_base::decorator([fields](websocket::request_type& req) {
      for (const auto& [name, value] : fields) req.set(name, value);
    }));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = deadline_ - std::chrono::steady_clock::now();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_->set_option(timeouts);
    ws_->read_message_max(options_.maxMessageSize);
    ws_->auto_fragment(false);
    ws_->control_callback([weak = weak()](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (!self) return;
      // Beast answers the peer's close and then waits, without a deadline of its own, for the
      // peer to end the stream: that wait gets the close budget.
      if (kind == websocket::frame_type::close) return self->armCloseDeadline();
      if (kind != websocket::frame_type::pong) return;
      ++self->pongs_;
      if (self->pings_.empty()) return;
      auto done = std::move(self->pings_.front());
      self->pings_.pop_front();
      if (done) done(nullptr);
    });
    ws_->async_handshake(response_, hostHeader, target,
                         [self = shared(), request = std::move(request)](const boost::system::error_code& ec) {
      if (self->ended_) return;
      if (ec == beast::error::timeout) return self->fail(openingTimedOut(true));
      if (ec) return self->fail(std::make_exception_ptr(boost::system::system_error(ec)));
      if (auto refused = refusedResponse(self->response_, request)) return self->fail(refused);
      self->opened_ = true;
      self->timer_.cancel();
      websocket::stream_base::timeout timeouts{};
      // From now on Beast's handshake limit bounds only our close: how long the peer may take to answer it.
      timeouts.handshake_timeout = isUsableDelay(self->options_.closeTimeout)
                                       ? secondsFrom(self->options_.closeTimeout)
                                       : secondsFrom(NativeEngine::kCloseTimeoutSeconds);
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      self->ws_->set_option(timeouts);
      std::string protocol;
      if (auto it = self->response_.find(boost::beast::http::field::sec_websocket_protocol); it != self->response_.end()) {
        protocol = std::string(it->value());
      }
      self->announce({WebSocketEvent::Connected{HTTPHeaders{{"Sec-WebSocket-Protocol", protocol}}}});
      if (self->ended_) return;
      self->read();
      self->pump();
      self->armPing();
    });
  }

  void read() {
    ws_->async_read(buffer_, [self = shared()](const boost::system::error_code& ec, std::size_t) {
      if (self->ended_) return;
      if (ec == websocket::error::closed) return self->closed();
      if (ec == beast::error::timeout) return self->closeTimedOut();
      // A close of ours in progress reports the end itself.
      if (ec && self->closing_) return;
      if (isDropped(ec)) return self->finish(WebSocketEvent{WebSocketEvent::Cancelled{}});
      if (ec) return self->fail(errorOf(ec));
      const auto data = self->buffer_.cdata();
      const auto* begin = static_cast<const std::uint8_t*>(data.data());
      if (self->ws_->got_text()) {
        self->announce({WebSocketEvent::Text{std::string(begin, begin + data.size())}});
      } else {
        self->announce({WebSocketEvent::Binary{Bytes(begin, begin + data.size())}});
      }
      self->buffer_.consume(self->buffer_.size());
      // Once our close is under way Beast's close reads on to the peer's close frame itself; a
      // read started now would have to wait for it, and Beast cannot end such a read cleanly
      // when the close times out. Messages still arriving then are not delivered.
      if (!self->ended_ && !self->closing_) self->read();
    });
  }

  void send(Bytes data, FrameOpCode opcode, std::function<void(std::exception_ptr)> result,
            bool reportRefusal) override {
    // Nothing goes out before the handshake has succeeded (as with our own engine: a write is
    // not held back for later), and nothing follows a close frame.
    if (!opened_ || closing_ || ended_) {
      release(data.size());
      if (reportRefusal && result) {
        result(std::make_exception_ptr(WSError(ErrorType::protocolError, "not connected", 0)));
      }
      return;
    }
    writes_.push_back({std::move(data), opcode, std::move(result)});
    pump();
  }

  void pump() {
    if (writing_ || !opened_ || ended_) return;
    if (writes_.empty()) {
      if (pendingClose_) std::exchange(pendingClose_, nullptr)();
      return;
    }
    writing_ = true;
    auto write = std::make_shared<Pending>(std::move(writes_.front()));
    writes_.pop_front();
    auto done = [self = shared(), write](const boost::system::error_code& ec, auto&&...) {
      self->writing_ = false;
      self->release(write->data.size());
      if (write->opcode == FrameOpCode::ping) {
        if (ec) {
          if (!self->pings_.empty()) self->pings_.pop_back();
          if (write->result) write->result(std::make_exception_ptr(boost::system::system_error(ec)));
        }
      } else if (write->result) {
        write->result(ec ? std::make_exception_ptr(boost::system::system_error(ec)) : nullptr);
      }
      self->pump();
    };
    switch (write->opcode) {
      case FrameOpCode::textFrame:
      case FrameOpCode::binaryFrame:
        ws_->text(write->opcode == FrameOpCode::textFrame);
        ws_->async_write(asio::buffer(write->data), std::move(done));
        break;
      case FrameOpCode::ping:
        pings_.push_back(write->result);
        ws_->async_ping(websocket::ping_data(reinterpret_cast<const char*>(write->data.data()), write->data.size()),
                        std::move(done));
        break;
      default:
        ws_->async_pong(websocket::ping_data(reinterpret_cast<const char*>(write->data.data()), write->data.size()),
                        std::move(done));
        break;
    }
  }

  void close(std::uint16_t requested) override {
    if (ended_ || closing_) return;
    // The codes our own engine sends for the same request: 1005 as an empty close, 1006 and 1015
    // never (the connection is dropped), those no endpoint may send as 1000.
    bool empty = false;
    const auto code = sendableCloseCode(requested, &empty);
    // Before the handshake there is nothing to close politely.
    if (!opened_ || !code) return cancel();
    closing_ = true;
    pingTimer_.cancel();
    websocket::close_reason reason;
    if (!empty) reason = websocket::close_reason(*code);
    // A write in progress finishes first; close frames queue behind data.
    auto doClose = [self = shared(), reason] {
      // Without a control callback a read never pauses while it holds the stream's read side.
      // With one, a read that meets the peer's close frame already buffered first lets other work
      // run; a close started meanwhile takes the write side and waits for the read side, while the
      // read waits for the write side to answer the close, and neither ever completes. Pongs no
      // longer matter once our close is on its way (pings still waiting fail when the session ends).
      self->ws_->control_callback();
      self->ws_->async_close(reason, [self](const boost::system::error_code& ec) {
        if (self->ended_) return;
        if (!ec) return self->closed();
        // The close budget ran out; a read in progress may have been told first, and then the
        // close is merely aborted.
        if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return self->closeTimedOut();
        if (isDropped(ec)) return self->finish(WebSocketEvent{WebSocketEvent::Cancelled{}});
        self->fail(std::make_exception_ptr(boost::system::system_error(ec)));
      });
    };
    pendingClose_ = doClose;
    pump();
  }

  // The close handshake is complete: the peer's code and its reason (when it is UTF-8).
  void closed() {
    if (ended_) return;
    const auto& reason = ws_->reason();
    std::string text(reason.reason.data(), reason.reason.size());
    if (!platform::isValidUTF8(text)) text.clear();
    // A close without a code reads as 1000, as our own engine reads it.
    const auto code = reason.code == websocket::close_code::none ? std::uint16_t{1000} : static_cast<std::uint16_t>(reason.code);
    finish(WebSocketEvent{WebSocketEvent::Disconnected{text, code}});
  }

  void armCloseDeadline() {
    timer_.expires_after(secondsFrom(isUsableDelay(options_.closeTimeout) ? options_.closeTimeout
                                                                          : NativeEngine::kCloseTimeoutSeconds));
    timer_.async_wait([weak = weak()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->closeTimedOut();
    });
  }

  // Beast's close budget ran out. With the peer's close frame in, the close handshake is done
  // and only the end of the stream was late; without it, the peer never answered.
  void closeTimedOut() {
    if (ended_) return;
    if (ws_->reason().code != websocket::close_code::none) return closed();
    finish(WebSocketEvent{
        WebSocketEvent::Error{makeError(WSError(ErrorType::protocolError, "close handshake timed out", 1006))}});
  }

  void cancel() override { finish(WebSocketEvent{WebSocketEvent::Cancelled{}}); }

  void abort() override { finish(std::nullopt); }

private:
  struct Pending {
    Bytes data;
    FrameOpCode opcode;
    std::function<void(std::exception_ptr)> result;
  };

  std::shared_ptr<BeastSession> shared() { return std::static_pointer_cast<BeastSession>(shared_from_this()); }
  std::weak_ptr<BeastSession> weak() { return shared(); }

  void fail(std::exception_ptr error) { finish(WebSocketEvent{WebSocketEvent::Error{std::move(error)}}); }

  // A failure found while open (a missing pong): reported at once, then the connection is
  // closed with the error's code, and whatever ends that close is not reported again.
  void failOpen(WSError error) {
    if (ended_ || reported_) return;
    reported_ = true;
    const std::uint16_t code = error.code;
    announce({WebSocketEvent::Error{makeError(std::move(error))}});
    close(code);
  }

  // Keepalive pings while open; each may start a wait for a pong.
  void armPing() {
    if (!isUsableDelay(options_.pingInterval)) return;
    pingTimer_.expires_after(secondsFrom(options_.pingInterval));
    pingTimer_.async_wait([weak = weak()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->ended_ || self->closing_) return;
      const std::uint64_t pongs = self->pongs_;
      self->send({}, FrameOpCode::ping, nullptr, false);
      if (isUsableDelay(self->options_.pongTimeout)) {
        auto timer = std::make_shared<asio::steady_timer>(self->executor_, secondsFrom(self->options_.pongTimeout));
        timer->async_wait([weak, timer, pongs](const boost::system::error_code& ec) {
          auto self = weak.lock();
          if (ec || !self || self->ended_ || self->closing_ || self->pongs_ != pongs) return;
          self->failOpen(WSError(ErrorType::protocolError, "no pong within the ping timeout", 1011));
        });
      }
      self->armPing();
    });
  }

  // The connection is over: its one terminal event (unless a failure was reported already),
  // the socket closed, what is queued refused, and the engine free to start again.
  void finish(std::optional<WebSocketEvent> event) {
    if (ended_) return;
    ended_ = true;
    pendingClose_ = nullptr;  // it holds this session
    timer_.cancel();
    pingTimer_.cancel();
    if (job_) job_->cancel();
    boost::system::error_code ignored;
    socket().close(ignored);
    auto writes = std::move(writes_);
    writes_.clear();
    const auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    for (auto& w : writes) {
      release(w.data.size());
      if (w.result) w.result(aborted);
    }
    auto pings = std::move(pings_);
    pings_.clear();
    for (auto& p : pings) {
      if (p) p(aborted);
    }
    notifyEnded();
    if (event && !reported_) {
      reported_ = true;
      announce(std::move(*event));
    }
  }

  Executor executor_;
  std::shared_ptr<asio::ssl::context> tlsContext_;
  const SessionOptions options_;
  asio::steady_timer timer_;
  asio::steady_timer pingTimer_;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<Stream> ws_;
  std::shared_ptr<OpenJob> job_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::deque<Pending> writes_;
  std::deque<std::function<void(std::exception_ptr)>> pings_;
  std::function<void()> pendingClose_;
  std::uint64_t pongs_ = 0;
  bool writing_ = false;
  bool opened_ = false;
  bool closing_ = false;
  bool ended_ = false;
  bool reported_ = false;  // the connection's terminal event (or a failure) has been announced
};

}  // namespace
}  // namespace detail

std::shared_ptr<NativeEngine> NativeEngine::create(StreamSettings settings, std::shared_ptr<CertificatePinning> certPinner) {
  return std::make_shared<NativeEngine>(std::move(settings), std::move(certPinner));
}

NativeEngine::NativeEngine(StreamSettings settings, std::shared_ptr<CertificatePinning> certPinner)
    : settings_(std::move(settings)), certPinner_(std::move(certPinner)) {}

NativeEngine::~NativeEngine() {
  if (!task_) return;
  boost::asio::post(queue_.executor(), [task = task_] { task->abort(); });
}

void NativeEngine::registerDelegate(std::weak_ptr<EngineDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

void NativeEngine::announce(WebSocketEvent event) {
  std::shared_ptr<EngineDelegate> target;
  {
    std::lock_guard lock(delegateMutex_);
    target = delegate_.lock();
  }
  if (!target) return;
  try {
    target->didReceive(std::move(event));
  } catch (...) {
  }
}

void NativeEngine::ended(const detail::NativeSession* session) {
  if (task_.get() != session) return;
  task_.reset();
  busy_ = false;
}

void NativeEngine::start(platform::URLRequest request) {
  boost::asio::post(queue_.executor(), [weak = weak_from_this(), request = std::move(request)]() mutable {
    auto self = weak.lock();
    if (!self || self->task_) return;
    const auto parts = request.url ? getParts(*request.url) : std::nullopt;
    if (!parts) {
      self->announce({WebSocketEvent::Error{std::make_exception_ptr(FoundationSecurityError())}});
      return;
    }
    try {
      detail::SessionOptions options{self->settings_,           self->certPinner_,         self->maxMessageSize_.load(),
                                     self->closeTimeout_.load(), self->pingInterval_.load(), self->pongTimeout_.load()};
      if (parts->isTLS) {
        using Stream = websocket::stream<detail::asio::ssl::stream<tcp::socket>>;
        self->task_ = std::make_shared<detail::BeastSession<Stream>>(
            self, self->queue_.executor(), detail::makeClientTLSContext(self->settings_.tls), std::move(options));
      } else {
        using Stream = websocket::stream<tcp::socket>;
        self->task_ = std::make_shared<detail::BeastSession<Stream>>(self, self->queue_.executor(), nullptr,
                                                                     std::move(options));
      }
      self->busy_ = true;
      auto task = self->task_;
      task->open(std::move(request), *parts);
    } catch (...) {
      self->task_.reset();
      self->busy_ = false;
      self->announce({WebSocketEvent::Error{std::current_exception()}});
    }
  });
}

void NativeEngine::stop(std::uint16_t closeCode) {
  boost::asio::post(queue_.executor(), [weak = weak_from_this(), closeCode] {
    auto self = weak.lock();
    if (!self) return;
    if (auto task = self->task_) task->close(closeCode);
  });
}

void NativeEngine::forceStop() {
  boost::asio::post(queue_.executor(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (auto task = self->task_) task->cancel();
  });
}

void NativeEngine::submit(Bytes data, FrameOpCode opcode, std::function<void(std::exception_ptr)> result,
                          bool reportRefusal) {
  auto refuse = [&](WSError error) {
    if (reportRefusal && result) result(std::make_exception_ptr(std::move(error)));
  };
  switch (opcode) {
    case FrameOpCode::textFrame:
      if (!platform::isValidUTF8(data)) return refuse(WSError(ErrorType::protocolError, "not valid UTF-8 data", 1007));
      break;
    case FrameOpCode::binaryFrame: break;
    case FrameOpCode::ping:
    case FrameOpCode::pong:
      if (data.size() > 125) {
        return refuse(WSError(ErrorType::protocolError, "control frame payload longer than 125 bytes", 1002));
      }
      break;
    case FrameOpCode::connectionClose: {
      const std::uint16_t code =
          data.size() >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : std::uint16_t{1000};
      return stop(code);
    }
    default: return refuse(WSError(ErrorType::protocolError, "opcode cannot be written", 1002));
  }
  buffered_ += data.size();
  boost::asio::post(queue_.executor(), [weak = weak_from_this(), data = std::move(data), opcode,
                                        result = std::move(result), reportRefusal]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (!self->task_) {
      self->buffered_ -= data.size();
      if (reportRefusal && result) {
        result(std::make_exception_ptr(WSError(ErrorType::protocolError, "not connected", 0)));
      }
      return;
    }
    auto task = self->task_;
    task->send(std::move(data), opcode, std::move(result), reportRefusal);
  });
}

}  // namespace velmora
