// Our WebSocket server from the outside: listening, the opening handshake and its refusals, the
// events and their order, the close handshake in both directions, drops, timeouts, back-pressure
// and stop().

#include "ws_server_support.hpp"

#include <velmora/platform/log.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace velmora {
namespace {

using namespace testing_server;

TEST(ServerListen, PortInUseIsTheExactStartError) {
  EchoRig first;
  ASSERT_NE(first.port, 0);
  // start() returns an error value that is empty on success, so a second server asking for the
  // port the first one holds must come back with an error and stay unbound.
  auto second = WebSocketServer::create();
  const auto error = second->start("127.0.0.1", first.port);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, ErrorType::serverError);
  EXPECT_EQ(error->message, "unable to start the listener at: 127.0.0.1:" + std::to_string(first.port));
  EXPECT_EQ(error->code, 0);
  // A failed start leaves localPort() at 0, the same value a stopped server reports.
  EXPECT_EQ(second->localPort(), 0);
  // Starting a listening server again is refused, and the listener it has goes on working.
  ASSERT_TRUE(first.server->start("127.0.0.1", 0));
  RawClient client(first.port);
  EXPECT_TRUE(client.handshake());
}

TEST(ServerListen, UnresolvableAddressAndStopRestart) {
  auto server = WebSocketServer::create();
  // The call is expected to fail: this address belongs to no local interface, so binding to it
  // cannot succeed.
  EXPECT_TRUE(server->start("192.0.2.1", 0)) << "an address of no local interface";
  ASSERT_FALSE(server->start("localhost", 0));
  const auto port = server->localPort();
  EXPECT_NE(port, 0);
  // After stop() the port reads 0 again and a client to the old port is refused, so stop()
  // releases the listener; the same object can then start on a fresh ephemeral port.
  server->stop();
  EXPECT_EQ(server->localPort(), 0);
  RawClient refused(port, 2s);
  EXPECT_FALSE(refused.connected());
  ASSERT_FALSE(server->start("127.0.0.1", 0));
  RawClient client(server->localPort());
  EXPECT_TRUE(client.handshake());
  server->stop();
}

// The client offers "chat" but no selectSubprotocol hook is set, so the byte-for-byte response
// carries no Sec-WebSocket-Protocol line; the comparison also fixes the header order Connection,
// Sec-WebSocket-Accept, Upgrade.
TEST(ServerHandshakeAnswer, RFCSampleAcceptAndExactHeaders) {
  EchoRig rig;
  RawClient client(rig.port);
  ASSERT_TRUE(client.handshake("Sec-WebSocket-Protocol: chat\r\n", "/chat?room=1"));
  EXPECT_EQ(client.response(),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_TRUE(rig.log->waitCount<ServerEvent::Connected>(1));
  const auto connected = rig.log->all<ServerEvent::Connected>()[0];
  EXPECT_EQ(connected.requestHeaders.at("Sec-WebSocket-Protocol"), "chat");
  EXPECT_EQ(connected.requestHeaders.at("Host"), "127.0.0.1");
  // Connected carries the connection through a base pointer; target() and uuid() belong to
  // ServerConnection, hence the cast.
  auto* connection = dynamic_cast<ServerConnection*>(connected.connection.get());
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->target(), "/chat?room=1");
  // Upper-case canonical v4 UUID.
  const std::string& id = connection->uuid();
  // The canonical 8-4-4-4-12 layout is 32 hex digits plus 4 hyphens, 36 in all; index 14 is the
  // first digit of the third group, which holds the version, and the absence of a-f means the hex
  // digits are upper case.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
}

