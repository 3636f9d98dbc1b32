// Our own engine against a server scripted byte by byte.

#include "ws_client_support.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

namespace velmora {
namespace {

using namespace testing_net;

// A scripted server and a client of our own engine connected to it.
struct Rig {
  // Builds the own engine, with permessage-deflate when `deflate` is set, and lets `configure`
  // change it before any client exists. It then gives the socket's request a timeout in seconds:
  // 10 unless a test passes another, such as 1.5 in the handshake timeout test.
  explicit Rig(ScriptedServer::Script script, bool deflate = false, double timeout = 10,
               std::function<void(WSEngine&)> configure = {})
      : server(std::move(script)) {
    // The cast relies on EngineKind::own yielding a WSEngine; the typed pointer is what lets
    // `configure` reach engine-only setters such as setMaxMessageSize or setPingInterval.
    engine = std::static_pointer_cast<WSEngine>(makeEngine(EngineKind::own, deflate));
    if (configure) configure(*engine);
    client = std::make_unique<Client>(engine, server.url());
    // request() hands back a copy, so the changed timeout takes effect only once it is stored back
    // through setRequest below.
    platform::URLRequest request = client->socket->request();
    request.timeoutInterval = timeout;
    client->socket->setRequest(request);
  }
  // The client lets go of its socket first, so that no scripted server waits for it.
  ~Rig() { client->socket->forceDisconnect(); }

  // Members are destroyed in reverse order of declaration, so the client goes first, then the
  // server, then the engine.
  std::shared_ptr<WSEngine> engine;
  // Started from the script in the initializer list; every rig's script runs on the server's own
  // thread, not the test's.
  ScriptedServer server;
  std::unique_ptr<Client> client;
};

// Accepts the upgrade, runs `then`, and records every frame the client sends until it closes.
struct Upgraded {
  // Runs right after the upgrade response and before any frame is read, so whatever it writes
  // reaches the client ahead of the server's reading; frames the client sends meanwhile wait in
  // TCP and are still recorded.
  std::function<void(tcp::socket&)> then;
  // Appended to the upgrade response, e.g. a Sec-WebSocket-Extensions line that negotiates
  // compression.
  std::string extraHeaders;
  // Guards `frames`, which the server thread appends to while the test thread copies it through
  // sent().
  std::mutex mutex;
  std::vector<ClientFrame> frames;
  // Set by the server thread only after the reading loop returns, so once it is true sent() holds
  // every frame the client wrote.
  std::atomic<bool> closed{false};

