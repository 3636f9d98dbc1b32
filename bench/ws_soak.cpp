// Soak run of our WebSocket server: for a while (ten minutes unless --seconds says otherwise) a
// mix of clients comes and goes against a server in this process, and the process's memory and
// descriptors are sampled from /proc. Prints the peak, the level after warm-up and the final
// level of both, and whether they stayed flat. Not a pass/fail test; the figures are for a person.
//
// The mix:
// - churners (our own client, every other connection with permessage-deflate): connect, send a few
//   text and binary messages of up to 64 KiB and a ping, check the echoes and the pong, then
//   either close properly or drop the connection without a close;
// - slow readers (raw sockets): ask for far more echo than they read, a little at a time, so that
//   the server's send queue fills and the server closes them (1008) or they give up;
// - silent clients (raw sockets): upgrade, then never send anything nor answer pings, until the
//   server's keepalive closes them;
// - a broadcast of 256 KiB to every connection ten times a second, which the slow readers cannot
//   keep up with: the server closes them when their queue is full.
//
// Usage: bench_ws_soak [--seconds N]

#include <velmora/platform/log.hpp>
#include <velmora/websocket/server.hpp>
#include <velmora/websocket/websocket.hpp>
#include <velmora/websocket/ws_compression.hpp>

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<bool> stopping{false};
constexpr std::string_view kBroadcastTag = "broadcast:";

struct Tally {
  std::atomic<std::uint64_t> churnCycles{0};
  std::atomic<std::uint64_t> churnErrors{0};
  std::atomic<std::uint64_t> messagesEchoed{0};
  std::atomic<std::uint64_t> pongs{0};
  std::atomic<std::uint64_t> slowCycles{0};
  std::atomic<std::uint64_t> slowClosedByServer{0};
  std::atomic<std::uint64_t> silentCycles{0};
  std::atomic<std::uint64_t> silentClosedByServer{0};
} tally;

// --- What /proc says about this process.

std::size_t residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Bytes the allocator has handed out and not had back: unlike RSS, not raised by what the
// allocator keeps in reserve for its threads' arenas.
std::size_t heapInUseKiB() { return mallinfo2().uordblks / 1024; }

std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

// --- Churners: our client.

struct Churner : WebSocketDelegate {
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  bool ended = false;
  std::size_t echoes = 0;
  std::size_t pongs = 0;
  std::size_t wrong = 0;
  std::vector<std::string> expected;  // what is in flight, in order

  void didReceive(WebSocketEvent event, WebSocket&) override {
    std::lock_guard lock(mutex);
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, WebSocketEvent::Connected>) {
            connected = true;
          } else if constexpr (std::is_same_v<T, WebSocketEvent::Text> || std::is_same_v<T, WebSocketEvent::Binary>) {
            std::string got;
            if constexpr (std::is_same_v<T, WebSocketEvent::Text>) {
              got = e.text;
            } else {
              got.assign(e.data.begin(), e.data.end());
            }
            if (got.rfind(kBroadcastTag, 0) == 0) return;
            if (echoes >= expected.size() || expected[echoes] != got) ++wrong;
            ++echoes;
          } else if constexpr (std::is_same_v<T, WebSocketEvent::Pong>) {
            ++pongs;
          } else if constexpr (std::is_same_v<T, WebSocketEvent::Disconnected> ||
                               std::is_same_v<T, WebSocketEvent::Error> ||
                               std::is_same_v<T, WebSocketEvent::Cancelled>) {
            ended = true;
          }
        },
        event.value);
    changed.notify_all();
  }

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, pred);
  }
};