TEST(ServerHandshakeAnswer, SubprotocolHookAndRequestHook) {
  ServerOptions options;
  // The hook receives the offered names already split from the comma list; "v1.echo, v2.echo"
  // yields v2.echo, and nullopt leaves the header out of the answer.
  options.selectSubprotocol = [](const std::vector<std::string>& offered) -> std::optional<std::string> {
    for (const auto& p : offered) {
      if (p == "v2.echo") return p;
    }
    return std::nullopt;
  };
  // Returning false for a target makes the server answer 403, so handshake() reports failure and
  // the server then closes the socket.
  options.acceptRequest = [](const UpgradeRequest& request) { return request.target != "/private"; };
  EchoRig rig(options);
  RawClient chosen(rig.port);
  ASSERT_TRUE(chosen.handshake("Sec-WebSocket-Protocol: v1.echo, v2.echo\r\n"));
  EXPECT_NE(chosen.response().find("Sec-WebSocket-Protocol: v2.echo\r\n"), std::string::npos);
  RawClient none(rig.port);
  ASSERT_TRUE(none.handshake("Sec-WebSocket-Protocol: other\r\n"));
  EXPECT_EQ(none.response().find("Sec-WebSocket-Protocol"), std::string::npos);
  RawClient forbidden(rig.port);
  EXPECT_FALSE(forbidden.handshake("", "/private"));
  EXPECT_EQ(forbidden.response().rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << forbidden.response();
  EXPECT_TRUE(forbidden.waitClosed());
}

// One refusal case: name feeds SCOPED_TRACE, request is sent raw, statusLine is matched at the
// start of the answer without its CRLF, and extraHeader, when non-empty, must appear as a whole
// line.
struct Refusal {
  const char* name;
  std::string request;
  std::string statusLine;
  std::string extraHeader;
};

// Every refused request gets its status with "Connection: close", an Error event on the
// connection, no Connected or Disconnected event, and then the end of the connection.
TEST(ServerHandshakeAnswer, RefusedRequests) {
  const std::string key = "Sec-WebSocket-Key: " + kSampleKey + "\r\n";
  const std::string base = "Host: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  // The "header over 64 KiB" request never ends its header block, so the server must refuse it
  // once the size limit is passed rather than wait for the blank line; "no version" and "version
  // 8" both advertise version 13 with their 426.
  const std::vector<Refusal> cases = {
      {"post", "POST / HTTP/1.1\r\n" + base + key + "Sec-WebSocket-Version: 13\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       "Allow: GET"},
      {"http 1.0", "GET / HTTP/1.0\r\n" + base + key + "Sec-WebSocket-Version: 13\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"no host", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key + "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"no headers", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"upgrade h2c", "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + key +
                          "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"connection keep-alive", "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + key +
                                    "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"version 8", "GET / HTTP/1.1\r\n" + base + key + "Sec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required", "Sec-WebSocket-Version: 13"},
      {"no version", "GET / HTTP/1.1\r\n" + base + key + "\r\n", "HTTP/1.1 426 Upgrade Required",
       "Sec-WebSocket-Version: 13"},
      {"no key", "GET / HTTP/1.1\r\n" + base + "Sec-WebSocket-Version: 13\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"key of 15 bytes", "GET / HTTP/1.1\r\n" + base + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=\r\n" +
                              "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"body", "GET / HTTP/1.1\r\n" + base + key + "Sec-WebSocket-Version: 13\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request", ""},
      {"not http", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"header over 64 KiB", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
  };
  std::vector<ConnectionEvent> connectionEvents;
  std::mutex mutex;
  EchoRig rig;
  // Connection-level events (the Error of a refused request) are per connection: follow each
  // connection as it appears.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(rig.port);
    ASSERT_TRUE(client.connected());
    // The server lists a connection as soon as TCP is accepted, before any request bytes, and each
    // iteration waits for the previous connection to be gone, so at(0) is the connection of this
    // client.
    ASSERT_TRUE(rig.waitConnections(1));
    auto connection = rig.server->connectionsSnapshot().at(0);
    std::vector<ConnectionEvent> seen;
    std::condition_variable changed;
    // The handler goes in before the request is sent, so the Error event cannot be raised before
    // anyone listens.
    connection->setOnEvent([&](const ConnectionEvent& e) {
      std::lock_guard lock(mutex);
      seen.push_back(e);
      changed.notify_all();
    });
    client.send(c.request);
    const std::string response = client.readResponse();
    EXPECT_EQ(response.rfind(c.statusLine + "\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << response;
    EXPECT_NE(response.find("\r\nContent-Length: 0\r\n"), std::string::npos) << response;
    if (!c.extraHeader.empty()) {
      EXPECT_NE(response.find("\r\n" + c.extraHeader + "\r\n"), std::string::npos) << response;
    }
    EXPECT_TRUE(client.waitClosed());
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !seen.empty(); }));
      // Exactly one event: the Error alone, with no Disconnected after it.
      ASSERT_EQ(seen.size(), 1u);
      const auto* error = std::get_if<ConnectionEvent::Error>(&seen[0].value);
      ASSERT_NE(error, nullptr);
      const auto upgradeError = errorAs<HTTPUpgradeError>(error->error);
      ASSERT_TRUE(upgradeError);
      // Every refusal reports the same kind, whatever the HTTP status in the answer.
      EXPECT_EQ(upgradeError->kind, HTTPUpgradeError::Kind::invalidData);
    }
    EXPECT_TRUE(rig.waitConnections(0));
    // The handler captures seen and changed, which die at the end of this iteration; clearing it
    // keeps a late event from reaching them.
    connection->setOnEvent(nullptr);
  }
  // Refused requests show up only on the connection's own handler, never in the server-level log.
  EXPECT_TRUE(rig.log->events().empty()) << "a refused request raises no server event";
}

TEST(ServerHandshakeAnswer, RequestInTwoChunksGivesOneConnected) {
  EchoRig rig;
  RawClient client(rig.port);
  const std::string request = upgradeRequest();
  // The first 30 bytes cut the request mid-header; for 200 ms the server must answer nothing and
  // raise no event.
  client.send(request.substr(0, 30));
  EXPECT_TRUE(client.quietFor(200ms));
  EXPECT_EQ(rig.log->events().size(), 0u);
  client.send(request.substr(30));
  EXPECT_EQ(client.readResponse().rfind("HTTP/1.1 101 ", 0), 0u);
  ASSERT_TRUE(rig.log->waitCount<ServerEvent::Connected>(1));
  // One Connected for the whole request, not one per chunk.
  EXPECT_EQ(rig.log->events().size(), 1u);
}

TEST(ServerHandshakeAnswer, FramesRightAfterTheRequestAreRead) {
  EchoRig rig;
  RawClient client(rig.port);
  // The two frames come in the same write as the request, so the server must keep the bytes after
  // the header block and parse them as frames instead of dropping them.
  client.send(upgradeRequest() + clientFrame(0x81, "early") + clientFrame(0x82, "bird"));
  EXPECT_EQ(client.readResponse().rfind("HTTP/1.1 101 ", 0), 0u);
  const auto text = client.readFrame();
  EXPECT_EQ(text.opcode, 1);
  EXPECT_EQ(text.payload, "early");
  // Server-to-client frames are never masked.
  EXPECT_FALSE(text.masked);
  const auto binary = client.readFrame();
  EXPECT_EQ(binary.opcode, 2);
  EXPECT_EQ(binary.payload, "bird");
}

TEST(ServerHandshakeAnswer, SlowRequestIsClosedAfterTheHandshakeTimeout) {
  ServerOptions options;
  // The request never completes within 0.3 s: both the client that stops halfway and the one that
  // sends nothing are closed, and neither raises an event.
  options.handshakeTimeoutSeconds = 0.3;
  EchoRig rig(options);
  RawClient slow(rig.port);
  slow.send("GET / HTTP/1.1\r\nHost: h\r\n");
  EXPECT_TRUE(slow.waitClosed());
  EXPECT_TRUE(rig.waitConnections(0));
  RawClient silent(rig.port);
  EXPECT_TRUE(silent.waitClosed());
  EXPECT_TRUE(rig.log->events().empty());
}

// Text reaches the server's delegate (as ServerEvent, with the connection) before the
// connection's own handler.
TEST(ServerEvents, DelegateBeforeConnectionHandler) {
  std::mutex mutex;
  std::vector<std::string> order;
  std::condition_variable changed;
  auto server = WebSocketServer::create();
  server->setOnEvent([&](const ServerEvent& event) {
    // The connection handler is installed while Connected is being handled, before any frame of
    // that connection is processed, so it sees "one".
    if (const auto* c = std::get_if<ServerEvent::Connected>(&event.value)) {
      auto* connection = dynamic_cast<ServerConnection*>(c->connection.get());
      connection->setOnEvent([&](const ConnectionEvent& e) {
        std::lock_guard lock(mutex);
        if (const auto* t = std::get_if<ConnectionEvent::Text>(&e.value)) order.push_back("connection:" + t->text);
        if (std::holds_alternative<ConnectionEvent::Disconnected>(e.value)) order.push_back("connection:closed");
        changed.notify_all();
      });
    }
    std::lock_guard lock(mutex);
    if (const auto* t = std::get_if<ServerEvent::Text>(&event.value)) order.push_back("server:" + t->text);
    if (std::holds_alternative<ServerEvent::Disconnected>(event.value)) order.push_back("server:closed");
  });
  ASSERT_FALSE(server->start("127.0.0.1", 0));
  RawClient client(server->localPort());
  ASSERT_TRUE(client.handshake());
  client.send(clientFrame(0x81, "one") + clientFrame(0x81, "two") + clientFrame(0x88, closeBody(1000)));
  EXPECT_TRUE(client.waitClosed());
  std::unique_lock lock(mutex);
  // Only the connection handler notifies; its "connection:closed" entry comes last, so waking on
  // six entries sees the full order.
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return order.size() >= 6; }));
  EXPECT_EQ(order, (std::vector<std::string>{"server:one", "connection:one", "server:two", "connection:two",
                                             "server:closed", "connection:closed"}));
  // The lock is released before stop() so a handler still running during stop() is not left
  // waiting on a mutex the test holds.
  lock.unlock();
  server->stop();
}

