// Echo throughput of our WebSocket server against an asynchronous Boost.Beast echo server
// written here, both in this process, both on two I/O threads, driven in one run by the same
// load generator: raw sockets sending pre-masked binary frames and reading the echoes.
//
// Cases: a round trip at a time on one connection, and pipelined (several messages in flight)
// on 1 and on 16 connections; messages of 16 B, 1 KiB, 64 KiB and 1 MiB. Prints echoed
// messages per second of each server per case (the better of two runs), the ratio, and the
// geometric mean of the ratios.

#include <velmora/platform/serial_queue.hpp>
#include <velmora/websocket/server.hpp>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// --- The Beast echo server: the library's canonical asynchronous echo, one strand per
// connection, read a message, write it back, read the next.

class BeastSession : public std::enable_shared_from_this<BeastSession> {
public:
  explicit BeastSession(tcp::socket socket) : ws_(std::move(socket)) {}

  void run() {
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true));
    ws_.read_message_max(64 << 20);
    ws_.auto_fragment(false);  // one frame per message, as our server sends
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->ws_.text(self->ws_.got_text());
      self->ws_.async_write(self->buffer_.data(), [self](beast::error_code ec2, std::size_t n) {
        if (ec2) return;
        self->buffer_.consume(n);
        self->read();
      });
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

class BeastServer {
public:
  BeastServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BeastServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

private:
  void accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) std::make_shared<BeastSession>(std::move(socket))->run();
      accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// --- Our echo server, as velmora-ws echo-server runs it.

std::shared_ptr<velmora::WebSocketServer> ourServer() {
  velmora::ServerOptions options;
  options.maxMessageSize = 64 << 20;
  auto server = velmora::WebSocketServer::create(options);
  server->setOnEvent([](velmora::ServerEvent& event) {
    if (auto* binary = std::get_if<velmora::ServerEvent::Binary>(&event.value)) {
      binary->connection->write(std::move(binary->data), velmora::FrameOpCode::binaryFrame);
    } else if (const auto* text = std::get_if<velmora::ServerEvent::Text>(&event.value)) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->text.data());
      text->connection->send(std::span(bytes, text->text.size()), velmora::FrameOpCode::textFrame);
    }
  });
  if (server->start("127.0.0.1", 0)) throw std::runtime_error("our server did not start");
  return server;
}

// --- The load generator.

class Connection {
public:
  Connection(std::uint16_t port, std::size_t size) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    sendAll(request.data(), request.size());
    std::string response;
    char c;
    while (response.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &c, 1, 0) != 1) throw std::runtime_error("handshake");
      response += c;
    }
    if (response.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("refused");
    // One pre-masked binary frame, sent again and again.
    frame_.push_back(static_cast<char>(0x82));  // FIN, binary
    if (size < 126) {
      frame_.push_back(static_cast<char>(0x80 | size));
    } else if (size <= 0xFFFF) {
      frame_.push_back(static_cast<char>(0x80 | 126));
      frame_.push_back(static_cast<char>(size >> 8));
      frame_.push_back(static_cast<char>(size & 0xFF));
    } else {
      frame_.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) frame_.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xFF));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    frame_.insert(frame_.end(), key, key + 4);
    for (std::size_t i = 0; i < size; ++i) frame_.push_back(static_cast<char>(('a' + i % 26) ^ key[i % 4]));
    size_ = size;
    payload_.resize(std::max<std::size_t>(size, 1));
  }
  ~Connection() { ::close(fd_); }

  void sendMessage() { sendAll(frame_.data(), frame_.size()); }
  // `count` copies of the message in one call.
  void sendMessages(int count) {
    const std::size_t bytes = frame_.size() * static_cast<std::size_t>(count);
    while (frames_.size() < bytes) frames_.insert(frames_.end(), frame_.begin(), frame_.end());
    sendAll(frames_.data(), bytes);
  }

  // Reads one whole echoed message (of any number of frames) and checks its size.
  void readMessage() {
    std::size_t total = 0;
    bool fin = false;
    while (!fin) {
      std::uint8_t head[2];
      readAll(head, 2);
      fin = head[0] & 0x80;
      std::uint64_t length = head[1] & 0x7F;
      if (length >= 126) {
        std::uint8_t ext[8];
        const std::size_t n = length == 126 ? 2 : 8;
        readAll(ext, n);
        length = 0;
        for (std::size_t i = 0; i < n; ++i) length = length << 8 | ext[i];
      }
      if (total + length > payload_.size()) throw std::runtime_error("echo too long");
      readAll(payload_.data() + total, static_cast<std::size_t>(length));
      total += static_cast<std::size_t>(length);
    }
    if (total != size_) throw std::runtime_error("echo of another size");
  }

  void closeNow() {
    const char close[] = {static_cast<char>(0x88), static_cast<char>(0x80), 0, 0, 0, 0};
    sendAll(close, sizeof close);
  }