  // The script captures `this`, so the Upgraded object must outlive the server thread; each test
  // declares it before its Rig, so the rig and its server are destroyed first.
  ScriptedServer::Script script() {
    return [this](tcp::socket& socket, auto*) {
      const auto request = readRequest(socket);
      writeBytes(socket, nullptr, upgradeResponse(request, extraHeaders));
      if (then) then(socket);
      // Each frame the client sends is copied in under the lock until the helper returns.
      readFramesAnsweringClose(socket, [&](const ClientFrame& frame) {
        std::lock_guard lock(mutex);
        frames.push_back(frame);
      });
      closed = true;
    };
  }
  // Returns a copy, so the caller can inspect the frames while the server thread may still append.
  std::vector<ClientFrame> sent() {
    std::lock_guard lock(mutex);
    return frames;
  }
  // Polls every 5 ms and returns the final state of `closed`, so false means the limit passed
  // before the server finished reading.
  bool waitClosed(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return closed;
  }
};

// A close payload starts with its status code as two big-endian bytes; for bytes 0x03 0xE8 this
// gives 3 * 256 + 232 = 1000. A payload shorter than two bytes, as in an empty close, yields 0.
std::uint16_t closeCodeOf(const ClientFrame& frame) {
  if (frame.payload.size() < 2) return 0;
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(frame.payload[0]) << 8 |
                                    static_cast<std::uint8_t>(frame.payload[1]));
}

// Each case answers the upgrade badly. The client must fail the connect, report the Error first,
// close its socket and never report Connected or a message.
TEST(ClientHandshake, BadAnswersFailWithoutConnecting) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& request)> answer;
  };
  // The first two cases send a correct response except for the accept value, either a fixed one
  // that does not match the key or an empty one; the others get the accept right and break
  // something else.
  const Case cases[] = {
      {"wrong accept", [](const auto& r) { return upgradeResponse(r, "", "AAAAAAAAAAAAAAAAAAAAAAAAAAA="); }},
      {"no accept", [](const auto& r) { return upgradeResponse(r, "", ""); }},
      {"no Upgrade",
       [](const auto& r) {
         // The accept is computed from the request's own key, so the missing Upgrade header is the
         // only fault in this answer.
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                FoundationSecurity::acceptValue(headerValue(r, "Sec-WebSocket-Key")) + "\r\n\r\n";
       }},
      {"200", [](const auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"); }},
      {"unknown extension", [](const auto& r) { return upgradeResponse(r, "Sec-WebSocket-Extensions: x-zip\r\n"); }},
      {"subprotocol not offered", [](const auto& r) { return upgradeResponse(r, "Sec-WebSocket-Protocol: chat\r\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> sawEOF{false};
    // The server waits up to 10 s for the client to drop the connection before marking the end.
    Rig rig([&](tcp::socket& socket, auto*) {
      const auto request = readRequest(socket);
      writeBytes(socket, nullptr, c.answer(request));
      readUntilClosed(socket, nullptr, 10s);
      sawEOF = true;
    });
    EXPECT_FALSE(rig.client->connect());
    const auto events = rig.client->events();
    ASSERT_FALSE(events.empty());
    // An end event placed ahead of the Error would hide what caused the failure, hence the
    // message.
    EXPECT_TRUE(std::holds_alternative<WebSocketEvent::Error>(events[0].value)) << "the end overtook its cause";
    EXPECT_TRUE(rig.client->error());
    // Joining first means the server thread has finished writing `sawEOF` before it is read.
    rig.server.join();
    EXPECT_TRUE(sawEOF) << "the client must close the socket";
    EXPECT_EQ(rig.client->countLocked<WebSocketEvent::Connected>(), 0u);
    EXPECT_EQ(rig.client->countLocked<WebSocketEvent::Text>(), 0u);
  }
}

// The server only reads, so with a 1.5 s timeout the connect fails on one deadline or the other.
TEST(ClientHandshake, AnAnswerThatNeverComesTimesOut) {
  // The server accepts and never answers. The engine's deadline covers the upgrade; on a loaded
  // machine the TCP connect itself may use up the time, and then the transport's own deadline
  // reports it. Either way the failure is a timeout, never a connection.
  Rig rig([](tcp::socket& socket, auto*) { readUntilClosed(socket, nullptr, 10s); }, false, 1.5);
  EXPECT_FALSE(rig.client->connect());
  const auto events = rig.client->events();
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<WebSocketEvent::Error>(events[0].value)) << "the end overtook its cause";
  const auto error = std::get<WebSocketEvent::Error>(events[0].value).error;
  ASSERT_TRUE(error);
  // Either the engine's own handshake deadline fired, giving a protocol error, or the transport's
  // did, giving a timed_out system error; any other error fails the test.
  if (auto handshake = errorAs<WSError>(error)) {
    EXPECT_EQ(handshake->type, ErrorType::protocolError);
    EXPECT_EQ(handshake->message, "opening handshake timed out");
  } else {
    auto transport = errorAs<boost::system::system_error>(error);
    ASSERT_TRUE(transport) << "neither a handshake nor a transport timeout";
    EXPECT_EQ(transport->code(), boost::asio::error::timed_out);
  }
  EXPECT_EQ(rig.client->countLocked<WebSocketEvent::Connected>(), 0u);
}

// The response is written one byte at a time to force the header parser through many partial
// reads, and its last byte shares a write with a frame. The text must still come after Connected.
TEST(ClientHandshake, HeaderAndFirstFramesInOneReadKeepTheirOrder) {
  Rig rig([](tcp::socket& socket, auto*) {
    const auto request = readRequest(socket);
    // The response a byte at a time, then its last byte together with a frame.
    const std::string response = upgradeResponse(request);
    // `i + 1 < size` stops one byte short: for a 129-byte response it writes bytes 0 to 127 one by
    // one, and the next line sends byte 128 with the frame.
    for (std::size_t i = 0; i + 1 < response.size(); ++i) writeBytes(socket, nullptr, response.substr(i, 1));
    // 0x81 is FIN plus opcode 1 (text) in RFC 6455 terms.
    writeBytes(socket, nullptr, response.substr(response.size() - 1) + frameBytes(0x81, "first"));
    readUntilClosed(socket, nullptr, 5s);
  });
  ASSERT_TRUE(rig.client->connect());
  ASSERT_TRUE(rig.client->waitForEvent<WebSocketEvent::Text>());
  const auto events = rig.client->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<WebSocketEvent::Connected>(events[0].value));
  EXPECT_EQ(std::get<WebSocketEvent::Text>(events[1].value).text, "first");
}

// Each case sends a faulty frame followed by a valid text and a close. The client must answer with
// its own close carrying the case's code, deliver neither later frame as a message, and report
// exactly one Error.
TEST(ClientProtocol, FailuresCloseWithTheirCodeAndIgnoreWhatFollows) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t code;
  };
  // The (pointer, length) constructor keeps all 10 bytes; constructing from the literal alone
  // would stop at the first zero byte.
  const std::string bigLength = std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x01", 10);
  // Codes follow RFC 6455: 1002 for protocol errors, 1007 for invalid payload data, 1009 for a
  // message too big. 0xA1 and 0xC1 set a reserved bit on a text frame, 0x83 uses opcode 3, 0x09 is
  // a ping without FIN, 0x80 a continuation with nothing to continue, and 0x01 a text start
  // without FIN.
  const Case cases[] = {
      {"masked server frame", frameBytes(0x81, "hi", true), 1002},
      {"RSV2", frameBytes(0xA1, "hi"), 1002},
      {"RSV1 without negotiation", frameBytes(0xC1, "hi"), 1002},
      {"reserved opcode", frameBytes(0x83, "hi"), 1002},
      {"fragmented ping", frameBytes(0x09, "hi"), 1002},
      {"continuation without a start", frameBytes(0x80, "hi"), 1002},
      {"text that is not UTF-8", frameBytes(0x81, "\xC0\xAF"), 1007},
      {"bad UTF-8 in a first fragment", frameBytes(0x01, "ok\xED\xA0\x80"), 1007},
      {"length with its top bit set", bigLength, 1002},
      {"message over the limit", frameBytes(0x82, std::string(2000, 'x')), 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upgraded server;
    // Captures `c` by reference; that holds because the rig and its server thread end within this
    // iteration.
    server.then = [&](tcp::socket& socket) {
      // After the fault: a message and a close that must not be processed.
      writeBytes(socket, nullptr, c.bytes + frameBytes(0x81, "after") + frameBytes(0x88, closePayload(1000)));
    };
    // The 1000-byte limit makes the 2000-byte message fail with 1009 while all other cases stay
    // under it.
    Rig rig(server.script(), false, 10, [](WSEngine& engine) { engine.setMaxMessageSize(1000); });
    ASSERT_TRUE(rig.client->connect());
    ASSERT_TRUE(rig.client->waitForEvent<WebSocketEvent::Error>());
    ASSERT_TRUE(server.waitClosed());
    const auto sent = server.sent();
    ASSERT_FALSE(sent.empty());
    // Opcode 8 is close; the client's last frame must be its close.
    EXPECT_EQ(sent.back().opcode, 8);
    EXPECT_EQ(closeCodeOf(sent.back()), c.code);
    EXPECT_EQ(rig.client->countLocked<WebSocketEvent::Text>(), 0u);
    EXPECT_EQ(rig.client->countLocked<WebSocketEvent::Error>(), 1u);
    EXPECT_TRUE(rig.client->waitIdle());
  }
}

TEST(ClientControl, PingsArePongedUntilACloseArrives) {
  // With `respond` off the engine must send no pong, while the close handling is the same in both
  // runs.
  for (bool respond : {true, false}) {
    SCOPED_TRACE(respond);
    Upgraded server;
    server.then = [](tcp::socket& socket) {
      writeBytes(socket, nullptr, frameBytes(0x89, "p1"));
      // The pause lets the pong for p1 go out before the close arrives. p2 follows the close in
      // the same write, so it must be neither answered nor delivered; hence exactly one Ping
      // event.
      std::this_thread::sleep_for(100ms);
      writeBytes(socket, nullptr, frameBytes(0x88, closePayload(1001, "away")) + frameBytes(0x89, "p2"));
    };
    Rig rig(server.script(), false, 10, [respond](WSEngine& engine) { engine.setRespondToPingWithPong(respond); });
    ASSERT_TRUE(rig.client->connect());
    ASSERT_TRUE(rig.client->waitForEvent<WebSocketEvent::Disconnected>());
    ASSERT_TRUE(server.waitClosed());
    const auto sent = server.sent();
    std::vector<ClientFrame> pongs;
    for (const auto& f : sent) {
      // Opcode 10 is pong.
      if (f.opcode == 10) pongs.push_back(f);
    }
    if (respond) {
      ASSERT_EQ(pongs.size(), 1u);
      EXPECT_EQ(pongs[0].payload, "p1");
      // Every client frame must be masked.
      EXPECT_TRUE(pongs[0].masked);
    } else {
      EXPECT_TRUE(pongs.empty());
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().opcode, 8);
    // The client echoes the peer's code 1001 in its reply.
    EXPECT_EQ(closeCodeOf(sent.back()), 1001);
    const auto closed = rig.client->all<WebSocketEvent::Disconnected>()[0];
    EXPECT_EQ(closed.code, 1001);
    EXPECT_EQ(closed.reason, "away");
    EXPECT_EQ(rig.client->countLocked<WebSocketEvent::Ping>(), 1u);
  }
}

// An owner that answers a ping with writes of its own (here while the event is being delivered,
// on the engine's queue) still finds the automatic pong ahead of them on the wire.
TEST(ClientControl, ThePongLeavesBeforeWhatTheOwnerWritesOnHearingThePing) {
  Upgraded server;
  server.then = [](tcp::socket& socket) { writeBytes(socket, nullptr, frameBytes(0x89, "p")); };
  Rig rig(server.script());
  // A weak pointer, because the handler is stored in the socket itself and a strong capture would
  // keep the socket alive through its own handler.
  std::weak_ptr<WebSocket> weak = rig.client->socket;
  // The Client's recording handler is kept and called first, so events() and the waits still see
  // every event.
  auto record = rig.client->socket->onEvent();
  rig.client->socket->setOnEvent([record, weak](const WebSocketEvent& event) {
    record(event);
    if (!std::holds_alternative<WebSocketEvent::Ping>(event.value)) return;
    if (auto socket = weak.lock()) {
      socket->write(std::string("heard"));
      socket->disconnect();
    }
  });
  ASSERT_TRUE(rig.client->connect());
  ASSERT_TRUE(server.waitClosed());
  const auto sent = server.sent();
  // Exactly pong, the owner's text, then the close: nothing else may slip in between.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].opcode, 10);
  EXPECT_EQ(sent[0].payload, "p");
  EXPECT_EQ(sent[1].opcode, 1);
  EXPECT_EQ(sent[1].payload, "heard");
  EXPECT_EQ(sent[2].opcode, 8);
}

// Keepalive pings go out while the connection is open, answered pongs keep it alive, and none
// follows our close frame, however long the peer takes to answer it.
TEST(ClientKeepalive, PingsGoOutWhileOpenAndStopWithOurClose) {
  std::atomic<int> pings{0};
  std::atomic<int> afterClose{0};
  std::atomic<bool> sawClose{false};
  Rig rig([&](tcp::socket& socket, auto*) {
    const auto request = readRequest(socket);
    writeBytes(socket, nullptr, upgradeResponse(request));
    // Answers each ping with a pong echoing its payload, ignores other opcodes, stops on our close
    // and returns if reading fails.
    while (true) {
      auto frame = readFrame(socket);
      if (frame.opcode < 0) return;
      if (frame.opcode == 8) break;
      if (frame.opcode != 9) continue;
      EXPECT_TRUE(frame.masked);
      EXPECT_TRUE(frame.payload.empty());
      ++pings;
      writeBytes(socket, nullptr, frameBytes(0x8A, frame.payload));
    }
    sawClose = true;
    // A window of many ping intervals before the close is answered: nothing may arrive in it.
    socket.non_blocking(true);
    // With a 20 ms ping interval, 300 ms spans about 15 intervals in which a keepalive ping could
    // wrongly go out.
    const auto until = std::chrono::steady_clock::now() + 300ms;
    std::string late;
    while (std::chrono::steady_clock::now() < until) {
      char buffer[256];
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (n > 0) late.append(buffer, n);
      std::this_thread::sleep_for(5ms);
    }
    afterClose = static_cast<int>(late.size());
    // Back to blocking so the close reply and readUntilClosed behave as elsewhere.
    socket.non_blocking(false);
    writeBytes(socket, nullptr, frameBytes(0x88, closePayload(1000)));
    readUntilClosed(socket, nullptr, 10s);
  }, false, 10, [](WSEngine& engine) {
    // Pings every 20 ms; the 10 s pong timeout is far longer than the test, so only our own
    // disconnect ends the connection.
    engine.setPingInterval(0.02);
    engine.setPongTimeout(10);
  });
  EXPECT_DOUBLE_EQ(rig.client->socket->pingInterval(), 0.02);
  EXPECT_DOUBLE_EQ(rig.client->socket->pongTimeout(), 10);
  std::weak_ptr<WebSocket> weak = rig.client->socket;
  auto record = rig.client->socket->onEvent();
  // A shared counter, so every copy of the handler counts the same pongs.
  auto pongs = std::make_shared<std::atomic<int>>(0);
  rig.client->socket->setOnEvent([record, weak, pongs](const WebSocketEvent& event) {
    record(event);
    // The third pong triggers our disconnect, which is why at least 3 pings must have reached the
    // server.
    if (std::holds_alternative<WebSocketEvent::Pong>(event.value) && ++*pongs == 3) {
      if (auto socket = weak.lock()) socket->disconnect();
    }
  });
  ASSERT_TRUE(rig.client->connect());
  ASSERT_TRUE(rig.client->waitForEvent<WebSocketEvent::Disconnected>());
  // After the join, every value the server thread wrote is final.
  rig.server.join();
  EXPECT_TRUE(sawClose);
  EXPECT_GE(pings, 3);
  EXPECT_EQ(afterClose, 0) << "bytes after our close frame";
  EXPECT_EQ(rig.client->countLocked<WebSocketEvent::Error>(), 0u);
  EXPECT_TRUE(rig.client->waitIdle());
}

// A peer that stops answering pings fails the connection once the pong timeout has passed.
TEST(ClientKeepalive, AMissingPongFailsTheConnectionWith1011) {
  // No pong ever comes back, so with pings every 50 ms the 200 ms pong timeout runs out and the
  // engine fails the connection itself.
  Upgraded server;  // records frames and never answers a ping
  Rig rig(server.script(), false, 10, [](WSEngine& engine) {
    engine.setPingInterval(0.05);
    engine.setPongTimeout(0.2);
  });
  ASSERT_TRUE(rig.client->connect());
  ASSERT_TRUE(rig.client->waitForEvent<WebSocketEvent::Error>());
  ASSERT_TRUE(server.waitClosed());
  auto error = errorAs<WSError>(rig.client->error());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "no pong within the ping timeout");
  EXPECT_EQ(error->code, 1011);
  const auto sent = server.sent();
  ASSERT_GE(sent.size(), 2u);
  // The first frame the server sees is a keepalive ping (opcode 9), the last the client's close
  // with 1011.
  EXPECT_EQ(sent.front().opcode, 9);
  EXPECT_EQ(sent.back().opcode, 8);
  EXPECT_EQ(closeCodeOf(sent.back()), 1011);
}

