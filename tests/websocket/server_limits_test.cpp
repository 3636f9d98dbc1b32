// The limits that keep our server whole under any client: the connection cap and its 503, the
// reserve descriptor when the process has none left, the idle timeout and keepalive pings, the
// per-connection cap on unsent bytes with its two policies, broadcast under the same cap, the
// message limit, and the inflate budget. Every check counts refusals, bytes, frames or events;
// the short timeouts of the options only keep the waits short.

#include "ws_net_support.hpp"
#include "ws_server_support.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <thread>

namespace velmora {
namespace {

using namespace testing_server;

template <class Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Options with no timer of their own, so that only what a test sets can end a connection.
ServerOptions quietOptions() {
  ServerOptions options;
  options.idleTimeoutSeconds = 0;
  options.pingIntervalSeconds = 0;
  return options;
}

std::shared_ptr<Connection> firstConnection(EchoRig& rig) {
  if (!rig.log->waitCount<ServerEvent::Connected>(1)) return nullptr;
  return rig.log->all<ServerEvent::Connected>()[0].connection;
}

std::string message(int i, std::size_t size) { return std::string(size, static_cast<char>('a' + i % 26)); }

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------------------------------------------
// The connection cap

TEST(ServerConnectionCap, ClientsBeyondTheCapGet503AndTheCountReturnsToZero) {
  ServerOptions options = quietOptions();
  options.maxConnections = 2;
  options.retryAfterSeconds = 7;
  EchoRig rig(options);
  {
    auto upgraded = std::make_unique<RawClient>(rig.port);
    ASSERT_TRUE(upgraded->handshake());
    // A client that has sent nothing yet holds its place as well.
    auto silent = std::make_unique<RawClient>(rig.port);
    ASSERT_TRUE(waitUntil([&] { return rig.server->stats().openSockets == 2; }));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      RawClient over(rig.port);
      ASSERT_TRUE(over.send(upgradeRequest()));
      const std::string response = over.readResponse();
      EXPECT_EQ(response.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << response;
      EXPECT_NE(response.find("\r\nRetry-After: 7\r\n"), std::string::npos) << response;
      EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << response;
      EXPECT_TRUE(over.waitClosed());
    }
    EXPECT_EQ(rig.server->stats().refusedOverCapacity, 3u);
    EXPECT_EQ(rig.log->all<ServerEvent::Connected>().size(), 1u) << "a refused client raises no event";
    ASSERT_TRUE(upgraded->send(clientFrame(0x88, closeBody(1000))));
    EXPECT_EQ(upgraded->readFrame().opcode, 8);
    EXPECT_TRUE(upgraded->waitClosed());
  }
  // Both clients are gone (the silent one dropped): every place is free again.
  ASSERT_TRUE(waitUntil([&] { return rig.server->stats().openSockets == 0; }));
  EXPECT_TRUE(rig.waitConnections(0));
  RawClient first(rig.port);
  RawClient second(rig.port);
  EXPECT_TRUE(first.handshake());
  EXPECT_TRUE(second.handshake());
  EXPECT_EQ(rig.server->stats().refusedOverCapacity, 3u);
}

TEST(ServerConnectionCap, TLSClientBeyondTheCapIsClosedBeforeTheTLSHandshake) {
  testing_net::TestPKI pki;
  const auto dir = pki.writeFiles();
  ServerOptions options = quietOptions();
  options.maxConnections = 1;
  options.tls = ServerTLSFiles{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  EchoRig rig(options);
  RawClient first(rig.port);
  ASSERT_TRUE(waitUntil([&] { return rig.server->stats().openSockets == 1; }));
  RawClient over(rig.port);
  ASSERT_TRUE(over.connected());
  // A TLS ClientHello would get a ServerHello; the server sends nothing at all and closes.
  over.send(std::string("\x16\x03\x01\x00\x05hello", 10));
  EXPECT_EQ(over.read(1), "");
  EXPECT_TRUE(over.waitClosed());
  EXPECT_EQ(rig.server->stats().refusedOverCapacity, 1u);
  EXPECT_EQ(rig.server->stats().openSockets, 1u);
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// velmora-ws echo-server as a user runs it

// The tool started through a shell, so that its descriptor limit can be set; stopped with the
// test.
class ToolServer {
public:
  explicit ToolServer(const std::string& arguments, int descriptorLimit = 0) {
    std::string command = std::string("exec ") + VELMORA_WS_EXECUTABLE + " echo-server " + arguments;
    if (descriptorLimit > 0) command = "ulimit -n " + std::to_string(descriptorLimit) + " && " + command;
    int out = -1;
    pid_ = spawn({"/bin/sh", "-c", command}, {}, &out, /*quiet=*/true);
    if (pid_ <= 0) return;
    // "listening on ws://127.0.0.1:PORT"
    std::string line;
    char c;
    pollfd p{out, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 100) >= 0) {
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      if (::read(out, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    ::close(out);
    const auto colon = line.rfind(':');
    if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    }
  }
  ~ToolServer() { endGroup(pid_); }
  std::uint16_t port() const { return port_; }

private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST(ServerTool, EchoServerHelpListsTheLimits) {
  const auto result = runProcess({VELMORA_WS_EXECUTABLE, "echo-server", "--help"}, {}, 20s);
  EXPECT_EQ(result.status, 0);
  for (const char* option : {"--max-connections", "--idle-timeout", "--ping-interval", "--pong-timeout",
                             "--max-buffered", "--overflow", "--max-inflate-rate", "--handshake-timeout",
                             "--close-timeout", "--max-message-size"}) {
    EXPECT_NE(result.output.find(option), std::string::npos) << option;
  }
}

// With --idle-timeout S, a client that sends nothing is pinged at S/2 and closed with 1011 by
// S; the reads below give up at 2S.
TEST(ServerTool, SilentClientIsPingedThenClosedAndItsPlaceFreed) {
  ToolServer tool("--max-connections 1 --idle-timeout 1");
  ASSERT_NE(tool.port(), 0);
  RawClient silent(tool.port(), 2s);
  ASSERT_TRUE(silent.handshake());
  RawClient over(tool.port());
  ASSERT_TRUE(over.send(upgradeRequest()));
  EXPECT_EQ(over.readResponse().rfind("HTTP/1.1 503 ", 0), 0u);
  const auto ping = silent.readFrame();
  EXPECT_EQ(ping.opcode, 9);
  const auto close = silent.readFrame();
  ASSERT_EQ(close.opcode, 8);
  EXPECT_EQ(close.closeCode(), 1011);
  EXPECT_TRUE(silent.waitClosed());
  ASSERT_TRUE(waitUntil([&] {
    RawClient next(tool.port());
    return next.handshake();
  }));
}

// The process may open only a few dozen descriptors. Clients past that are accepted and closed
// at once with the descriptor kept in reserve, instead of waiting unanswered in the backlog, and
// the listener serves again as soon as descriptors are free.
TEST(ServerTool, OutOfDescriptorsClientsAreClosedAndTheListenerGoesOn) {
  ToolServer tool("--max-connections 1000", 48);
  ASSERT_NE(tool.port(), 0);
  // A sanitizer's checks need descriptors of their own the first time each path runs: the
  // paths of a session (echo, close, drop) run once before the descriptors run out.
  for (const bool drop : {false, true}) {
    RawClient warmUp(tool.port());
    ASSERT_TRUE(warmUp.handshake());
    ASSERT_TRUE(warmUp.send(clientFrame(0x81, "warm")));
    EXPECT_EQ(warmUp.readFrame().payload, "warm");
    if (drop) continue;
    ASSERT_TRUE(warmUp.send(clientFrame(0x88, closeBody(1000))));
    EXPECT_EQ(warmUp.readFrame().opcode, 8);
    EXPECT_TRUE(warmUp.waitClosed());
  }
  std::vector<std::unique_ptr<RawClient>> held;
  int closed = 0;
  for (int i = 0; i < 60; ++i) {
    auto client = std::make_unique<RawClient>(tool.port(), 5s);
    ASSERT_TRUE(client->connected());
    if (client->handshake()) {
      held.push_back(std::move(client));
    } else {
      ASSERT_TRUE(client->waitClosed()) << "client " << i << " was left waiting";
      ++closed;
    }
  }
  EXPECT_GT(held.size(), 10u);
  EXPECT_GT(closed, 0);
  EXPECT_EQ(held.size() + static_cast<std::size_t>(closed), 60u);
  // The held clients still echo.
  ASSERT_TRUE(held.back()->send(clientFrame(0x81, "still here")));
  EXPECT_EQ(held.back()->readFrame().payload, "still here");
  held.clear();
  ASSERT_TRUE(waitUntil([&] {
    RawClient next(tool.port(), 5s);
    return next.handshake();
  }));
}

// ---------------------------------------------------------------------------------------------
// Idle timeout and keepalive

struct Silence {
  const char* name;
  double idle;
  double pingInterval;
  double pongTimeout;
  int answeredPings;  // pings the client answers before it falls silent
  const char* reason;
};

// The client answers some pings (a pong, or a message: anything counts), then falls silent. It
// is closed with 1011 and the reason of whichever deadline came first, and the application is
// told so.
TEST(ServerKeepalive, SilentClientIsClosedWith1011AfterItsPings) {
  const std::vector<Silence> cases = {
      {"idle timeout without pings", 0.3, 0, 0, 0, "idle timeout"},
      {"unanswered ping", 0, 0.2, 1.0, 3, "pong timeout"},
      // Eight answered pings outlast the idle timeout: activity moves its deadline.
      {"idle timeout before the pong timeout", 1.2, 0.2, 5, 8, "idle timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.idleTimeoutSeconds = c.idle;
    options.pingIntervalSeconds = c.pingInterval;
    options.pongTimeoutSeconds = c.pongTimeout;
    EchoRig rig(options);
    RawClient client(rig.port);
    ASSERT_TRUE(client.handshake());
    for (int i = 0; i < c.answeredPings; ++i) {
      const auto ping = client.readFrame();
      ASSERT_EQ(ping.opcode, 9) << i;
      EXPECT_EQ(ping.payload, "");
      if (i % 2 == 0) {
        ASSERT_TRUE(client.send(clientFrame(0x8A, "")));
      } else {
        ASSERT_TRUE(client.send(clientFrame(0x81, "alive " + std::to_string(i))));
        EXPECT_EQ(client.readFrame().payload, "alive " + std::to_string(i));
      }
    }
    auto frame = client.readFrame();
    if (c.pingInterval > 0) {
      EXPECT_EQ(frame.opcode, 9) << "one last ping, unanswered";
      frame = client.readFrame();
    }
    ASSERT_EQ(frame.opcode, 8);
    EXPECT_EQ(frame.payload, closeBody(1011, c.reason));
    EXPECT_TRUE(client.waitClosed());
    ASSERT_TRUE(rig.log->waitCount<ServerEvent::Disconnected>(1));
    const auto closed = rig.log->all<ServerEvent::Disconnected>()[0];
    EXPECT_EQ(closed.code, 1011);
    EXPECT_EQ(closed.reason, c.reason);
    EXPECT_EQ(rig.log->all<ServerEvent::Pong>().size(), static_cast<std::size_t>((c.answeredPings + 1) / 2));
    EXPECT_EQ(rig.server->stats().timedOut, 1u);
    EXPECT_TRUE(waitUntil([&] { return rig.server->stats().openSockets == 0; }));
  }
}

// A client that neither reads nor sends while the server has bytes for it: the close cannot be
// written, yet the socket goes once the short grace after the timeout has passed.
TEST(ServerKeepalive, StuckClientIsReleasedAlthoughItsCloseCannotBeWritten) {
  ServerOptions options = quietOptions();
  options.idleTimeoutSeconds = 1;
  EchoRig rig(options, /*echo=*/false);
  RawClient client(rig.port, 10s, 4096);
  ASSERT_TRUE(client.handshake());
  auto connection = firstConnection(rig);
  ASSERT_TRUE(connection);
  const Bytes chunk(64 * 1024, 'x');
  for (int i = 0; i < 200 && connection->bufferedAmount() == 0; ++i) {
    for (int k = 0; k < 16; ++k) connection->write(chunk, FrameOpCode::binaryFrame);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(connection->bufferedAmount(), 0u) << "the socket should have stopped taking bytes";
  ASSERT_TRUE(rig.log->waitCount<ServerEvent::Disconnected>(1));
  EXPECT_EQ(rig.log->all<ServerEvent::Disconnected>()[0].code, 1011);
  EXPECT_TRUE(waitUntil([&] { return rig.server->stats().openSockets == 0; }));
  EXPECT_TRUE(client.waitClosed());
  EXPECT_TRUE(waitUntil([&] { return connection->bufferedAmount() == 0; }));
}

// ---------------------------------------------------------------------------------------------
// The cap on unsent bytes

TEST(ServerSendQueue, ResultsOfWrites) {
  EchoRig rig(quietOptions(), /*echo=*/false);
  RawClient waiting(rig.port);
  ASSERT_TRUE(rig.waitConnections(1));
  std::shared_ptr<Connection> early = rig.server->connectionsSnapshot().at(0);
  EXPECT_EQ(early->sendText("too early"), SendResult::notOpen);

  RawClient client(rig.port);
  ASSERT_TRUE(client.handshake());
  auto connection = firstConnection(rig);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->sendText("text"), SendResult::queued);
  EXPECT_EQ(connection->write(bytes("binary"), FrameOpCode::binaryFrame), SendResult::queued);
  EXPECT_EQ(connection->write(bytes("ping"), FrameOpCode::ping), SendResult::queued);
  EXPECT_EQ(connection->write(bytes("\xff"), FrameOpCode::textFrame), SendResult::invalid);
  EXPECT_EQ(connection->write(Bytes(126, 'p'), FrameOpCode::ping), SendResult::invalid);
  EXPECT_EQ(connection->write(bytes("x"), FrameOpCode::continueFrame), SendResult::invalid);
  EXPECT_EQ(connection->write(bytes("x"), FrameOpCode::unknown), SendResult::invalid);
  EXPECT_EQ(connection->write(bytes(closeBody(4000, "done")), FrameOpCode::connectionClose), SendResult::queued);
  EXPECT_EQ(client.readFrame().payload, "text");
  EXPECT_EQ(client.readFrame().payload, "binary");
  EXPECT_EQ(client.readFrame().opcode, 9);
  const auto close = client.readFrame();
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(close.payload, closeBody(4000, "done"));
  EXPECT_TRUE(waitUntil([&] { return connection->sendText("after") == SendResult::notOpen; }));
  EXPECT_EQ(connection->write(bytes(closeBody(1000)), FrameOpCode::connectionClose), SendResult::notOpen);
}

// Writes to a client that does not read, until the cap stops them: returns how many were queued
// and what stopped them. The queue never holds more than the cap.
struct Flood {
  int queued = 0;
  SendResult stop = SendResult::queued;
  std::size_t peak = 0;
};

Flood flood(Connection& connection, std::size_t size, std::size_t cap) {
  Flood out;
  for (int i = 0; i < 20000; ++i) {
    out.stop = connection.write(bytes(message(i, size)), FrameOpCode::binaryFrame);
    out.peak = std::max(out.peak, connection.bufferedAmount());
    EXPECT_LE(connection.bufferedAmount(), cap);
    if (out.stop != SendResult::queued) break;
    ++out.queued;
  }
  return out;
}

TEST(ServerSendQueue, RefusePolicyRefusesPastTheCapAndTheConnectionGoesOn) {
  ServerOptions options = quietOptions();
  options.maxBufferedBytes = 256 * 1024;
  options.overflowPolicy = OverflowPolicy::refuse;
  EchoRig rig(options, /*echo=*/false);
  RawClient client(rig.port, 10s, 4096);
  ASSERT_TRUE(client.handshake());
  auto connection = firstConnection(rig);
  ASSERT_TRUE(connection);
  const std::size_t size = 16 * 1024;
  const Flood result = flood(*connection, size, options.maxBufferedBytes);
  EXPECT_EQ(result.stop, SendResult::overLimit);
  EXPECT_GT(result.queued, 0);
  EXPECT_GT(result.peak + size + 16, options.maxBufferedBytes) << "refused only once the next frame does not fit";
  // Exactly what was queued arrives, whole and in order; nothing refused does.
  for (int i = 0; i < result.queued; ++i) {
    const auto frame = client.readFrame();
    ASSERT_EQ(frame.opcode, 2) << i;
    ASSERT_EQ(frame.payload, message(i, size)) << i;
  }
  EXPECT_TRUE(client.quietFor(100ms));
  ASSERT_TRUE(waitUntil([&] { return connection->bufferedAmount() == 0; }));
  EXPECT_EQ(connection->sendText("after"), SendResult::queued);
  EXPECT_EQ(client.readFrame().payload, "after");
  EXPECT_EQ(rig.log->all<ServerEvent::Disconnected>().size(), 0u);
  EXPECT_EQ(rig.server->stats().closedForOverflow, 0u);
}

TEST(ServerSendQueue, ClosePolicyClosesTheSlowClientWith1008) {
  ServerOptions options = quietOptions();
  options.maxBufferedBytes = 256 * 1024;
  options.overflowPolicy = OverflowPolicy::close;
  EchoRig rig(options, /*echo=*/false);
  RawClient client(rig.port, 10s, 4096);
  ASSERT_TRUE(client.handshake());
  auto connection = firstConnection(rig);
  ASSERT_TRUE(connection);
  const std::size_t size = 16 * 1024;
  const Flood result = flood(*connection, size, options.maxBufferedBytes);
  EXPECT_EQ(result.stop, SendResult::closing);
  EXPECT_NE(connection->sendText("after"), SendResult::queued);
  ASSERT_TRUE(rig.log->waitCount<ServerEvent::Disconnected>(1));
  const auto closed = rig.log->all<ServerEvent::Disconnected>()[0];
  EXPECT_EQ(closed.code, 1008);
  EXPECT_EQ(closed.reason, "send queue full");
  // What was already on its way arrives in order; what was still queued is dropped; the close
  // follows.
  int data = 0;
  ServerFrame frame;
  while ((frame = client.readFrame()).opcode == 2) {
    ASSERT_EQ(frame.payload, message(data, size)) << data;
    ++data;
  }
  EXPECT_LE(data, result.queued);
  ASSERT_EQ(frame.opcode, 8);
  EXPECT_EQ(frame.closeCode(), 1008);
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(rig.server->stats().closedForOverflow, 1u);
  EXPECT_TRUE(waitUntil([&] { return rig.server->stats().openSockets == 0; }));
}

// Two clients read everything, one reads nothing. Broadcasts reach the readers whole; the slow
// one is held to its cap by the server's policy.
TEST(ServerSendQueue, BroadcastHoldsEachReceiverToItsCap) {
  for (const auto policy : {OverflowPolicy::refuse, OverflowPolicy::close}) {
    SCOPED_TRACE(policy == OverflowPolicy::refuse ? "refuse" : "close");
    ServerOptions options = quietOptions();
    options.maxBufferedBytes = 128 * 1024;
    options.overflowPolicy = policy;
    EchoRig rig(options, /*echo=*/false);
    RawClient slow(rig.port, 10s, 4096);
    ASSERT_TRUE(slow.handshake());
    std::vector<std::unique_ptr<RawClient>> readers;
    for (int i = 0; i < 2; ++i) {
      readers.push_back(std::make_unique<RawClient>(rig.port));
      ASSERT_TRUE(readers.back()->handshake());
    }
    ASSERT_TRUE(rig.log->waitCount<ServerEvent::Connected>(3));
    // Broadcast until the slow client's queue has been full for a while; the readers take each
    // message before the next is sent, so only the slow client's queue fills.
    const std::size_t size = 32 * 1024;
    std::vector<int> deliveredToSlow;
    BroadcastResult total;
    int sent = 0;
    int full = 0;
    for (; sent < 5000 && full < 20; ++sent) {
      const std::string text = message(sent, size);
      const BroadcastResult one =
          rig.server->broadcast(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                FrameOpCode::binaryFrame);
      ASSERT_FALSE(one.invalid);
      ASSERT_GE(one.queued, 2u) << sent;
      // A connection closed for its full queue is soon forgotten: then only the readers remain.
      const std::size_t receivers = one.queued + one.overLimit + one.closing + one.notOpen;
      if (policy == OverflowPolicy::refuse || total.closing == 0) {
        ASSERT_EQ(receivers, 3u) << sent;
      }
      if (one.queued == 3) {
        deliveredToSlow.push_back(sent);
      } else {
        ++full;
      }
      total.queued += one.queued;
      total.overLimit += one.overLimit;
      total.closing += one.closing;
      total.notOpen += one.notOpen;
      for (auto& reader : readers) {
        const auto frame = reader->readFrame();
        ASSERT_EQ(frame.opcode, 2) << sent;
        ASSERT_EQ(frame.payload, text) << sent;
      }
    }
    ASSERT_EQ(full, 20) << "the slow client's queue never filled";
    EXPECT_EQ(total.queued, 2u * sent + deliveredToSlow.size());
    if (policy == OverflowPolicy::refuse) {
      EXPECT_EQ(total.overLimit, 20u);
      EXPECT_EQ(total.closing + total.notOpen, 0u);
      // The slow client gets exactly the messages queued for it, in order.
      for (int i : deliveredToSlow) ASSERT_EQ(slow.readFrame().payload, message(i, size)) << i;
      EXPECT_TRUE(slow.quietFor(100ms));
      EXPECT_EQ(rig.log->all<ServerEvent::Disconnected>().size(), 0u);
    } else {
      EXPECT_EQ(total.closing, 1u);
      EXPECT_LE(total.notOpen, 19u);
      EXPECT_EQ(total.overLimit, 0u);
      ASSERT_TRUE(rig.log->waitCount<ServerEvent::Disconnected>(1));
      EXPECT_EQ(rig.log->all<ServerEvent::Disconnected>()[0].code, 1008);
      EXPECT_EQ(rig.server->stats().closedForOverflow, 1u);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Message limit and inflating

TEST(ServerMessageLimit, DefaultIs16MiBAndAFrameAnnouncingMoreFailsAtItsHeader) {
  EXPECT_EQ(ServerOptions{}.maxMessageSize, 16u * 1024 * 1024);
  EchoRig rig;
  RawClient client(rig.port);
  ASSERT_TRUE(client.handshake());
  const std::uint64_t length = 16ull * 1024 * 1024 + 1;
  std::string header = {'\x82', static_cast<char>(0x80 | 127)};
  for (int i = 7; i >= 0; --i) header += static_cast<char>((length >> (8 * i)) & 0xFF);
  header += std::string(4, '\x11');
  ASSERT_TRUE(client.send(header + std::string(1000, 'a')));
  const auto close = client.readFrame();
  ASSERT_EQ(close.opcode, 8);
  EXPECT_EQ(close.closeCode(), 1009);
}

// Raw deflate with a sync flush after each part, as permessage-deflate frames carry it (the
// final 00 00 FF FF left on, as within a message).
class Deflater {
public:
  Deflater() { deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
  ~Deflater() { deflateEnd(&stream_); }
  std::string part(const std::string& input) {
    std::string out(input.size() + 1024, '\0');
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    std::size_t used = 0;
    do {
      if (used == out.size()) out.resize(out.size() * 2);
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      stream_.avail_out = static_cast<uInt>(out.size() - used);
      deflate(&stream_, Z_SYNC_FLUSH);
      used = out.size() - stream_.avail_out;
    } while (stream_.avail_out == 0);
    out.resize(used);
    return out;
  }

private:
  z_stream stream_{};
};

// A compressed message whose fragments inflate past the limit fails at the fragment that passes
// it, before any final fragment: inflated bytes count as they come.
TEST(ServerMessageLimit, InflatedFragmentsCountAgainstTheLimitAsTheyCome) {
  ServerOptions options = quietOptions();
  options.perMessageDeflate = true;
  options.maxMessageSize = 1024 * 1024;
  EchoRig rig(options);
  RawClient client(rig.port);
  ASSERT_TRUE(client.handshake("Sec-WebSocket-Extensions: permessage-deflate\r\n"));
  ASSERT_NE(client.response().find("permessage-deflate"), std::string::npos);
  Deflater deflater;
  const std::string zeros(768 * 1024, '\0');
  const std::string first = deflater.part(zeros);
  const std::string second = deflater.part(zeros);
  ASSERT_LT(first.size() + second.size(), 8u * 1024) << "a bomb: small on the wire";
  ASSERT_TRUE(client.send(clientFrame(0x42, first) + clientFrame(0x00, second)));
  const auto close = client.readFrame();
  ASSERT_EQ(close.opcode, 8);
  EXPECT_EQ(close.closeCode(), 1009);
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(rig.log->all<ServerEvent::Binary>().size(), 0u);
}

// Messages that inflate to more than the budget allows leave the connection unread for a while
// (counted), and still arrive whole; without a budget there is no pause.
TEST(ServerMessageLimit, InflateBudgetPausesReadingAndLosesNothing) {
  // 3 MiB inflated against 128 KiB a second: a pause, however slowly a loaded machine inflates
  // (the budget would refill only after some twenty seconds).
  for (const std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{128 * 1024}}) {
    SCOPED_TRACE(budget);
    ServerOptions options = quietOptions();
    options.perMessageDeflate = true;
    options.maxInflateBytesPerSecond = budget;
    EchoRig rig(options, /*echo=*/false);
    RawClient client(rig.port);
    ASSERT_TRUE(client.handshake("Sec-WebSocket-Extensions: permessage-deflate\r\n"));
    Deflater deflater;
    const std::string zeros(1024 * 1024, '\0');
    std::string wire;
    for (int i = 0; i < 3; ++i) {
      std::string part = deflater.part(zeros);
      part.resize(part.size() - 4);  // a message's final 00 00 FF FF goes unsent
      wire += clientFrame(0xC2, part);
    }
    ASSERT_TRUE(client.send(wire));
    // Should the three arrive in separate reads, each waits out the debt of the one before.
    ASSERT_TRUE(rig.log->waitCount<ServerEvent::Binary>(3, std::chrono::seconds(60)));
    for (const auto& binary : rig.log->all<ServerEvent::Binary>()) EXPECT_EQ(binary.data, Bytes(zeros.size(), 0));
    if (budget == 0) {
      EXPECT_EQ(rig.server->stats().inflatePauses, 0u);
    } else {
      // The events reach the delegate's queue before the reading thread, done with the read that
      // carried them, counts the pause it then takes.
      EXPECT_TRUE(waitUntil([&] { return rig.server->stats().inflatePauses >= 1; }));
    }
  }
}

}  // namespace
}  // namespace velmora