private:
  void sendAll(const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t sent = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("send");
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
  }
  // Reads through a buffer, so that a burst of small echoes costs one recv rather than two per
  // message (the generator must not be what limits a fast server); long payloads that the buffer
  // does not hold are read straight into place.
  void readAll(std::uint8_t* out, std::size_t n) {
    const std::size_t buffered = std::min(n, inTail_ - inHead_);
    std::memcpy(out, in_.data() + inHead_, buffered);
    inHead_ += buffered;
    out += buffered;
    n -= buffered;
    while (n > 0) {
      if (n >= in_.size() / 2) {
        const ssize_t got = ::recv(fd_, out, n, 0);
        if (got <= 0) throw std::runtime_error("recv");
        out += got;
        n -= static_cast<std::size_t>(got);
        continue;
      }
      const ssize_t got = ::recv(fd_, in_.data(), in_.size(), 0);
      if (got <= 0) throw std::runtime_error("recv");
      const std::size_t take = std::min(n, static_cast<std::size_t>(got));
      std::memcpy(out, in_.data(), take);
      inHead_ = take;
      inTail_ = static_cast<std::size_t>(got);
      out += take;
      n -= take;
    }
  }

  int fd_ = -1;
  std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(64 * 1024);
  std::size_t inHead_ = 0;
  std::size_t inTail_ = 0;
  std::vector<char> frame_;
  std::vector<char> frames_;  // copies of frame_ back to back, for sendMessages
  std::vector<std::uint8_t> payload_;
  std::size_t size_ = 0;
};

struct Case {
  const char* name;
  int connections;
  int window;  // messages in flight per connection
  std::size_t size;
};

// Echoed messages per second over `duration`, all connections together.
double drive(std::uint16_t port, const Case& c, std::chrono::milliseconds duration) {
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < c.connections; ++i) connections.push_back(std::make_unique<Connection>(port, c.size));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> echoed{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (auto& connection : connections) {
    Connection* conn = connection.get();
    if (c.window == 1) {
      threads.emplace_back([&, conn] {
        std::uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          conn->sendMessage();
          conn->readMessage();
          ++n;
        }
        echoed += n;
      });
      continue;
    }
    // A writer keeps `window` messages in flight, sending all the room it finds in one call; the
    // reader counts the echoes. They meet on one atomic (a futex wake only while the writer waits).
    auto inFlight = std::make_shared<std::atomic<int>>(0);
    auto sentTotal = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto writerDone = std::make_shared<std::atomic<bool>>(false);
    threads.emplace_back([&, conn, inFlight, sentTotal, writerDone] {
      while (!stop.load(std::memory_order_relaxed)) {
        const int in = inFlight->load();
        if (in >= c.window) {
          inFlight->wait(in);  // echoes are in flight, so the reader wakes it
          continue;
        }
        const int room = c.window - in;
        *inFlight += room;
        conn->sendMessages(room);
        *sentTotal += static_cast<std::uint64_t>(room);
      }
      writerDone->store(true);
    });
    threads.emplace_back([&, conn, inFlight, sentTotal, writerDone] {
      std::uint64_t n = 0;
      while (true) {
        if (n == sentTotal->load()) {
          if (writerDone->load() && n == sentTotal->load()) break;
          std::this_thread::yield();
          continue;
        }
        conn->readMessage();
        ++n;
        --*inFlight;
        inFlight->notify_one();
      }
      echoed += n;
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;  // a writer waiting for room is woken by the echoes still in flight
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& connection : connections) connection->closeNow();
  return static_cast<double>(echoed.load()) / seconds;
}

}  // namespace

