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

// One connection of the native engine. Lives on the engine's strand; pending operations hold it.
class NativeSession : public std::enable_shared_from_this<NativeSession> {
public:
  virtual ~NativeSession() = default;
  virtual void open(platform::URLRequest request, URLParts parts) = 0;
  virtual void close(std::uint16_t code) = 0;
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

// The platform's close codes keep their number; anything else closes as 1000.
std::uint16_t platformCloseCode(std::uint16_t code) {
  if ((code >= 1000 && code <= 1003) || (code >= 1005 && code <= 1011) || code == 1015) return code;
  return 1000;
}

template <class Stream>
class BeastSession final : public NativeSession {
public:
  BeastSession(std::weak_ptr<NativeEngine> engine, Executor executor, std::shared_ptr<asio::ssl::context> tls,
               StreamSettings settings, std::uint64_t maxMessageSize)
      : NativeSession(std::move(engine)),
        executor_(executor),
        tlsContext_(std::move(tls)),
        settings_(std::move(settings)),
        maxMessageSize_(maxMessageSize),
        timer_(executor) {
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
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared()](const boost::system::error_code& ec) {
      if (ec || self->opened_ || self->ended_) return;
      self->fail(std::make_exception_ptr(boost::system::system_error(asio::error::timed_out)));
    });

    std::optional<TLSLayer> tls;
    if constexpr (!std::is_same_v<Stream, websocket::stream<tcp::socket>>) {
      tls = TLSLayer{ws_->next_layer().native_handle(), [self = shared()](auto done) {
                       self->ws_->next_layer().async_handshake(asio::ssl::stream_base::client, std::move(done));
                     }};
    }
    const std::string host = bareHost(parts.host);
    OpenRequest openRequest{host, static_cast<std::uint16_t>(parts.port), settings_, nullptr, shared()};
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
    const std::string hostHeader = defaultPort && !url.port() ? parts.host : parts.host + ":" + std::to_string(parts.port);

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
    timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        deadline_ - std::chrono::steady_clock::now());
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_->set_option(timeouts);
    ws_->read_message_max(maxMessageSize_);
    ws_->auto_fragment(false);
    ws_->control_callback([weak = weak()](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (!self || kind != websocket::frame_type::pong || self->pings_.empty()) return;
      auto done = std::move(self->pings_.front());
      self->pings_.pop_front();
      if (done) done(nullptr);
    });
    ws_->async_handshake(response_, hostHeader, target, [self = shared()](const boost::system::error_code& ec) {
      if (self->ended_) return;
      if (ec) return self->fail(std::make_exception_ptr(boost::system::system_error(ec)));
      self->opened_ = true;
      self->timer_.cancel();
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(NativeEngine::kCloseTimeoutSeconds));
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      self->ws_->set_option(timeouts);
      std::string protocol;
      if (auto it = self->response_.find(boost::beast::http::field::sec_websocket_protocol); it != self->response_.end()) {
        protocol = std::string(it->value());
      }
      self->announce({WebSocketEvent::Connected{HTTPHeaders{{"Sec-WebSocket-Protocol", protocol}}}});
      self->read();
      self->pump();
    });
  }

  void read() {
    ws_->async_read(buffer_, [self = shared()](const boost::system::error_code& ec, std::size_t) {
      if (self->ended_) return;
      if (ec == websocket::error::closed) return self->closed();
      // A close of ours in progress reports the end itself.
      if (ec && self->closing_) return;
      if (ec) return self->fail(std::make_exception_ptr(boost::system::system_error(ec)));
      const auto data = self->buffer_.cdata();
      const auto* begin = static_cast<const std::uint8_t*>(data.data());
      if (self->ws_->got_text()) {
        self->announce({WebSocketEvent::Text{std::string(begin, begin + data.size())}});
      } else {
        self->announce({WebSocketEvent::Binary{Bytes(begin, begin + data.size())}});
      }
      self->buffer_.consume(self->buffer_.size());
      if (!self->ended_) self->read();
    });
  }

  void send(Bytes data, FrameOpCode opcode, std::function<void(std::exception_ptr)> result,
            bool reportRefusal) override {
    if (closing_ || ended_) {
      // Nothing follows a close frame.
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
    const std::uint16_t code = platformCloseCode(requested);
    if (!opened_ || code == 1006 || code == 1015) return abort();
    closing_ = true;
    websocket::close_reason reason;
    if (code != 1005) reason = websocket::close_reason(code);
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
        if (ec) return self->abort();
        self->closed();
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
    end();
    announce({WebSocketEvent::Disconnected{text, static_cast<std::uint16_t>(reason.code)}});
  }

  void abort() override {
    if (ended_) return;
    end();
    boost::system::error_code ignored;
    socket().close(ignored);
  }

private:
  struct Pending {
    Bytes data;
    FrameOpCode opcode;
    std::function<void(std::exception_ptr)> result;
  };

  std::shared_ptr<BeastSession> shared() { return std::static_pointer_cast<BeastSession>(shared_from_this()); }
  std::weak_ptr<BeastSession> weak() { return shared(); }

  void fail(std::exception_ptr error) {
    if (ended_) return;
    abort();
    announce({WebSocketEvent::Error{std::move(error)}});
  }

  // The connection is over: refuse what is queued and let the engine start again.
  void end() {
    ended_ = true;
    pendingClose_ = nullptr;  // it holds this session
    timer_.cancel();
    if (job_) job_->cancel();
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
  }

  Executor executor_;
  std::shared_ptr<asio::ssl::context> tlsContext_;
  StreamSettings settings_;
  std::uint64_t maxMessageSize_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<Stream> ws_;
  std::shared_ptr<OpenJob> job_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::deque<Pending> writes_;
  std::deque<std::function<void(std::exception_ptr)>> pings_;
  std::function<void()> pendingClose_;
  bool writing_ = false;
  bool opened_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

}  // namespace
}  // namespace detail

std::shared_ptr<NativeEngine> NativeEngine::create(StreamSettings settings) {
  return std::make_shared<NativeEngine>(std::move(settings));
}

NativeEngine::NativeEngine(StreamSettings settings) : settings_(std::move(settings)) {}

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
      if (parts->isTLS) {
        using Stream = websocket::stream<detail::asio::ssl::stream<tcp::socket>>;
        self->task_ = std::make_shared<detail::BeastSession<Stream>>(
            self, self->queue_.executor(), detail::makeClientTLSContext(self->settings_.tls), self->settings_,
            self->maxMessageSize_.load());
      } else {
        using Stream = websocket::stream<tcp::socket>;
        self->task_ = std::make_shared<detail::BeastSession<Stream>>(self, self->queue_.executor(), nullptr,
                                                                     self->settings_, self->maxMessageSize_.load());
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
    if (auto task = self->task_) task->abort();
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