TEST(ServerClose, ClientCloseIsEchoedTheServerEndsTCPAndForgetsTheConnection) {
  EchoRig rig;
  RawClient client(rig.port);
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(rig.waitConnections(1));
  client.send(clientFrame(0x88, closeBody(4001, "bye")));
  const auto close = client.readFrame();
  EXPECT_EQ(close.opcode, 8);
  // The server answers with the client's code only, without echoing the reason, while the
  // Disconnected event keeps both code 4001 and reason "bye".
  EXPECT_EQ(close.payload, closeBody(4001)) << "the code echoed without a reason";
  EXPECT_TRUE(client.waitClosed()) << "the server closes TCP first";
  ASSERT_TRUE(rig.log->waitCount<ServerEvent::Disconnected>(1));
  const auto closed = rig.log->all<ServerEvent::Disconnected>()[0];
  EXPECT_EQ(closed.code, 4001);
  EXPECT_EQ(closed.reason, "bye");
  EXPECT_TRUE(rig.waitConnections(0));
  // Writes after the close go nowhere and do not fail.
  closed.connection->write(Bytes{'x'}, FrameOpCode::binaryFrame);
  EXPECT_EQ(dynamic_cast<ServerConnection&>(*closed.connection).bufferedAmount(), 0u);
}

TEST(ServerClose, AbruptDropIsDisconnected1006) {
  std::vector<std::string> lines;
  std::mutex mutex;
  // The sink captures locals, so it is reset after the rig is gone and before lines is read; the
  // rig's teardown logging is counted too.
  platform::setLogSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  {
    EchoRig rig;
    {
      // The client is destroyed at the end of this block without a close frame, which the server
      // reports as code 1006 with an empty reason and a single log line.
      RawClient client(rig.port);
      ASSERT_TRUE(client.handshake());
      ASSERT_TRUE(rig.log->waitCount<ServerEvent::Connected>(1));
    }
    ASSERT_TRUE(rig.log->waitCount<ServerEvent::Disconnected>(1));
    const auto closed = rig.log->all<ServerEvent::Disconnected>()[0];
    EXPECT_EQ(closed.code, 1006);
    EXPECT_EQ(closed.reason, "");
    EXPECT_TRUE(rig.waitConnections(0));
  }
  platform::setLogSink(nullptr);
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "server connection cancelled!"), 1) << ::testing::PrintToString(lines);
}