void churn(std::uint16_t port, unsigned seed) {
  std::mt19937 random(seed);
  for (std::uint64_t cycle = 0; !stopping; ++cycle) {
    auto url = platform::URL::parse("ws://127.0.0.1:" + std::to_string(port) + "/");
    WebSocket::Options options;
    if (cycle % 2 == 1) options.compressionHandler = std::make_shared<WSCompression>();
    options.closeTimeout = 2;
    auto socket = WebSocket::create(platform::URLRequest(url), options);
    socket->setCallbackQueue(CallbackQueue::inlineDelivery());
    auto delegate = std::make_shared<Churner>();
    socket->setDelegate(delegate);
    socket->connect();
    bool ok = delegate->waitFor([&] { return delegate->connected || delegate->ended; }, 5s) && delegate->connected;
    if (ok) {
      const std::size_t messages = 1 + random() % 8;
      for (std::size_t i = 0; i < messages; ++i) {
        const std::size_t size = std::size_t{1} << (random() % 17);  // 1 B to 64 KiB
        std::string body(size, '\0');
        for (auto& c : body) c = static_cast<char>('a' + random() % 26);
        {
          std::lock_guard lock(delegate->mutex);
          delegate->expected.push_back(body);
        }
        if (random() % 2) {
          socket->write(body);
        } else {
          socket->write(Bytes(body.begin(), body.end()));
        }
      }
      socket->writePing(Bytes{1, 2, 3});
      ok = delegate->waitFor([&] { return (delegate->echoes == messages && delegate->pongs > 0) || delegate->ended; }, 10s);
      std::lock_guard lock(delegate->mutex);
      ok = ok && !delegate->ended && delegate->wrong == 0;
      tally.messagesEchoed += delegate->echoes;
      tally.pongs += delegate->pongs;
    }
    if (!ok) ++tally.churnErrors;
    // Some leave properly, some just go.
    if (random() % 3 == 0) {
      socket->forceDisconnect();
    } else {
      socket->disconnect();
    }
    delegate->waitFor([&] { return delegate->ended; }, 5s);
    // The engine may still be winding down; it must let go of everything once it is idle.
    for (int i = 0; i < 200 && !socket->isIdle(); ++i) std::this_thread::sleep_for(10ms);
    ++tally.churnCycles;
  }
}

// --- Raw clients for what our own client would not do.

int rawConnect(std::uint16_t port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string response;
  char c;
  while (response.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) {
      ::close(fd);
      return -1;
    }
    response += c;
  }
  if (response.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A masked binary frame of `size` bytes.
std::vector<char> maskedFrame(std::size_t size) {
  std::vector<char> frame{static_cast<char>(0x82)};
  if (size < 126) {
    frame.push_back(static_cast<char>(0x80 | size));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xFF));
  }
  const char key[4] = {0x0A, 0x0B, 0x0C, 0x0D};
  frame.insert(frame.end(), key, key + 4);
  for (std::size_t i = 0; i < size; ++i) frame.push_back(static_cast<char>(('x' + i % 3) ^ key[i % 4]));
  return frame;
}

// True when the server ended the connection within `bound` (it may send a close first); reads
// what arrives meanwhile, `chunk` bytes at a time with `pause` between reads.
bool drainUntilClosed(int fd, std::chrono::milliseconds bound, std::size_t chunk, std::chrono::milliseconds pause) {
  std::vector<char> buffer(chunk);
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return true;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return false;
}

void slowReader(std::uint16_t port) {
  const auto frame = maskedFrame(60 * 1024);
  for (std::uint64_t cycle = 0; !stopping; ++cycle) {
    const int fd = rawConnect(port, 16 * 1024);
    if (fd < 0) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    // Ask for about 3 MiB of echoes, more than the server will queue for one client, while
    // reading 4 KiB every 20 ms. Sending stalls once the server stops reading us.
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    for (int i = 0; i < 50 && !stopping; ++i) {
      std::size_t at = 0;
      const auto giveUp = Clock::now() + 500ms;
      while (at < frame.size() && Clock::now() < giveUp) {
        const ssize_t sent = ::send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
        if (sent > 0) {
          at += static_cast<std::size_t>(sent);
        } else {
          char sink[4096];
          (void)::recv(fd, sink, sizeof sink, 0);
          std::this_thread::sleep_for(20ms);
        }
      }
      if (at < frame.size()) break;
    }
    // The broadcasts pile up faster than this reads them: the server should close us.
    const bool closedByServer = drainUntilClosed(fd, cycle % 2 ? 15000ms : 1000ms, 4096, 50ms);
    if (closedByServer) ++tally.slowClosedByServer;
    ::close(fd);  // without a close frame; after the short waits, mid-stream
    ++tally.slowCycles;
  }
}