TEST(ClientClose, OurCloseWaitsForThePeerOrTheTimeout) {
  // When the peer never answers our close, the 0.3 s close timeout ends the connection and no
  // Disconnected is reported; when it answers, exactly one is.
  for (bool peerAnswers : {true, false}) {
    SCOPED_TRACE(peerAnswers);
    std::atomic<bool> gotClose{false};
    std::string closeBytes;
    Rig rig([&](tcp::socket& socket, auto*) {
      const auto request = readRequest(socket);
      writeBytes(socket, nullptr, upgradeResponse(request));
      // Only one frame is read: our close. A frame sent after it would make `gotClose` irrelevant
      // but would still be on the wire.
      auto frame = readFrame(socket);
      closeBytes = frame.payload;
      gotClose = frame.opcode == 8;
      // A message still in flight from us is delivered before the close completes.
      writeBytes(socket, nullptr, frameBytes(0x81, "late"));
      if (peerAnswers) writeBytes(socket, nullptr, frameBytes(0x88, closePayload(1000)));
      readUntilClosed(socket, nullptr, 10s);
    }, false, 10, [](WSEngine& engine) { engine.setCloseTimeout(0.3); });
    ASSERT_TRUE(rig.client->connect());
    rig.client->socket->disconnect();
    rig.client->socket->write(std::string("after close"));  // refused: nothing follows our close
    rig.server.join();
    EXPECT_TRUE(gotClose);
    // Bytes 0x03 0xE8 are code 1000 in big-endian order, with no reason text.
    EXPECT_EQ(closeBytes, std::string("\x03\xE8", 2));
    EXPECT_TRUE(rig.client->waitIdle());
    EXPECT_EQ(rig.client->countLocked<WebSocketEvent::Text>(), 1u);
    EXPECT_EQ(rig.client->countLocked<WebSocketEvent::Disconnected>(), peerAnswers ? 1u : 0u);
  }
}