TEST(ServerClose, ServerInitiatedCloseWaitsForTheAnswer) {
  EchoRig rig;
  RawClient client(rig.port);
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(rig.log->waitCount<ServerEvent::Connected>(1));
  auto connection = rig.log->all<ServerEvent::Connected>()[0].connection;
  connection->close(4000, "maintenance");
  auto close = client.readFrame();
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(close.payload, closeBody(4000, "maintenance"));
  // Data after our close is refused; the client's last message still arrives as an event.
  connection->write(Bytes{'l', 'a', 't', 'e'}, FrameOpCode::binaryFrame);
  client.send(clientFrame(0x81, "last words") + clientFrame(0x88, closeBody(1000, "ok")));
  ASSERT_TRUE(rig.log->waitCount<ServerEvent::Disconnected>(1));
  EXPECT_EQ(rig.log->all<ServerEvent::Text>().at(0).text, "last words");
  // The code and reason reported come from the client's answering close, not from the 4000 the
  // server sent.
  EXPECT_EQ(rig.log->all<ServerEvent::Disconnected>()[0].code, 1000);
  EXPECT_EQ(rig.log->all<ServerEvent::Disconnected>()[0].reason, "ok");
  // -1 means no frame could be read: nothing was sent after the close and the server ended TCP.
  EXPECT_EQ(client.readFrame().opcode, -1) << "nothing after our close, and the server ended TCP";
}

