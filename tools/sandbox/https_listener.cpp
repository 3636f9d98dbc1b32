#include "https_listener.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

namespace velmora::sandbox {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

// The listening socket's backlog: a burst of clients (twenty checkouts at once) must not see
// refused connections while the loop catches up.
constexpr int kBacklog = 512;
// Connections taken from the backlog per turn of the loop, so that a flood of new ones cannot
// starve the connections already open.
constexpr int kAcceptsPerTurn = 64;
// With no descriptor to spare and none to free, accepting pauses this long.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::size_t kReadChunk = 16 * 1024;
// Buffers larger than this are given back once the request or answer that needed them is done.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// A connection that has waited this long for its next request gives its TLS buffers back (some
// 35 KiB); busy ones keep them, since taking them back and again on every record costs more than
// the rest of the request's work.
constexpr std::chrono::milliseconds kTrimAfter{1'000};

constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kWakeId = 1;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Clients go by the code.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return status < 400 ? "OK" : "Error";
  }
}

// The framing headers are the sandbox's own: a handler's length or connection header would
// contradict what is actually sent.
bool isFramingHeader(std::string_view name) {
  return equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding") ||
         equalsIgnoringCase(name, "Connection") || equalsIgnoringCase(name, "Keep-Alive");
}

std::string serialize(const Response& response, bool headOnly, bool close, bool keepAliveHeader, bool cutShort) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
  bool typed = false;
  for (const auto& [name, value] : response.headers) {
    if (isFramingHeader(name)) continue;
    typed = typed || equalsIgnoringCase(name, "Content-Type");
    out += name + ": " + value + "\r\n";
  }
  const bool bodyAllowed = response.status != 204 && response.status != 304;
  if (bodyAllowed) {
    if (!typed && (!response.body.empty() || cutShort)) out += "Content-Type: application/json\r\n";
    // Cut short, at least one byte is missing even when the body is empty.
    out += "Content-Length: " + std::to_string(response.body.size() + (cutShort ? 1 : 0)) + "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (keepAliveHeader) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (bodyAllowed && !headOnly) {
    out.append(response.body, 0, cutShort ? response.body.size() / 2 : response.body.size());
  }
  return out;
}

enum class Phase {
  handshake,  // TLS handshake under way
  reading,    // waiting for (the rest of) a request
  handling,   // dispatched; no reading until it is answered
  delaying,   // answered, held back until the deadline
  writing,    // the answer is going out
  lingering,  // answered and closing: what the client still sends is drained
};

enum class AfterWrite { nextRequest, closeGracefully, abort };

struct Connection {
  std::uint64_t id = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  Phase phase = Phase::handshake;
  Clock::time_point opened;
  Clock::time_point since;  // when the current wait began; the oldest is evicted first
  Clock::time_point deadline = kNever;
  Clock::time_point trimAt = kNever;
  std::uint32_t registered = 0;  // events the epoll set holds for it
  std::uint32_t readWants = EPOLLIN;   // what the last SSL read or handshake step waits for
  std::uint32_t writeWants = EPOLLOUT;  // what the last SSL write waits for
  bool readPaused = false;  // holds as much input as it may: reading waits until it is consumed
  bool peerClosed = false;
  bool sslBroken = false;  // no close_notify may be sent after a fatal TLS error
  bool dead = false;

  std::string in;
  std::size_t scanned = 0;  // bytes of `in` already searched for the end of a head
  std::optional<RequestHead> head;
  std::size_t headBytes = 0;
  std::size_t reserved = 0;  // of the bytes for bodies, held from the head until the answer
  bool keepAlive = true;
  bool http10 = false;
  bool headOnly = false;

  std::string out;
  std::size_t written = 0;
  AfterWrite afterWrite = AfterWrite::nextRequest;
  std::optional<Reply> delayed;
  std::size_t drained = 0;
};

}  // namespace

class HttpsListener::Loop {
 public:
  Loop(SSL_CTX* context, std::uint16_t port, Limits limits, Dispatch dispatch)
      : context_(context), limits_(limits), dispatch_(std::move(dispatch)) {
    if (context_ == nullptr) throw std::runtime_error("sandbox: no TLS context");
    try {
      listen(port);
    } catch (...) {
      for (const int fd : {wakeFd_, epollFd_, listenFd_}) {
        if (fd >= 0) ::close(fd);
      }
      throw;
    }
  }