// The client reports the peer's close code and echoes it; codes it must reject are reported and
// echoed as 1002.
TEST(ClientClose, ReceivedCodesAreReportedAndEchoed) {
  struct Case {
    const char* name;
    std::string payload;
    std::uint16_t code;
  };
  // An empty close counts as 1000. 4999 is the top of the private range and is accepted, while
  // 5000 and the reserved 1005 are rejected.
  const Case cases[] = {
      {"empty", "", 1000},
      {"going away", closePayload(1001), 1001},
      {"private code", closePayload(4999, "x"), 4999},
      {"above 4999", closePayload(5000), 1002},
      {"reserved 1005", closePayload(1005), 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upgraded server;
    server.then = [&](tcp::socket& socket) { writeBytes(socket, nullptr, frameBytes(0x88, c.payload)); };
    Rig rig(server.script());
    ASSERT_TRUE(rig.client->connect());
    ASSERT_TRUE(rig.client->waitForEvent<WebSocketEvent::Disconnected>());
    ASSERT_TRUE(server.waitClosed());
    EXPECT_EQ(rig.client->all<WebSocketEvent::Disconnected>()[0].code, c.code);
    // The client's reply is the only frame it sends.
    ASSERT_EQ(server.sent().size(), 1u);
    EXPECT_EQ(closeCodeOf(server.sent()[0]), c.code);
  }
}

TEST(ClientClose, AFinalMessageComesBeforeTheEOF) {
  Rig rig([](tcp::socket& socket, auto*) {
    const auto request = readRequest(socket);
    // A text split into a start without FIN (0x01) and a final continuation (0x80). The script
    // then returns, so the connection ends without any close frame.
    writeBytes(socket, nullptr, upgradeResponse(request) + frameBytes(0x01, "la") + frameBytes(0x80, "st"));
  });
  ASSERT_TRUE(rig.client->connect());
  ASSERT_TRUE(rig.client->waitForEvent<WebSocketEvent::Cancelled>());
  const auto events = rig.client->events();
  // Connected, the whole text "last", then Cancelled for the bare end of the connection, in that
  // order and nothing more.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<WebSocketEvent::Text>(events[1].value).text, "last");
  EXPECT_TRUE(std::holds_alternative<WebSocketEvent::Cancelled>(events[2].value));
}

TEST(ClientWrites, RefusalsSendNothingAndSayWhy) {
  Upgraded server;
  Rig rig(server.script());
  std::atomic<int> plainCalls{0};
  std::vector<std::string> refusals;
  std::mutex mutex;
  // Records the WSError message of each result completion, or "sent" when the result carries no
  // WSError.
  auto expectRefusal = [&](std::exception_ptr e) {
    std::lock_guard lock(mutex);
    auto error = errorAs<WSError>(e);
    refusals.push_back(error ? error->message : "sent");
  };
  // Before the connection is open.
  rig.client->socket->write(std::string("early"), [&] { ++plainCalls; });
  // Before connect, a write with a result completion is refused with "not connected", while the
  // plain-completion write above never calls its completion.
  rig.client->socket->write(std::string("early"), WriteResultCompletion(expectRefusal));
  // Gives the early refusals time to land before connecting, so they come first in `refusals`.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(rig.client->connect());
  rig.client->socket->writeStringData(Bytes{0xC0, 0xAF}, WriteResultCompletion(expectRefusal));
  // Invalid UTF-8 text through a plain completion is neither sent nor completed; plainCalls stays
  // 0.
  rig.client->socket->write(std::string("\xFF"), [&] { ++plainCalls; });
  // 126 bytes is one over the 125-byte limit RFC 6455 sets for control frames.
  rig.client->socket->writePing(Bytes(126, 'p'), WriteResultCompletion(expectRefusal));
  rig.client->socket->write(std::string("ok"), WriteResultCompletion(expectRefusal));
  rig.client->socket->disconnect();
  ASSERT_TRUE(server.waitClosed());
  // Held for the rest of the test because completions may run on other threads.
  std::lock_guard lock(mutex);
  EXPECT_EQ(refusals, (std::vector<std::string>{"not connected", "not valid UTF-8 data",
                                                "control frame payload longer than 125 bytes", "sent"}));
  EXPECT_EQ(plainCalls.load(), 0);
  const auto sent = server.sent();
  // Of everything written, only "ok" reaches the wire, followed by our close.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, "ok");
  EXPECT_EQ(sent[1].opcode, 8);
}

TEST(ClientCompression, NegotiatedWithoutWindowBitsStillInflatesAndControlFramesStayPlain) {
  Upgraded server;
  server.extraHeaders = "Sec-WebSocket-Extensions: permessage-deflate\r\n";
  server.then = [](tcp::socket& socket) {
    // 0xC1 is a final text frame with RSV1 set, marking it as compressed; the ping after it must
    // be answered with an uncompressed pong.
    writeBytes(socket, nullptr, frameBytes(0xC1, deflateMessage("squeezed squeezed squeezed")) + frameBytes(0x89, "p"));
  };
  Rig rig(server.script(), true);
  ASSERT_TRUE(rig.client->connect());
  ASSERT_TRUE(rig.client->waitForEvent<WebSocketEvent::Ping>());
  EXPECT_EQ(rig.client->all<WebSocketEvent::Text>()[0].text, "squeezed squeezed squeezed");
  rig.client->socket->write(std::string(1000, 'z'));
  rig.client->socket->writePing(Bytes{'q'});
  rig.client->socket->disconnect();
  ASSERT_TRUE(server.waitClosed());
  const auto sent = server.sent();
  ASSERT_EQ(sent.size(), 4u);  // pong, text, ping, close
  for (const auto& f : sent) {
    // RSV1 is the highest of the three reserved bits, so a compressed frame reads rsv 4; only the
    // text may carry it, never the pong, ping or close.
    EXPECT_EQ(f.rsv, f.opcode == 1 ? 4 : 0) << "opcode " << f.opcode;
  }
  // 1000 repeated bytes deflate far below 100, which shows the text really was compressed.
  EXPECT_LT(sent[1].payload.size(), 100u);
}

TEST(ClientCompression, CorruptDataFailsWith1007) {
  Upgraded server;
  server.extraHeaders = "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=15\r\n";
  server.then = [](tcp::socket& socket) {
    // Five bytes that are not valid deflate data, in a frame marked compressed, so inflating must
    // fail with 1007 and no Text is delivered.
    writeBytes(socket, nullptr, frameBytes(0xC1, std::string("\xFF\xFF\xFF\xFF\xFF", 5)));
  };
  Rig rig(server.script(), true);
  ASSERT_TRUE(rig.client->connect());
  ASSERT_TRUE(rig.client->waitForEvent<WebSocketEvent::Error>());
  ASSERT_TRUE(server.waitClosed());
  auto error = errorAs<WSError>(rig.client->error());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Error on decompressing");
  EXPECT_EQ(closeCodeOf(server.sent().back()), 1007);
  EXPECT_EQ(rig.client->countLocked<WebSocketEvent::Text>(), 0u);
}

TEST(ClientReconnect, TheSameSocketConnectsAgainAfterEveryKindOfEnd) {
  // One engine and Client serve every step, so state left by each kind of end must not spoil the
  // next connect.
  auto engine = std::static_pointer_cast<WSEngine>(makeEngine(EngineKind::own, true));
  // The port-1 address is only a starting request; each step replaces it with its own server's
  // URL.
  Client client(engine, "ws://127.0.0.1:1/");
  struct Step {
    const char* name;
    std::function<void(tcp::socket&, const std::string& request)> script;
    bool opens;
  };
  const Step steps[] = {
      {"server close", [](tcp::socket& s, const std::string& r) {
         writeBytes(s, nullptr, upgradeResponse(r, "Sec-WebSocket-Extensions: permessage-deflate\r\n") +
                                    frameBytes(0x88, closePayload(1000)));
         readUntilClosed(s, nullptr, 5s);
       }, true},
      {"EOF", [](tcp::socket& s, const std::string& r) { writeBytes(s, nullptr, upgradeResponse(r)); }, true},
      {"handshake failure", [](tcp::socket& s, const std::string&) {
         writeBytes(s, nullptr, "HTTP/1.1 403 Forbidden\r\n\r\n");
         readUntilClosed(s, nullptr, 5s);
       }, false},
      {"header cut short", [](tcp::socket& s, const std::string&) {
         writeBytes(s, nullptr, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: webs");
       }, false},
      {"forced", [](tcp::socket& s, const std::string& r) {
         writeBytes(s, nullptr, upgradeResponse(r));
         readUntilClosed(s, nullptr, 5s);
       }, true},
      {"no extension after one", [](tcp::socket& s, const std::string& r) {
         writeBytes(s, nullptr, upgradeResponse(r));
         auto frame = readFrame(s);
         writeBytes(s, nullptr, frameBytes(0x81, frame.rsv == 0 ? "plain" : "compressed"));
         readUntilClosed(s, nullptr, 5s);
       }, true},
  };
  // Counts connections that opened, since events build up across steps and waitForEvent(n) waits
  // for the n-th Connected overall.
  std::size_t connects = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ScriptedServer server([&](tcp::socket& socket, auto*) { step.script(socket, readRequest(socket)); });
    client.socket->setRequest(platform::URLRequest(platform::URL::parse(server.url())));
    ASSERT_TRUE(client.waitIdle());
    // Error and Cancelled are the two kinds of end; a failed step must add at least one more than
    // the baseline taken before connect.
    const auto ends = [](const std::vector<WebSocketEvent>& events) {
      return Client::count<WebSocketEvent::Error>(events) + Client::count<WebSocketEvent::Cancelled>(events);
    };
    const std::size_t endsBefore = ends(client.events());
    client.socket->connect();
    if (!step.opens) {
      ASSERT_TRUE(client.waitFor([&](const auto& events) { return ends(events) > endsBefore; }));
      // The end seen may be a late one of the step before; this attempt is over only once its
      // server is done and the engine is idle again.
      server.join();
      ASSERT_TRUE(client.waitIdle());
      continue;
    }
    ASSERT_TRUE(client.waitForEvent<WebSocketEvent::Connected>(++connects));
    // The forced step ends from our side while the server keeps reading.
    if (std::string(step.name) == "forced") client.socket->forceDisconnect();
    if (std::string(step.name) == "no extension after one") {
      // 200 bytes, which the server answers with "plain" only if the frame's rsv is 0.
      client.socket->write(std::string(200, 'a'));
      ASSERT_TRUE(client.waitForEvent<WebSocketEvent::Text>());
      EXPECT_EQ(client.all<WebSocketEvent::Text>().back().text, "plain");
      client.socket->forceDisconnect();
    }
    server.join();
  }
}

// permessage-deflate as the engine sees it, with a gate at the start of each inflate: the test
// holds an inflate there to reconnect while it runs, without depending on luck for the timing.
class GatedCompression : public CompressionHandler {
public:
  // Each override forwards to the real handler; only decompressInto adds the gate.
  void load(const std::map<std::string, std::string>& headers) override { real_.load(headers); }
  std::optional<Bytes> decompress(std::span<const std::uint8_t> data, bool isFinal) override {
    return real_.decompress(data, isFinal);
  }
  std::optional<Bytes> compress(std::span<const std::uint8_t> data) override { return real_.compress(data); }
  void reset() override { real_.reset(); }
  CompressionNegotiation negotiation() const override { return real_.negotiation(); }
  // While holding, each call counts itself in `held_`, wakes holdNextInflate and waits up to 20 s
  // for release(). The lock is dropped before the real inflate, so release() and holdNextInflate
  // never block behind it.
  bool decompressInto(std::span<const std::uint8_t> data, bool isFinal, Bytes& message, std::uint64_t maxSize) override {
    {
      std::unique_lock lock(mutex_);
      if (holding_) {
        ++held_;
        changed_.notify_all();
        changed_.wait_for(lock, 20s, [&] { return !holding_; });
      }
    }
    return real_.decompressInto(data, isFinal, message, maxSize);
  }

  // Holds the next inflate; returns once one is held.
  bool holdNextInflate() {
    std::unique_lock lock(mutex_);
    // Only the next inflate to start is held. Comparing against `held_` as it was before means an
    // earlier hold cannot satisfy the wait, and false comes back after 20 s.
    holding_ = true;
    const int before = held_;
    return changed_.wait_for(lock, 20s, [&] { return held_ > before; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Clears the gate for every waiting and later inflate until holdNextInflate is called again.
    holding_ = false;
    changed_.notify_all();
  }

private:
  WSCompression real_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  int held_ = 0;
};

// Connecting again straight after forceDisconnect(), while the frame queue is still inflating a
// large compressed message of the connection just dropped: the new connection's compression
// state must not be set up under that inflate (before it was guarded, the decompressor was reset
// and freed from the connecting thread while the inflate used it; ThreadSanitizer reports that
// race here). Every message delivered is whole and its connection's own, and every connection
// opens without an error.
TEST(ClientReconnect, ReconnectingWhileALargeDeflatedMessageIsInflated) {
  // The message of the n-th connection: 16 MiB that deflate to about 16 KiB. Each connection gets
  // its own message over and over, each compressed on its own.
  const auto messageOf = [](int n) {
    // 16 * 1024 * 1024 = 16,777,216 bytes of 'z', whose first bytes are replaced by the
    // connection's tag so each connection's message differs.
    std::string message(16 * 1024 * 1024, 'z');
    const std::string tag = "connection " + std::to_string(n);
    std::copy(tag.begin(), tag.end(), message.begin());
    return message;
  };
  // Incremented per served connection, so the first one sends the message of connection 1,
  // matching the loop's `i`.
  std::atomic<int> served{0};
  LoopServer server([&](tcp::socket& socket) {
    const auto request = readRequest(socket);
    if (request.empty()) return;
    // 0xC2 is a final binary frame with RSV1 set; server_no_context_takeover lets every copy be
    // deflated on its own.
    const std::string frame = frameBytes(0xC2, deflateMessage(messageOf(++served)));
    writeBytes(socket, nullptr,
               upgradeResponse(request, "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n"));
    // The same frame is written over and over until a write fails, i.e. until the client has gone.
    boost::system::error_code ec;
    while (!ec) asio::write(socket, asio::buffer(frame), ec);
  });

  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    // Changed before the previous connection's held inflate is released, so any message of the old
    // connection delivered later counts as wrong.
    std::string expected;  // the message of the connection under way
    int connected = 0, messages = 0, wrong = 0, errors = 0;
  };
  // Shared so the handler owns its own reference to the counters.
  auto seen = std::make_shared<Seen>();
  auto compression = std::make_shared<GatedCompression>();
  auto engine = WSEngine::create(TCPTransport::create(), nullptr, nullptr, compression);
  auto socket = WebSocket::create(platform::URLRequest(platform::URL::parse(server.url())), engine);
  socket->setCallbackQueue(CallbackQueue::inlineDelivery());
  socket->setOnEvent([seen](const WebSocketEvent& event) {
    std::lock_guard lock(seen->mutex);
    if (std::holds_alternative<WebSocketEvent::Connected>(event.value)) ++seen->connected;
    if (std::holds_alternative<WebSocketEvent::Error>(event.value)) ++seen->errors;
    if (const auto* binary = std::get_if<WebSocketEvent::Binary>(&event.value)) {
      ++seen->messages;
      const auto& want = seen->expected;
      // A message is right only if both its size and every byte match the current connection's
      // message.
      const bool right = binary->data.size() == want.size() && std::equal(want.begin(), want.end(), binary->data.begin());
      seen->wrong += right ? 0 : 1;
    }
    seen->changed.notify_all();
  });
  constexpr int kConnections = 8;
  for (int i = 1; i <= kConnections; ++i) {
    SCOPED_TRACE(i);
    {
      std::lock_guard lock(seen->mutex);
      seen->expected = messageOf(i);
    }
    if (i > 1) {
      // The held inflate of the connection just dropped goes on, and this connection starts
      // while it runs: inflating 16 MiB takes far longer than this pause.
      compression->release();
      std::this_thread::sleep_for(5ms);
    }
    socket->connect();
    {
      std::unique_lock lock(seen->mutex);
      // Waits until this connection's Connected arrives, or any error, for up to 60 s.
      ASSERT_TRUE(seen->changed.wait_for(lock, 60s, [&] { return seen->connected == i || seen->errors > 0; }));
      ASSERT_EQ(seen->errors, 0);
      const int before = seen->messages;
      // At least one whole message of this connection must arrive before it is dropped.
      ASSERT_TRUE(seen->changed.wait_for(lock, 60s, [&] { return seen->messages > before; }));
    }
    // The next message stops at the start of its inflate; the connection is dropped under it.
    ASSERT_TRUE(compression->holdNextInflate());
    socket->forceDisconnect();
  }
  // Frees the inflate held in the last iteration, so no engine thread stays blocked.
  compression->release();
  // Removes the handler before the final checks, so the counters stop changing.
  socket->setOnEvent(nullptr);
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->wrong, 0);
  EXPECT_EQ(seen->errors, 0);
  EXPECT_EQ(seen->connected, kConnections);
  // The server accepted one connection per iteration and no more.
  EXPECT_EQ(server.accepted(), kConnections);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

using namespace testing_net;

// Writers on several threads while the peer ends the connection (with a close frame, or by
// dropping TCP mid-stream), with and without a local disconnect racing it: every write either
// goes out or is refused, exactly once, the engine ends idle, and nothing races (run under TSan
// too).
TEST(ClientThreads, ConcurrentWritesWhileThePeerCloses) {
  // The native engine gets no compression (`kind == own` is false), so it is run plain.
  for (EngineKind kind : {EngineKind::own, EngineKind::native}) {
    for (bool dropTCP : {false, true}) {
      for (bool localDisconnect : {true, false}) {
        SCOPED_TRACE(std::string(engineName(kind)) + (dropTCP ? ", peer drops TCP" : ", peer sends a close") +
                     (localDisconnect ? ", local disconnect" : ""));
        ScriptedServer server([dropTCP](tcp::socket& socket, auto*) {
          const auto request = readRequest(socket);
          writeBytes(socket, nullptr, upgradeResponse(request));
          // The server reads 50 frames before ending, so it ends while writes are still arriving;
          // it returns early if a read fails.
          for (int i = 0; i < 50; ++i) {
            if (readFrame(socket).opcode < 0) return;
          }
          boost::system::error_code ignored;
          if (dropTCP) {
            // A reset, with writes still arriving: the client's writes fail rather than finish.
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            return;
          }
          writeBytes(socket, nullptr, frameBytes(0x88, closePayload(1001)));
          readUntilClosed(socket, nullptr, 2s);
        });
        Client client(makeEngine(kind, kind == EngineKind::own), server.url());
        ASSERT_TRUE(client.connect());
        // 4 writers times 100 writes gives 400 completions, each counted once in `answered`.
        constexpr int writers = 4, perWriter = 100;
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
          threads.emplace_back([&, w] {
            for (int i = 0; i < perWriter; ++i) {
              client.socket->write(std::string(64, static_cast<char>('a' + w)),
                                   WriteResultCompletion([&](std::exception_ptr) { ++answered; }));
              // Writer 0 disconnects halfway through its writes, at i == 50, racing the peer's own
              // end.
              if (localDisconnect && w == 0 && i == perWriter / 2) client.socket->disconnect();
            }
          });
        }
        for (auto& t : threads) t.join();
        EXPECT_TRUE(client.waitIdle());
        // Every write must be answered within 10 s, whether sent or refused.
        EXPECT_TRUE(client.waitFor([&](const auto&) { return answered.load() == writers * perWriter; }, 10s))
            << answered.load() << " of " << writers * perWriter << " writes answered";
        // Tearing down after the count reached 400 would expose any completion fired a second
        // time.
        client.socket->forceDisconnect();
        // No write is answered twice.
        EXPECT_EQ(answered.load(), writers * perWriter);
      }
    }
  }
}

}  // namespace
}  // namespace velmora