TEST(ServerClose, UnansweredCloseEndsAfterTheCloseTimeoutWith1006) {
  ServerOptions options;
  options.closeTimeoutSeconds = 0.3;
  EchoRig rig(options);
  RawClient client(rig.port);
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(rig.log->waitCount<ServerEvent::Connected>(1));
  // A reason that is too long is dropped; the code goes alone. 1005 would be an empty close.
  rig.log->all<ServerEvent::Connected>()[0].connection->close(3000, std::string(124, 'r'));
  EXPECT_EQ(client.readFrame().payload, closeBody(3000));
  ASSERT_TRUE(rig.log->waitCount<ServerEvent::Disconnected>(1));
  // No answer arrives within 0.3 s, so the connection ends as abnormal, 1006, instead of with the
  // code the server sent.
  EXPECT_EQ(rig.log->all<ServerEvent::Disconnected>()[0].code, 1006);
  EXPECT_TRUE(client.waitClosed());
}

TEST(ServerClose, StopClosesEveryConnectionWithGoingAway) {
  EchoRig rig;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawClient>(rig.port));
    ASSERT_TRUE(clients.back()->handshake());
  }
  ASSERT_TRUE(rig.log->waitCount<ServerEvent::Connected>(5));
  // Each client answers the close from its own thread, as a real client would.
  std::vector<std::thread> answers;
  std::atomic<int> goingAway{0};
  for (auto& c : clients) {
    // Raw pointers are captured because the unique_ptrs in clients outlive these threads, which
    // are joined before the vector goes.
    answers.emplace_back([&goingAway, client = c.get()] {
      const auto close = client->readFrame();
      if (close.opcode == 8 && close.closeCode() == 1001) ++goingAway;
      // The first two payload bytes are the code, so each client echoes 1001, and that is the code
      // Disconnected reports.
      client->send(clientFrame(0x88, close.payload.substr(0, 2)));
      client->waitClosed();
    });
  }
  // The threads are already waiting in readFrame when stop() sends the closes.
  rig.server->stop();
  for (auto& t : answers) t.join();
  EXPECT_EQ(goingAway.load(), 5);
  EXPECT_EQ(rig.server->connectionCount(), 0u);
  EXPECT_EQ(rig.log->all<ServerEvent::Disconnected>().size(), 5u);
  for (const auto& d : rig.log->all<ServerEvent::Disconnected>()) EXPECT_EQ(d.code, 1001);
}