  void listen(std::uint16_t port) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) fail("cannot create a socket");
    // Only SO_REUSEADDR: SO_REUSEPORT would let a second sandbox share a busy port and take half
    // of its connections.
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, kBacklog) != 0) {
      fail("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd_ < 0 || wakeFd_ < 0) fail("cannot create the event loop");
    watch(listenFd_, kListenerId, EPOLLIN);
    watch(wakeFd_, kWakeId, EPOLLIN);
  }

  ~Loop() {
    stop();
    for (const int fd : {wakeFd_, epollFd_, listenFd_}) {
      if (fd >= 0) ::close(fd);
    }
    SSL_CTX_free(context_);
  }

  std::uint16_t port() const { return port_; }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    {
      std::lock_guard lock(deliveryMutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    // Closed now, not when the listener goes: the kernel would otherwise go on queueing
    // connections that nobody will ever answer.
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    for (auto& [id, connection] : connections_) close(*connection);
    connections_.clear();
  }

  // Any thread.
  void deliver(std::uint64_t id, Reply reply) {
    {
      std::lock_guard lock(deliveryMutex_);
      if (stopping_) return;
      deliveries_.emplace_back(id, std::move(reply));
    }
    wake();
  }

  std::size_t handshakes() const { return handshakes_.load(); }
  std::size_t openConnections() const { return open_.load(); }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    throw std::runtime_error("sandbox: " + what + ": " + std::strerror(errno));
  }

  void watch(int fd, std::uint64_t id, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(wakeFd_, &one, sizeof one);
  }

  void run() {
    std::array<epoll_event, 256> events{};
    for (;;) {
      {
        std::lock_guard lock(deliveryMutex_);
        if (stopping_) return;
      }
      const int count = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), waitMilliseconds());
      now_ = Clock::now();
      for (int i = 0; i < count; ++i) {
        const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
        const std::uint32_t happened = events[static_cast<std::size_t>(i)].events;
        if (id == kListenerId) {
          acceptConnections();
        } else if (id == kWakeId) {
          takeDeliveries();
        } else if (const auto found = connections_.find(id); found != connections_.end() && !found->second->dead) {
          onEvent(*found->second, happened);
        }
      }
      if (now_ >= nextCheck_) checkDeadlines();
      reap();
    }
  }

  int waitMilliseconds() const {
    if (nextCheck_ == kNever) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextCheck_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
  }

  void setDeadline(Connection& connection, Clock::time_point deadline) {
    connection.deadline = deadline;
    nextCheck_ = std::min(nextCheck_, deadline);
  }

  void trimLater(Connection& connection) {
    connection.trimAt = now_ + kTrimAfter;
    nextCheck_ = std::min(nextCheck_, connection.trimAt);
  }

  // ---- accepting

  void acceptConnections() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: the longest waiter makes room, or accepting pauses for a moment
          // instead of spinning on a backlog it cannot take.
          if (!evictOne()) pauseAccepting();
        }
        return;
      }
      if (open_.load() >= limits_.maxConnections && !evictOne()) {
        ::close(fd);
        continue;
      }
      open(fd);
    }
  }

  void open(int fd) {
    SSL* ssl = SSL_new(context_);
    if (ssl == nullptr) {
      ::close(fd);
      return;
    }
    // Answers leave as soon as they are written instead of waiting for the client's
    // acknowledgement of the previous segment.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL_set_fd(ssl, fd);
    SSL_set_accept_state(ssl);
    auto connection = std::make_unique<Connection>();
    connection->id = nextId_++;
    connection->fd = fd;
    connection->ssl = ssl;
    connection->opened = connection->since = now_;
    setDeadline(*connection, now_ + std::min(limits_.handshakeTimeout, limits_.requestTimeout));
    watch(fd, connection->id, EPOLLIN);
    connection->registered = EPOLLIN;
    ++open_;
    connections_.emplace(connection->id, std::move(connection));
  }

  // Closes the connection that has waited longest for its client (handshake, request or
  // lingering close); those being answered are kept. False when there is none.
  bool evictOne() {
    Connection* oldest = nullptr;
    for (auto& [id, connection] : connections_) {
      const Phase phase = connection->phase;
      if (connection->dead || (phase != Phase::handshake && phase != Phase::reading && phase != Phase::lingering)) {
        continue;
      }
      if (oldest == nullptr || connection->since < oldest->since) oldest = connection.get();
    }
    if (oldest == nullptr) return false;
    close(*oldest);
    return true;
  }

  void pauseAccepting() {
    epoll_event event{};
    event.data.u64 = kListenerId;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &event);
    acceptResumesAt_ = now_ + kAcceptPause;
    nextCheck_ = std::min(nextCheck_, acceptResumesAt_);
  }

  // ---- one connection

  void onEvent(Connection& connection, std::uint32_t happened) {
    // A reset while the request is being handled: nothing will be read or written again, and the
    // socket would report the error on every turn.
    if ((happened & (EPOLLERR | EPOLLHUP)) != 0 &&
        (connection.phase == Phase::handling || connection.phase == Phase::delaying)) {
      close(connection);
      return;
    }
    switch (connection.phase) {
      case Phase::handshake: handshake(connection); break;
      case Phase::reading:
        if (!connection.out.empty()) flush(connection);
        if (!connection.dead) readRequest(connection);
        break;
      case Phase::writing: writeAnswer(connection); break;
      case Phase::lingering: drain(connection); break;
      case Phase::handling:
      case Phase::delaying: break;
    }
    if (!connection.dead) rearm(connection);
  }

  void rearm(Connection& connection) {
    std::uint32_t wanted = 0;
    switch (connection.phase) {
      case Phase::handshake: wanted = connection.readWants; break;
      case Phase::reading:
        wanted = (connection.readPaused ? 0 : connection.readWants) | (connection.out.empty() ? 0 : connection.writeWants);
        break;
      case Phase::writing: wanted = connection.writeWants; break;
      case Phase::lingering: wanted = EPOLLIN; break;
      case Phase::handling:
      case Phase::delaying: wanted = 0; break;
    }
    if (wanted == connection.registered) return;
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = connection.id;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, connection.fd, &event);
    connection.registered = wanted;
  }

  // What the SSL call that failed waits for, or 0 when the connection is finished.
  std::uint32_t waitsFor(Connection& connection, int result) {
    switch (SSL_get_error(connection.ssl, result)) {
      case SSL_ERROR_WANT_READ: return EPOLLIN;
      case SSL_ERROR_WANT_WRITE: return EPOLLOUT;
      case SSL_ERROR_ZERO_RETURN: return 0;
      default:
        connection.sslBroken = true;
        return 0;
    }
  }

  void handshake(Connection& connection) {
    ERR_clear_error();
    const int result = SSL_accept(connection.ssl);
    if (result == 1) {
      ++handshakes_;
      connection.phase = Phase::reading;
      // The whole first request is due within the request time of connecting.
      setDeadline(connection, connection.opened + limits_.requestTimeout);
      trimLater(connection);
      readRequest(connection);
      return;
    }
    const std::uint32_t wants = waitsFor(connection, result);
    if (wants == 0) return close(connection);
    connection.readWants = wants;
  }

  // How much input may be held: the current request, and the head of one more sent behind it.
  static std::size_t inputLimit(const Connection& connection) {
    return (connection.head ? connection.headBytes + connection.head->contentLength : 0) + kMaxHeadBytes + 1;
  }

  void readRequest(Connection& connection) {
    for (;;) {
      readAvailable(connection);
      takeRequest(connection);
      // Reading stopped at the limit before the head was known; with the head parsed there may
      // be room for the body now.
      if (connection.dead || connection.phase != Phase::reading || !connection.readPaused ||
          connection.in.size() >= inputLimit(connection)) {
        return;
      }
    }
  }

  // Reads what has arrived, up to the input limit.
  void readAvailable(Connection& connection) {
    char buffer[kReadChunk];
    connection.readPaused = false;
    while (!connection.peerClosed) {
      const std::size_t limit = inputLimit(connection);
      if (connection.in.size() >= limit) {
        connection.readPaused = true;
        return;
      }
      std::size_t got = 0;
      ERR_clear_error();
      const int result =
          SSL_read_ex(connection.ssl, buffer, std::min(sizeof buffer, limit - connection.in.size()), &got);
      if (result == 1) {
        connection.in.append(buffer, got);
        continue;
      }
      const std::uint32_t wants = waitsFor(connection, result);
      if (wants == 0) {
        connection.peerClosed = true;
      } else {
        connection.readWants = wants;
      }
      return;
    }
  }

  void takeRequest(Connection& connection) {
    if (!connection.head) {
      const std::size_t from = connection.scanned >= 3 ? connection.scanned - 3 : 0;
      const auto end = connection.in.find("\r\n\r\n", from);
      if (end == std::string::npos) {
        connection.scanned = connection.in.size();
        if (connection.in.size() > kMaxHeadBytes) {
          return refuse(connection, {431, "request head larger than " + std::to_string(kMaxHeadBytes) + " bytes"});
        }
        if (connection.peerClosed) close(connection);
        return;
      }
      connection.headBytes = end + 4;
      auto parsed = parseRequestHead(std::string_view(connection.in).substr(0, connection.headBytes), limits_.maxBodyBytes);
      if (auto* refusal = std::get_if<HeadRefusal>(&parsed)) return refuse(connection, *refusal);
      const std::size_t length = std::get<RequestHead>(parsed).contentLength;
      if (length > limits_.maxBufferedBodyBytes - std::min(bufferedBodies_, limits_.maxBufferedBodyBytes)) {
        return refuse(connection, {503, "too many request bodies arriving at once; try again shortly"});
      }
      connection.reserved = length;
      bufferedBodies_ += length;
      connection.head = std::move(std::get<RequestHead>(parsed));
      if (connection.head->expectsContinue && connection.head->contentLength > 0 &&
          connection.in.size() == connection.headBytes) {
        connection.out += "HTTP/1.1 100 Continue\r\n\r\n";
        flush(connection);
        if (connection.dead) return;
      }
    }
    const std::size_t whole = connection.headBytes + connection.head->contentLength;
    if (connection.in.size() < whole) {
      if (connection.peerClosed) close(connection);
      return;
    }
    IncomingRequest request{std::move(*connection.head), connection.in.substr(connection.headBytes, whole - connection.headBytes)};
    connection.in.erase(0, whole);
    // A connection kept open after a large body or answer must not go on holding its memory.
    if (connection.in.capacity() > kKeptBufferBytes) connection.in.shrink_to_fit();
    connection.head.reset();
    connection.headBytes = 0;
    connection.scanned = 0;
    connection.keepAlive = request.head.keepAlive;
    connection.http10 = request.head.http10;
    connection.headOnly = request.head.method == "HEAD";
    connection.phase = Phase::handling;
    connection.deadline = kNever;
    const std::uint64_t id = connection.id;
    dispatch_(std::move(request), [this, id](Reply reply) { deliver(id, std::move(reply)); });
  }

  // Answered here, before any handler sees the request; the connection then closes, since where
  // the refused request ends cannot be trusted.
  void refuse(Connection& connection, const HeadRefusal& refusal) {
    Response response;
    response.setJson({{"error", refusal.reason}}, refusal.status);
    if (refusal.status == 503) response.setHeader("Retry-After", "1");
    release(connection);
    connection.in.clear();
    connection.head.reset();
    connection.out += serialize(response, false, true, false, false);
    connection.afterWrite = AfterWrite::closeGracefully;
    connection.phase = Phase::writing;
    connection.since = now_;
    setDeadline(connection, now_ + lingerTime);
    writeAnswer(connection);
  }

  void takeDeliveries() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto ignored = ::read(wakeFd_, &count, sizeof count);
    std::deque<std::pair<std::uint64_t, Reply>> taken;
    {
      std::lock_guard lock(deliveryMutex_);
      taken.swap(deliveries_);
    }
    for (auto& [id, reply] : taken) {
      const auto found = connections_.find(id);
      if (found == connections_.end()) continue;  // closed meanwhile: the answer has no one to go to
      Connection& connection = *found->second;
      if (connection.dead || connection.phase != Phase::handling) continue;
      if (reply.delay.count() > 0) {
        connection.phase = Phase::delaying;
        setDeadline(connection, now_ + reply.delay);
        connection.delayed = std::move(reply);
      } else {
        answer(connection, std::move(reply));
      }
      if (!connection.dead) rearm(connection);
    }
  }

  void release(Connection& connection) {
    bufferedBodies_ -= connection.reserved;
    connection.reserved = 0;
  }

  void answer(Connection& connection, Reply reply) {
    // The handler is done with the body.
    release(connection);
    if (reply.response.closeWithoutAnswer) return close(connection);
    const bool closing = !connection.keepAlive || reply.cutShort;
    connection.out += serialize(reply.response, connection.headOnly, closing, connection.http10 && !closing, reply.cutShort);
    connection.afterWrite = reply.cutShort ? AfterWrite::abort
                            : closing      ? AfterWrite::closeGracefully
                                           : AfterWrite::nextRequest;
    connection.phase = Phase::writing;
    connection.since = now_;
    setDeadline(connection, now_ + limits_.requestTimeout);
    writeAnswer(connection);
  }

  // Writes what is pending; the connection is closed when the client is gone.
  void flush(Connection& connection) {
    while (connection.written < connection.out.size()) {
      std::size_t sent = 0;
      ERR_clear_error();
      const int result = SSL_write_ex(connection.ssl, connection.out.data() + connection.written,
                                      connection.out.size() - connection.written, &sent);
      if (result == 1) {
        connection.written += sent;
        continue;
      }
      const std::uint32_t wants = waitsFor(connection, result);
      if (wants == 0) return close(connection);
      connection.writeWants = wants;
      return;
    }
    connection.out.clear();
    if (connection.out.capacity() > kKeptBufferBytes) connection.out.shrink_to_fit();
    connection.written = 0;
  }

  void writeAnswer(Connection& connection) {
    flush(connection);
    if (connection.dead || !connection.out.empty()) return;
    switch (connection.afterWrite) {
      case AfterWrite::nextRequest:
        connection.phase = Phase::reading;
        connection.since = now_;
        setDeadline(connection, now_ + limits_.requestTimeout);
        trimLater(connection);
        // A request sent behind this one may be waiting already, in the buffer or in TLS.
        readRequest(connection);
        return;
      case AfterWrite::closeGracefully:
        if (!connection.sslBroken) {
          ERR_clear_error();
          SSL_shutdown(connection.ssl);
        }
        ::shutdown(connection.fd, SHUT_WR);
        // Only the socket is read from now on.
        SSL_free_buffers(connection.ssl);
        connection.phase = Phase::lingering;
        connection.drained = 0;
        setDeadline(connection, std::min(connection.deadline, now_ + lingerTime));
        drain(connection);
        return;
      case AfterWrite::abort: close(connection); return;
    }
  }

  // Closing with unread input would reset the connection, and a client still sending its body
  // would lose the answer it has not read yet; so input is read and discarded until the client
  // closes, within bounds.
  void drain(Connection& connection) {
    char buffer[64 * 1024];
    for (int i = 0; i < 16; ++i) {
      const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        connection.drained += static_cast<std::size_t>(got);
        if (connection.drained > lingerBytes) return close(connection);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return close(connection);
    }
  }

  void close(Connection& connection) {
    if (connection.dead) return;
    connection.dead = true;
    release(connection);
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, connection.fd, nullptr);
    SSL_free(connection.ssl);
    connection.ssl = nullptr;
    ::close(connection.fd);
    connection.fd = -1;
    --open_;
    doomed_.push_back(connection.id);
  }

  void reap() {
    for (const auto id : doomed_) connections_.erase(id);
    doomed_.clear();
  }

  void checkDeadlines() {
    nextCheck_ = kNever;
    if (acceptResumesAt_ != kNever) {
      if (now_ >= acceptResumesAt_) {
        acceptResumesAt_ = kNever;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kListenerId;
        ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &event);
      } else {
        nextCheck_ = acceptResumesAt_;
      }
    }
    for (auto& [id, connection] : connections_) {
      if (connection->dead) continue;
      if (connection->trimAt <= now_) {
        // Refused (and kept) while a record is partly read or written.
        if (connection->phase == Phase::reading && connection->in.empty()) SSL_free_buffers(connection->ssl);
        connection->trimAt = kNever;
      }
      if (connection->deadline <= now_) {
        if (connection->phase == Phase::delaying) {
          Reply reply = std::move(*connection->delayed);
          connection->delayed.reset();
          connection->phase = Phase::handling;
          answer(*connection, std::move(reply));
          if (!connection->dead) rearm(*connection);
        } else {
          close(*connection);
        }
      }
      if (!connection->dead) nextCheck_ = std::min({nextCheck_, connection->deadline, connection->trimAt});
    }
  }

  SSL_CTX* const context_;
  const Limits limits_;
  const Dispatch dispatch_;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;

  // Owned by the loop's thread.
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::vector<std::uint64_t> doomed_;
  std::uint64_t nextId_ = 2;
  Clock::time_point now_ = Clock::now();
  Clock::time_point nextCheck_ = kNever;
  Clock::time_point acceptResumesAt_ = kNever;
  std::size_t bufferedBodies_ = 0;

  std::mutex deliveryMutex_;
  std::deque<std::pair<std::uint64_t, Reply>> deliveries_;
  bool stopping_ = false;

  std::atomic<std::size_t> handshakes_{0};
  std::atomic<std::size_t> open_{0};
};

HttpsListener::HttpsListener(SSL_CTX* context, std::uint16_t port, Limits limits, Dispatch dispatch) {
  try {
    loop_ = std::make_unique<Loop>(context, port, limits, std::move(dispatch));
  } catch (...) {
    // The loop owns the context only once it exists.
    if (!loop_) SSL_CTX_free(context);
    throw;
  }
}

HttpsListener::~HttpsListener() = default;

std::uint16_t HttpsListener::port() const { return loop_->port(); }

void HttpsListener::start() { loop_->start(); }

void HttpsListener::stop() { loop_->stop(); }

std::size_t HttpsListener::handshakes() const { return loop_->handshakes(); }

std::size_t HttpsListener::openConnections() const { return loop_->openConnections(); }

}  // namespace velmora::sandbox
