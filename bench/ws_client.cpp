// Echo round trips of our WebSocket client (the code path of `velmora-ws bench`) against a
// plain Boost.Beast client, both talking to the same in-process Beast echo server in one run, once
// with a server that sends each message as one frame and once with Beast's default of 4 KiB
// frames (where the server's many small writes, not the client, set the pace of long messages).
// Prints msgs/s of each per message size (the best of a few runs taken in turns) and the ratio,
// then the geometric mean of the ratios, for each server.

#include "client_session.hpp"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Echoes every message back with its type; one thread per connection. `fragment` keeps Beast's
// default of sending a long message in 4 KiB frames; without it each message goes as one frame,
// as most servers send it (ours, node's, Python's).
class EchoServer {
public:
  explicit EchoServer(bool fragment) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, fragment] {
      while (true) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        std::thread([s = std::move(socket), fragment]() mutable {
          try {
            s.set_option(tcp::no_delay(true));
            websocket::stream<tcp::socket> ws(std::move(s));
            ws.read_message_max(64 << 20);
            ws.auto_fragment(fragment);
            ws.accept();
            beast::flat_buffer buffer;
            while (true) {
              ws.read(buffer);
              ws.text(ws.got_text());
              ws.write(buffer.data());
              buffer.consume(buffer.size());
            }
          } catch (const std::exception&) {
          }
        }).detach();
      }
    });
  }
  ~EchoServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

double beastClient(std::uint16_t port, std::size_t size, std::size_t count) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.read_message_max(64 << 20);
  ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  ws.binary(true);
  std::vector<std::uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>('a' + (i * 7) % 26);
  beast::flat_buffer buffer;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    ws.write(asio::buffer(payload));
    ws.read(buffer);
    if (buffer.size() != size) throw std::runtime_error("beast client: wrong echo");
    buffer.consume(buffer.size());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ws.close(websocket::close_code::normal);
  return static_cast<double>(count) / seconds;
}

double ourClient(std::uint16_t port, std::size_t size, std::size_t count) {
  velmora::tool::BenchOptions options;
  options.client.url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  options.size = size;
  options.count = count;
  options.binary = true;
  std::ostringstream log;
  const auto result = velmora::tool::runBench(options, log);
  if (result.errors != 0) std::cerr << "our client: " << result.errors << " errors\n" << log.str();
  return result.msgsPerSecond;
}

constexpr int kRounds = 3;

}  // namespace

// With arguments `ours|beast SIZE COUNT [fragmenting]`, runs only that client once (for a profiler).
// Without, runs every size against each of the two servers and prints a table and the geometric
// mean of the ratios for each.
int main(int argc, char** argv) {
  if (argc == 4 || argc == 5) {
    EchoServer server(argc == 5);
    const std::string side = argv[1];
    const std::size_t size = std::stoul(argv[2]);
    const std::size_t count = std::stoul(argv[3]);
    const double rate = side == "beast" ? beastClient(server.port(), size, count) : ourClient(server.port(), size, count);
    std::printf("%s %zu: %.0f msgs/s\n", side.c_str(), size, rate);
    std::fflush(stdout);
    std::_Exit(0);
  }
  struct Size {
    std::size_t bytes;
    std::size_t count;
  };
  const Size sizes[] = {{16, 20000}, {1024, 20000}, {64 * 1024, 3000}, {1024 * 1024, 300}};
  // Both servers live until the process ends (closing a listener does not wake a blocking accept).
  EchoServer servers[] = {EchoServer(false), EchoServer(true)};
  for (const bool fragment : {false, true}) {
    EchoServer& server = servers[fragment ? 1 : 0];
    std::printf("%s\n", fragment ? "Beast echo server, long messages in 4 KiB frames (Beast's default):"
                                  : "Beast echo server, one frame per message:");
    std::printf("%-10s %14s %14s %8s\n", "size", "ours msgs/s", "beast msgs/s", "ratio");
    double logSum = 0;
    for (const auto& s : sizes) {
      // A short warm-up of each, then measured runs taken in turns; the best run of each counts,
      // so that a burst of load from elsewhere on the machine hurts neither side alone.
      ourClient(server.port(), s.bytes, s.count / 10);
      beastClient(server.port(), s.bytes, s.count / 10);
      double ours = 0;
      double theirs = 0;
      for (int round = 0; round < kRounds; ++round) {
        ours = std::max(ours, ourClient(server.port(), s.bytes, s.count));
        theirs = std::max(theirs, beastClient(server.port(), s.bytes, s.count));
      }
      const double ratio = theirs > 0 ? ours / theirs : 0;
      logSum += std::log(ratio > 0 ? ratio : 1e-9);
      std::printf("%-10zu %14.0f %14.0f %7.2fx\n", s.bytes, ours, theirs, ratio);
    }
    std::printf("geometric mean ratio (ours / beast): %.2fx\n\n", std::exp(logSum / std::size(sizes)));
    std::fflush(stdout);
  }
  std::_Exit(0);
}