void silentClient(std::uint16_t port, std::chrono::milliseconds patience) {
  while (!stopping) {
    const int fd = rawConnect(port);
    if (fd < 0) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    // Pings arrive and go unanswered; the server must give up on us.
    if (drainUntilClosed(fd, patience, 4096, 0ms)) ++tally.silentClosedByServer;
    ::close(fd);
    ++tally.silentCycles;
  }
}

struct Sample {
  double at;  // seconds since start
  std::size_t rssKiB;
  std::size_t fds;
  std::size_t heapKiB;
};

// The mean of one of the samples' figures over [from, to] seconds.
double mean(const std::vector<Sample>& samples, std::size_t Sample::*figure, double from, double to) {
  double sum = 0;
  int n = 0;
  for (const auto& s : samples) {
    if (s.at >= from && s.at <= to) {
      sum += static_cast<double>(s.*figure);
      ++n;
    }
  }
  return n ? sum / n : 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 600;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N]   (default 600)\n", argv[0]);
      return 2;
    }
  }
  // Clients dropped mid-stream are the point here; the console lines they cause are not.
  platform::setLogLevel(platform::LogLevel::off);
  ServerOptions options;
  options.perMessageDeflate = true;
  options.maxMessageSize = 1 << 20;
  options.writeHighWaterMark = 256 * 1024;
  options.maxBufferedBytes = 2 * 1024 * 1024;
  options.overflowPolicy = OverflowPolicy::close;
  options.pingIntervalSeconds = 1;
  options.pongTimeoutSeconds = 1;
  options.idleTimeoutSeconds = 3;
  options.closeTimeoutSeconds = 2;
  auto server = WebSocketServer::create(options);
  server->setOnEvent([](ServerEvent& event) {
    if (auto* binary = std::get_if<ServerEvent::Binary>(&event.value)) {
      binary->connection->write(std::move(binary->data), FrameOpCode::binaryFrame);
    } else if (const auto* text = std::get_if<ServerEvent::Text>(&event.value)) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->text.data());
      text->connection->send(std::span(bytes, text->text.size()), FrameOpCode::textFrame);
    }
  });
  if (server->start("127.0.0.1", 0)) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const std::uint16_t port = server->localPort();
  const std::size_t baseRss = residentKiB();
  const std::size_t baseFds = openDescriptors();
  const std::size_t baseHeap = heapInUseKiB();

  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (unsigned i = 0; i < 4; ++i) clients.emplace_back(churn, port, 1234 + i);
  for (int i = 0; i < 2; ++i) clients.emplace_back(slowReader, port);
  clients.emplace_back(silentClient, port, 8000ms);
  std::thread broadcaster([&server] {
    std::string message(kBroadcastTag);
    message.resize(256 * 1024, 'b');
    while (!stopping) {
      server->broadcastText(message);
      std::this_thread::sleep_for(100ms);
    }
  });

  // Warm-up: allocator arenas, thread pools and caches settle within about a minute of this load
  // (the first tenth of a long run; half of a short one).
  const double warmUp = std::max(std::min(60.0, seconds / 2), seconds / 10);
  const double window = std::max(5.0, seconds / 20);
  std::vector<Sample> samples;
  std::size_t peakRss = 0, peakFds = 0, peakHeap = 0;
  double nextReport = 0;
  while (true) {
    const double at = std::chrono::duration<double>(Clock::now() - start).count();
    if (at >= seconds) break;
    const Sample s{at, residentKiB(), openDescriptors(), heapInUseKiB()};
    samples.push_back(s);
    peakRss = std::max(peakRss, s.rssKiB);
    peakHeap = std::max(peakHeap, s.heapKiB);
    peakFds = std::max(peakFds, s.fds);
    if (at >= nextReport) {
      std::printf("%6.0fs  rss %7.1f MiB  heap %7.1f MiB  fds %4zu  cycles: churn %llu slow %llu silent %llu  server sockets %zu\n", at,
                  static_cast<double>(s.rssKiB) / 1024, static_cast<double>(s.heapKiB) / 1024, s.fds,
                  static_cast<unsigned long long>(tally.churnCycles.load()),
                  static_cast<unsigned long long>(tally.slowCycles.load()),
                  static_cast<unsigned long long>(tally.silentCycles.load()), server->stats().openSockets);
      std::fflush(stdout);
      nextReport += std::max(10.0, seconds / 30);
    }
    std::this_thread::sleep_for(250ms);
  }
  const double end = std::chrono::duration<double>(Clock::now() - start).count();
  stopping = true;
  for (auto& t : clients) t.join();
  // The server lets go of what the clients left behind within its close timeout.
  for (int i = 0; i < 100 && server->stats().openSockets > 0; ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);
  broadcaster.join();
  const std::size_t drainedRss = residentKiB();
  const std::size_t drainedFds = openDescriptors();
  const std::size_t drainedHeap = heapInUseKiB();

  const double warmRss = mean(samples, &Sample::rssKiB, warmUp, warmUp + window);
  const double finalRss = mean(samples, &Sample::rssKiB, end - window, end);
  const double warmHeap = mean(samples, &Sample::heapKiB, warmUp, warmUp + window);
  const double finalHeap = mean(samples, &Sample::heapKiB, end - window, end);
  const double warmFds = mean(samples, &Sample::fds, warmUp, warmUp + window);
  const double finalFds = mean(samples, &Sample::fds, end - window, end);
  const auto stats = server->stats();
  const auto mib = [](double kib) { return kib / 1024; };
  std::printf("\nran %.0f s; warm-up %.0f s; levels are means over %.0f s windows\n", end, warmUp, window);
  std::printf("cycles: churn %llu (%llu failed), echoes %llu, pongs %llu; slow readers %llu (%llu saw the end within their wait); "
              "silent %llu (%llu closed by the server)\n",
              static_cast<unsigned long long>(tally.churnCycles.load()),
              static_cast<unsigned long long>(tally.churnErrors.load()),
              static_cast<unsigned long long>(tally.messagesEchoed.load()),
              static_cast<unsigned long long>(tally.pongs.load()),
              static_cast<unsigned long long>(tally.slowCycles.load()),
              static_cast<unsigned long long>(tally.slowClosedByServer.load()),
              static_cast<unsigned long long>(tally.silentCycles.load()),
              static_cast<unsigned long long>(tally.silentClosedByServer.load()));
  std::printf("server: timed out %llu, closed for overflow %llu, open sockets after the run %zu\n",
              static_cast<unsigned long long>(stats.timedOut), static_cast<unsigned long long>(stats.closedForOverflow),
              stats.openSockets);
  std::printf("%-12s %10s %12s %10s %10s %12s\n", "", "at start", "after warm", "peak", "final", "after drain");
  std::printf("%-12s %10.1f %12.1f %10.1f %10.1f %12.1f\n", "RSS (MiB)", mib(static_cast<double>(baseRss)), mib(warmRss),
              mib(static_cast<double>(peakRss)), mib(finalRss), mib(static_cast<double>(drainedRss)));
  std::printf("%-12s %10.1f %12.1f %10.1f %10.1f %12.1f\n", "heap (MiB)", mib(static_cast<double>(baseHeap)),
              mib(warmHeap), mib(static_cast<double>(peakHeap)), mib(finalHeap), mib(static_cast<double>(drainedHeap)));
  std::printf("%-12s %10zu %12.1f %10zu %10.1f %12zu\n", "descriptors", baseFds, warmFds, peakFds, finalFds, drainedFds);
  // Flat: the final level within 10% (plus 4 MiB of allocator slack) of the level after warm-up,
  // and every descriptor back once the clients have gone. The heap in use tells a leak (it grows
  // with the cycles) from the allocator filling its arenas (RSS grows, then stops).
  const bool rssFlat = finalRss <= warmRss * 1.10 + 4096;
  const bool heapFlat = finalHeap <= warmHeap * 1.10 + 4096;
  const bool fdsFlat = finalFds <= warmFds * 1.25 + 4 && drainedFds <= baseFds;
  std::printf("RSS %s; heap in use %s; descriptors %s\n", rssFlat ? "flat" : "NOT flat (grew)",
              heapFlat ? "flat" : "NOT flat (grew)", fdsFlat ? "flat" : "NOT flat (grew)");
  std::fflush(stdout);
  server->stop();
  return 0;
}