// `bench_ws_server [MILLISECONDS]` runs every case; `bench_ws_server MILLISECONDS ours|beast CASE`
// drives only that server in case number CASE (from 0, in the order printed), for a profiler.
// With IO_POLL_LIMIT_US set, our I/O lanes poll for at most that long before they sleep (0: never;
// see platform::setIoPollLimit), to see what polling buys on the machine at hand.
int main(int argc, char** argv) {
  // `./run bench` hands every program its arguments, Google Benchmark's flags included: a first
  // argument that is not a number of milliseconds leaves the default.
  const int asked = argc > 1 ? std::atoi(argv[1]) : 0;
  const auto duration = std::chrono::milliseconds(asked > 0 ? asked : 1500);
  if (const char* limit = std::getenv("IO_POLL_LIMIT_US")) {
    velmora::platform::setIoPollLimit(std::chrono::microseconds(std::atoi(limit)));
  }
  auto ours = ourServer();
  BeastServer theirs;
  const std::uint16_t ourPort = ours->localPort();
  const std::uint16_t theirPort = theirs.port();

  std::vector<Case> cases;
  for (std::size_t size : {std::size_t{16}, std::size_t{1024}, std::size_t{64 * 1024}, std::size_t{1024 * 1024}}) {
    const int window = size >= 1024 * 1024 ? 4 : size >= 64 * 1024 ? 8 : 32;
    cases.push_back({"round trip, 1 conn", 1, 1, size});
    cases.push_back({"pipelined, 1 conn", 1, window, size});
    cases.push_back({"pipelined, 16 conns", 16, window, size});
  }
  if (argc == 4) {
    const Case& c = cases.at(std::stoul(argv[3]));
    const double rate = drive(std::string(argv[2]) == "beast" ? theirPort : ourPort, c, duration);
    std::printf("%s, %s, %zu B: %.0f msgs/s\n", argv[2], c.name, c.size, rate);
    std::fflush(stdout);
    std::_Exit(0);
  }
  std::printf("%-22s %9s %14s %14s %8s\n", "case", "size", "ours msgs/s", "beast msgs/s", "ratio");
  double logSum = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A short warm-up of each server, then two measured runs of each in the order A B B A (which
    // server is A alternates by case), keeping each server's better run: a burst of noise on this
    // shared machine then has to hit both runs of a server to count against it.
    drive(ourPort, c, duration / 10);
    drive(theirPort, c, duration / 10);
    double a = 0;
    double b = 0;
    const bool oursFirst = i % 2 == 0;
    for (int run = 0; run < 4; ++run) {
      const bool ours = (run == 0 || run == 3) == oursFirst;
      double& best = ours ? a : b;
      best = std::max(best, drive(ours ? ourPort : theirPort, c, duration));
    }
    const double ratio = b > 0 ? a / b : 0;
    logSum += std::log(ratio > 0 ? ratio : 1e-9);
    std::printf("%-22s %9zu %14.0f %14.0f %7.2fx\n", c.name, c.size, a, b, ratio);
    std::fflush(stdout);
  }
  std::printf("geometric mean ratio (ours / beast): %.2fx\n", std::exp(logSum / static_cast<double>(cases.size())));
  std::fflush(stdout);
  std::_Exit(0);
}