// A client that sends without reading: the server stops reading it once its unsent echoes pass
// the high-water mark, instead of buffering without bound; when the client reads again every
// echo arrives intact and in order.
TEST(ServerBackPressure, NonReadingClientIsPausedAndLosesNothing) {
  ServerOptions options;
  // A 1 MiB mark against 128 messages of 256 KiB, 32 MiB in all, so the writer must block long
  // before it is done.
  options.writeHighWaterMark = 1 << 20;
  EchoRig rig(options);
  RawClient client(rig.port, 20s);
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(rig.log->waitCount<ServerEvent::Connected>(1));
  auto connection = std::dynamic_pointer_cast<ServerConnection>(rig.log->all<ServerEvent::Connected>()[0].connection);
  const int messages = 128;
  const std::size_t size = 256 * 1024;
  std::atomic<int> sent{0};
  std::thread writer([&] {
    for (int i = 0; i < messages; ++i) {
      if (!client.send(clientFrame(0x82, std::string(size, static_cast<char>('a' + i % 26))))) return;
      ++sent;
    }
  });
  // The writer gets stuck: the server no longer reads while its echoes are unsent.
  std::size_t peak = 0;
  // Polls for at most about 1 s (100 rounds of 10 ms), recording the largest buffered amount seen.
  for (int i = 0; i < 100 && sent.load() < messages; ++i) {
    peak = std::max(peak, connection->bufferedAmount());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(sent.load(), messages) << "the server kept reading";
  // The buffer may pass the mark by at most two whole echoes plus 64 bytes of frame headers.
  EXPECT_LE(peak, options.writeHighWaterMark + 2 * size + 64);
  for (int i = 0; i < messages; ++i) {
    const auto frame = client.readFrame();
    ASSERT_EQ(frame.opcode, 2) << i;
    ASSERT_EQ(frame.payload, std::string(size, static_cast<char>('a' + i % 26))) << i;
  }
  // The writer only finishes once the reads above let the server resume reading, so it is joined
  // after them.
  writer.join();
  EXPECT_EQ(sent.load(), messages);
}

// Payloads handed over whole (write) go to the socket as they are, copied ones beside their
// headers: mixed in one handler, every frame still leaves in the order of the calls, intact, and
// the buffer handed over is the one that is sent.
TEST(ServerWrites, HandedOverAndCopiedPayloadsLeaveInTheOrderOfTheCalls) {
  const std::string big(100 * 1024, 'b');
  const std::string small(100, 's');
  // big and small are declared before the rig, so the rig and its handler are destroyed before the
  // strings the handler reads.
  EchoRig rig({}, false);  // after the strings its handler reads, so it stops before they go
  rig.server->setOnEvent([&](ServerEvent& event) {
    auto* message = std::get_if<ServerEvent::Binary>(&event.value);
    if (!message) return;
    auto& c = *message->connection;
    EXPECT_EQ(c.sendText("first"), SendResult::queued);
    // The handler gets a non-const event so it can move the received payload out and hand that
    // buffer to write().
    EXPECT_EQ(c.write(std::move(message->data), FrameOpCode::binaryFrame), SendResult::queued);
    EXPECT_EQ(c.write(Bytes(small.begin(), small.end()), FrameOpCode::binaryFrame), SendResult::queued);
    EXPECT_EQ(c.write(Bytes(big.begin(), big.end()), FrameOpCode::textFrame), SendResult::queued);
    EXPECT_EQ(c.send(Bytes(big.begin(), big.end()), FrameOpCode::binaryFrame), SendResult::queued);
    // 0xFF never occurs in UTF-8, so a text frame of it is refused as invalid and sends nothing;
    // it is absent from the expected list.
    EXPECT_EQ(c.write(Bytes(8 * 1024, 0xFF), FrameOpCode::textFrame), SendResult::invalid);
    EXPECT_EQ(c.sendText("last"), SendResult::queued);
  });
  RawClient client(rig.port);
  ASSERT_TRUE(client.handshake());
  std::string echoed(300 * 1024, 'e');
  // A repeating a-z pattern, so any shift or mix-up between buffers changes the bytes.
  for (std::size_t i = 0; i < echoed.size(); ++i) echoed[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(client.send(clientFrame(0x82, echoed)));
  const std::pair<int, std::string> expected[] = {{1, "first"}, {2, echoed}, {2, small}, {1, big}, {2, big}, {1, "last"}};
  for (const auto& [opcode, payload] : expected) {
    const auto frame = client.readFrame();
    EXPECT_EQ(frame.opcode, opcode);
    // Compared with == rather than EXPECT_EQ so a failure prints sizes, not 100 KiB strings.
    EXPECT_TRUE(frame.payload == payload) << frame.payload.size() << " bytes of opcode " << frame.opcode;
  }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Long messages echoed by handing each one back to write(), several in flight, in sizes that
// repeat and sizes that do not: the buffer of a message written out is lent to a later message
// on the lane, so each echo must be exactly its own message, never bytes of one before it.
TEST(ServerWrites, LongMessagesHandedBackEchoWholeWhileTheirBuffersAreReused) {
  EchoRig rig({}, false);
  rig.server->setOnEvent([](ServerEvent& event) {
    if (auto* message = std::get_if<ServerEvent::Binary>(&event.value)) {
      // Each payload is moved into write(), so the buffer sent is the one received.
      message->connection->write(std::move(message->data), FrameOpCode::binaryFrame);
    }
  });
  RawClient client(rig.port);
  ASSERT_TRUE(client.handshake());
  std::vector<std::string> messages;
  for (int i = 0; i < 40; ++i) {
    // Every third message is 1 MiB; the others grow by 23,456 bytes each, e.g. i=1 gives 65,536 +
    // 23,456 = 88,992 and i=2 gives 112,448, so reused buffers meet both equal and unequal sizes.
    const std::size_t size = i % 3 == 0 ? (1 << 20) : 64 * 1024 + static_cast<std::size_t>(i) * 23'456;
    std::string message(size, '\0');
    // The byte pattern depends on the message index, so stale bytes of an earlier message in a
    // reused buffer would show in an echo.
    for (std::size_t j = 0; j < size; ++j) message[j] = static_cast<char>((j * 7 + static_cast<std::size_t>(i) * 131) % 251);
    messages.push_back(std::move(message));
  }
  constexpr std::size_t kInFlight = 4;
  std::size_t sent = 0;
  for (std::size_t read = 0; read < messages.size(); ++read) {
    while (sent < messages.size() && sent < read + kInFlight) ASSERT_TRUE(client.send(clientFrame(0x82, messages[sent++])));
    const auto frame = client.readFrame();
    EXPECT_EQ(frame.opcode, 2);
    EXPECT_TRUE(frame.payload == messages[read]) << "echo " << read << ": " << frame.payload.size() << " bytes";
  }
}

}  // namespace
}  // namespace velmora
