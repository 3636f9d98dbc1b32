#pragma once

// A hand-driven client of our server (plain POSIX socket with receive timeouts) and a recorder of
// server events, for the server tests.

#include <velmora/websocket/foundation_security.hpp>
#include <velmora/websocket/server.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing_server {

using namespace std::chrono_literals;

inline const std::string kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

inline std::string upgradeRequest(const std::string& extra = "", const std::string& target = "/") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
         kSampleKey + "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
}

// A client frame: masked with a fixed key unless `masked` is false. `first` is the whole first
// byte (FIN, RSV, opcode); `lengthForm` forces the 16- or 64-bit length form.
inline std::string clientFrame(std::uint8_t first, const std::string& payload, bool masked = true,
                               int lengthForm = 0) {
  std::string out(1, static_cast<char>(first));
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n < 126 && lengthForm == 0) {
    out += static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF && lengthForm != 64) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  if (!masked) return out + payload;
  static const char key[4] = {0x37, static_cast<char>(0xFA), 0x21, 0x3D};
  out.append(key, 4);
  std::string body = payload;
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  return out + body;
}

inline std::string closeBody(std::uint16_t code, const std::string& reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

struct ServerFrame {
  bool fin = false;
  int rsv = 0;
  int opcode = -1;  // -1: nothing came (the connection ended or the wait ran out)
  bool masked = false;
  std::string payload;
  std::uint16_t closeCode() const {
    return payload.size() >= 2 ? static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                                             static_cast<std::uint8_t>(payload[1]))
                               : 0;
  }
};

// One TCP connection to 127.0.0.1:port with blocking calls that give up after `timeout`.
class RawClient {
public:
  // `receiveBuffer` (bytes, when set) shrinks the socket's receive buffer, so that a client that
  // does not read stops the server's writes soon.
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds timeout = 10s, int receiveBuffer = 0)
      : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Sends every byte in its own segment (or chunks of `size`), so the server sees it cut up.
  bool sendChopped(const std::string& bytes, std::size_t size = 1) {
    for (std::size_t at = 0; at < bytes.size(); at += size) {
      if (!send(bytes.substr(at, size))) return false;
    }
    return true;
  }

  // Up to `n` bytes; fewer when the connection ended or nothing came within the timeout.
  std::string read(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      if (!buffer_.empty()) {
        const std::size_t take = std::min(n - out.size(), buffer_.size());
        out += buffer_.substr(0, take);
        buffer_.erase(0, take);
        continue;
      }
      if (!fill()) break;
    }
    return out;
  }

  // The response header, up to its blank line; empty when none came.
  std::string readResponse() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      const std::string c = read(1);
      if (c.empty()) return out;
      out += c;
    }
    return out;
  }

  bool handshake(const std::string& extra = "", const std::string& target = "/") {
    if (!send(upgradeRequest(extra, target))) return false;
    response_ = readResponse();
    return response_.rfind("HTTP/1.1 101 ", 0) == 0;
  }
  const std::string& response() const { return response_; }

  ServerFrame readFrame() {
    ServerFrame frame;
    const std::string head = read(2);
    if (head.size() != 2) return frame;
    const auto b0 = static_cast<std::uint8_t>(head[0]);
    const auto b1 = static_cast<std::uint8_t>(head[1]);
    frame.fin = b0 & 0x80;
    frame.rsv = (b0 >> 4) & 7;
    frame.masked = b1 & 0x80;
    std::uint64_t length = b1 & 0x7F;
    if (length >= 126) {
      const std::string ext = read(length == 126 ? 2 : 8);
      length = 0;
      for (char c : ext) length = length << 8 | static_cast<std::uint8_t>(c);
    }
    if (frame.masked) read(4);
    frame.payload = read(static_cast<std::size_t>(length));
    if (frame.payload.size() != length) return frame;
    frame.opcode = b0 & 0x0F;
    return frame;
  }

  // True when the server ended the connection (EOF or reset) within the timeout; bytes that
  // still arrive before it are dropped. Then our side ends too, as a client's would.
  bool waitClosed() {
    buffer_.clear();
    char chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::shutdown(fd_, SHUT_WR);
        return true;
      }
    }
    return false;
  }

  // Whether anything arrives within `wait` (without consuming it beyond the internal buffer).
  bool quietFor(std::chrono::milliseconds wait) {
    if (!buffer_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  std::string response_;
};

// Every event the server reports, in order, with a way to wait for them.
class EventLog {
public:
  void add(const ServerEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  bool waitFor(const std::function<bool(const std::vector<ServerEvent>&)>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }
  template <class T>
  static std::size_t count(const std::vector<ServerEvent>& events) {
    std::size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<T>(e.value);
    return n;
  }
  template <class T>
  bool waitCount(std::size_t n, std::chrono::milliseconds limit = 10s) {
    return waitFor([n](const auto& events) { return count<T>(events) >= n; }, limit);
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& e : events_) {
      if (auto* x = std::get_if<T>(&e.value)) out.push_back(*x);
    }
    return out;
  }
  std::vector<ServerEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ServerEvent> events_;
};

// A started server on 127.0.0.1 that echoes text and binary and records every event.
struct EchoRig {
  explicit EchoRig(ServerOptions options = {}, bool echo = true) {
    server = WebSocketServer::create(std::move(options));
    server->setOnEvent([log = log, echo](const ServerEvent& event) {
      log->add(event);
      if (!echo) return;
      if (const auto* text = std::get_if<ServerEvent::Text>(&event.value)) {
        text->connection->write(Bytes(text->text.begin(), text->text.end()), FrameOpCode::textFrame);
      } else if (const auto* binary = std::get_if<ServerEvent::Binary>(&event.value)) {
        binary->connection->write(binary->data, FrameOpCode::binaryFrame);
      }
    });
    const auto error = server->start("127.0.0.1", 0);
    EXPECT_FALSE(error) << (error ? error->message : "");
    port = server->localPort();
  }
  ~EchoRig() {
    if (server) server->stop();
  }
  // Waits until the server holds `n` connections.
  bool waitConnections(std::size_t n, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (server->connectionCount() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return server->connectionCount() == n;
  }

  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<WebSocketServer> server;
  std::uint16_t port = 0;
};

}  // namespace velmora::testing_server
