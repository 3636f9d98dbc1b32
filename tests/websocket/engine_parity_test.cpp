// The two engines side by side: the same cases, run against the same scripted server, must give
// the owner the same events and put the same frames on the wire. Then the permessage-deflate
// negotiation, answer by answer, through the whole client.

#include "ws_client_support.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

namespace velmora {
namespace {

using namespace testing_net;

// An event as one line. Pings and pongs are left out: the native engine answers them without
// announcing them (see NativeEngine).
std::optional<std::string> line(const WebSocketEvent& event) {
  // std::visit with a generic lambda: the if constexpr chain picks the branch for the
  // alternative's type. An alternative that no branch matches falls through to nullopt, and run()
  // drops it from the event list.
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, WebSocketEvent::Connected>) return "connected";
        if constexpr (std::is_same_v<T, WebSocketEvent::Disconnected>) {
          // The reason is appended only when it is non-empty, so a close 1000 without a reason
          // reads "disconnected 1000" and a close 1001 "bye" reads "disconnected 1001 bye".
          return "disconnected " + std::to_string(e.code) + (e.reason.empty() ? "" : " " + e.reason);
        }
        if constexpr (std::is_same_v<T, WebSocketEvent::Text>) return "text " + e.text;
        if constexpr (std::is_same_v<T, WebSocketEvent::Binary>) return "binary " + std::to_string(e.data.size());
        if constexpr (std::is_same_v<T, WebSocketEvent::Error>) {
          // A WSError gives its code and message, e.g. "error 1009 message too big". A system
          // error gives only its message, and any other exception gives a bare "error".
          if (auto ws = errorAs<WSError>(e.error)) return "error " + std::to_string(ws->code) + " " + ws->message;
          if (auto system = errorAs<boost::system::system_error>(e.error)) return "error " + system->code().message();
          return "error";
        }
        if constexpr (std::is_same_v<T, WebSocketEvent::Cancelled>) return "cancelled";
        if constexpr (std::is_same_v<T, WebSocketEvent::ViabilityChanged>) return "viability";
        if constexpr (std::is_same_v<T, WebSocketEvent::ReconnectSuggested>) return "reconnect";
        return std::nullopt;
      },
      event.value);
}

// These are the three events that end a connection. run() waits for the first of them, then
// watches briefly for a second.
bool isEnd(const WebSocketEvent& event) {
  return std::holds_alternative<WebSocketEvent::Disconnected>(event.value) ||
         std::holds_alternative<WebSocketEvent::Error>(event.value) ||
         std::holds_alternative<WebSocketEvent::Cancelled>(event.value);
}

// Opcodes follow RFC 6455: 1 text, 2 binary, 8 close, 9 ping, 10 pong. Text shows its payload,
// while binary shows only its length, so a 300-byte message reads "binary 300".
std::string frameLine(const ClientFrame& frame) {
  switch (frame.opcode) {
    case 1: return "text " + frame.payload;
    case 2: return "binary " + std::to_string(frame.payload.size());
    case 8: {
      if (frame.payload.size() < 2) return "close";
      // The close code is the first two payload bytes, big-endian: bytes 0x03 0xE8 give 3*256+232
      // = 1000. A close with fewer than two bytes prints as a bare "close".
      const int code = static_cast<std::uint8_t>(frame.payload[0]) << 8 | static_cast<std::uint8_t>(frame.payload[1]);
      return "close " + std::to_string(code);
    }
    case 9: return "ping";
    case 10: return "pong";
  }
  // Anything else, continuation frames (opcode 0) included, is shown by number so that a mismatch
  // is visible.
  return "opcode " + std::to_string(frame.opcode);
}

// The server's side of one case, and what it received. `go` lets a case hold the server until
// the client has done something first.
struct ServerSide {
  // The mutex guards frames, go and requestRead, which the server thread writes while the test
  // thread reads them. changed wakes both kinds of waiter.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> frames;
  bool go = false;
  bool requestRead = false;

  void letGo() {
    std::lock_guard lock(mutex);
    go = true;
    changed.notify_all();
  }
  // Returns false after 20 s without letGo, and the first case then returns without ever answering
  // the upgrade.
  bool waitForGo() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return go; });
  }
  void markRequestRead() {
    std::lock_guard lock(mutex);
    requestRead = true;
    changed.notify_all();
  }
  // Lets the owner act only once the server has read the upgrade request, so the owner's action
  // lands while the client is still connecting.
  bool waitForRequest() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return requestRead; });
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return frames;
  }
  // What the server does with the client's close.
  enum class OnClose {
    echo,    // answers it, then closes TCP first, as servers do
    hangUp,  // closes TCP (the client's close answered one of ours)
    ignore,  // holds the connection until the client drops it
  };
  // Records every frame until the client closes.
  void readFrames(tcp::socket& socket, OnClose onClose = OnClose::echo) {
    // A negative opcode from readFrame ends the loop; the connection ended without a close frame.
    while (true) {
      const auto frame = readFrame(socket);
      if (frame.opcode < 0) return;
      {
        std::lock_guard lock(mutex);
        // Recorded under the lock because received() may copy frames from the test thread.
        frames.push_back(frameLine(frame));
      }
      if (frame.opcode != 8) continue;
      // 0x88 is FIN plus close. The echo carries only the first two payload bytes, the code, and
      // drops any reason.
      if (onClose == OnClose::echo) writeBytes(socket, nullptr, frameBytes(0x88, frame.payload.substr(0, 2)));
      if (onClose != OnClose::ignore) {
        boost::system::error_code ignored;
        // A half-close: the client sees EOF after the close. The error is ignored because the
        // client may already have gone.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
      // Waits up to 20 s for the client to close its side. With ignore the server never shuts down
      // sending, so only the client's close timeout ends the connection.
      readUntilClosed(socket, nullptr, 20s);
      return;
    }
  }
};

// All times are in seconds. The knobs are given positionally, so order matters: Knobs{0.3} sets
// only closeTimeout, Knobs{5, 0.5} sets an openTimeout of 0.5, and Knobs{5, 10, 1000} caps
// messages at 1000 bytes.
struct Knobs {
  double closeTimeout = 5;
  double openTimeout = 10;
  std::uint64_t maxMessageSize = kDefaultMaxMessageSize;
  double pingInterval = 0;
  double pongTimeout = 0;
};

// Both engines get the same four settings. openTimeout is not set here: run() applies it through
// the request's timeoutInterval.
std::shared_ptr<Engine> engineFor(EngineKind kind, const Knobs& knobs) {
  if (kind == EngineKind::native) {
    auto native = NativeEngine::create();
    native->setCloseTimeout(knobs.closeTimeout);
    native->setPingInterval(knobs.pingInterval);
    native->setPongTimeout(knobs.pongTimeout);
    native->setMaxMessageSize(knobs.maxMessageSize);
    return native;
  }
  auto own = WSEngine::create(TCPTransport::create());
  own->setCloseTimeout(knobs.closeTimeout);
  own->setPingInterval(knobs.pingInterval);
  own->setPongTimeout(knobs.pongTimeout);
  own->setMaxMessageSize(knobs.maxMessageSize);
  return own;
}

// Also filled positionally: name, server, owner, expected events, expected client frames, expected
// write results, knobs. Each case is checked against both engines.
struct ParityCase {
  const char* name;
  // The server, from the accepted socket on; it reads the request itself.
  std::function<void(tcp::socket&, ServerSide&)> server;
  // What the owner does once connect() has been called; by default nothing.
  std::function<void(Client&, ServerSide&, std::vector<std::string>& results)> owner;
  std::vector<std::string> events;
  std::vector<std::string> frames;
  std::vector<std::string> results = {};  // of the writes the owner made
  Knobs knobs = {};
};

// Accepts the upgrade (with extra header lines), then runs `then`.
std::function<void(tcp::socket&, ServerSide&)> upgraded(std::function<void(tcp::socket&, ServerSide&)> then,
                                                        std::string extra = "") {
  // Reads the request and marks it read before answering 101 with the extra lines, then runs
  // `then` if one was given.
  return [then = std::move(then), extra](tcp::socket& socket, ServerSide& side) {
    const auto request = readRequest(socket);
    side.markRequestRead();
    writeBytes(socket, nullptr, upgradeResponse(request, extra));
    if (then) then(socket, side);
  };
}

// Captures results, mutex and done by reference, so the caller must outlive the completion; the
// first case waits on done before its locals go. A success records "sent", a WSError its message,
// and any other error "failed".
WriteResultCompletion recordInto(std::vector<std::string>& results, std::mutex& mutex, std::condition_variable& done) {
  return WriteResultCompletion([&](std::exception_ptr error) {
    std::lock_guard lock(mutex);
    auto refusal = errorAs<WSError>(error);
    results.push_back(!error ? "sent" : refusal ? refusal->message : "failed");
    done.notify_all();
  });
}

std::vector<ParityCase> parityCases() {
  // ASSERT_TRUE may only be used in a function returning void, so it is wrapped in this lambda. A
  // failure returns from the lambda alone, and the owner that called it goes on.
  const auto waitConnected = [](Client& client) { ASSERT_TRUE(client.waitForEvent<WebSocketEvent::Connected>()); };
  return {
      {"a write before Connected is refused, not held back",
       [](tcp::socket& socket, ServerSide& side) {
         const auto request = readRequest(socket);
         side.markRequestRead();
         // The upgrade is answered only once the owner has tried its early write.
         if (!side.waitForGo()) return;
         writeBytes(socket, nullptr, upgradeResponse(request));
         side.readFrames(socket);
       },
       [](Client& client, ServerSide& side, std::vector<std::string>& results) {
         std::mutex mutex;
         std::condition_variable done;
         // Connecting but not yet upgraded: this write is expected to finish at once with "not
         // connected".
         ASSERT_TRUE(side.waitForRequest());
         client.socket->write(std::string("early"), recordInto(results, mutex, done));
         {
           std::unique_lock lock(mutex);
           ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return results.size() == 1; }));
         }
         // Only now does the server send the 101, so the early write was refused, not queued until
         // the upgrade.
         side.letGo();
         ASSERT_TRUE(client.waitForEvent<WebSocketEvent::Connected>());
         client.socket->write(std::string("after"), recordInto(results, mutex, done));
         {
           std::unique_lock lock(mutex);
           ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return results.size() == 2; }));
         }
         client.socket->disconnect();
       },
       {"connected", "disconnected 1000"},
       {"text after", "close 1000"},
       {"not connected", "sent"}},
      {"messages arrive in order; the server's close is echoed and reported",
       upgraded([](tcp::socket& socket, ServerSide& side) {
         // 0x81/0x82 are final text/binary frames. 0x01 "fr" is an unfinished text frame and 0x80
         // "ag" its final continuation, so the client reports "text frag". The close 1001 "bye"
         // follows. hangUp, because the client's close only answers the server's.
         writeBytes(socket, nullptr,
                    frameBytes(0x81, "one") + frameBytes(0x82, std::string(300, 'b')) + frameBytes(0x01, "fr") +
                        frameBytes(0x80, "ag") + frameBytes(0x88, closePayload(1001, "bye")));
         side.readFrames(socket, ServerSide::OnClose::hangUp);
       }),
       {},
       {"connected", "text one", "binary 300", "text frag", "disconnected 1001 bye"},
       {"close 1001"}},
      {"the server's close, after which the server never ends the connection",
       upgraded([](tcp::socket& socket, ServerSide& side) {
         // The server never ends TCP, yet both engines are expected to report a clean
         // "disconnected 1000" rather than an error once the 0.3 s close timeout passes.
         writeBytes(socket, nullptr, frameBytes(0x88, closePayload(1000)));
         side.readFrames(socket, ServerSide::OnClose::ignore);
       }),
       {},
       {"connected", "disconnected 1000"},
       {"close 1000"},
       {},
       Knobs{0.3}},
      {"our close, answered",
       upgraded([](tcp::socket& socket, ServerSide& side) { side.readFrames(socket); }),
       [waitConnected](Client& client, ServerSide&, std::vector<std::string>&) {
         waitConnected(client);
         // The server echoes code 4000 back, so the reported disconnect carries 4000.
         client.socket->disconnect(4000);
       },
       {"connected", "disconnected 4000"},
       {"close 4000"}},
      {"our close, never answered, ends with a close-timeout error",
       upgraded([](tcp::socket& socket, ServerSide& side) { side.readFrames(socket, ServerSide::OnClose::ignore); }),
       [waitConnected](Client& client, ServerSide&, std::vector<std::string>&) {
         waitConnected(client);
         // The default close code 1000 goes out, and with no answer the 0.3 s close timeout yields
         // error 1006.
         client.socket->disconnect();
       },
       {"connected", "error 1006 close handshake timed out"},
       {"close 1000"},
       {},
       Knobs{0.3}},
      {"the server drops the connection without a close",
       upgraded([](tcp::socket& socket, ServerSide&) { writeBytes(socket, nullptr, frameBytes(0x81, "last")); }),
       {},
       {"connected", "text last", "cancelled"},
       {}},
      {"forceDisconnect while open",
       upgraded([](tcp::socket& socket, ServerSide& side) { side.readFrames(socket); }),
       [waitConnected](Client& client, ServerSide&, std::vector<std::string>&) {
         waitConnected(client);
         // Expected to put no close frame on the wire and to report Cancelled.
         client.socket->forceDisconnect();
       },
       {"connected", "cancelled"},
       {}},
      {"disconnect before the upgrade is answered",
       [](tcp::socket& socket, ServerSide& side) {
         // The request is read but never answered, and the server waits for the client to give up.
         readRequest(socket);
         side.markRequestRead();
         readUntilClosed(socket, nullptr, 20s);
       },
       [](Client& client, ServerSide& side, std::vector<std::string>&) {
         ASSERT_TRUE(side.waitForRequest());
         // A disconnect before the upgrade ends in Cancelled with no frames, not in a close
         // handshake.
         client.socket->disconnect();
       },
       {"cancelled"},
       {}},
      {"the opening handshake times out",
       [](tcp::socket& socket, ServerSide& side) {
         // The same silent server with no owner: the 0.5 s openTimeout from Knobs{5, 0.5} ends it
         // with error 1002.
         readRequest(socket);
         side.markRequestRead();
         readUntilClosed(socket, nullptr, 20s);
       },
       {},
       {"error 1002 opening handshake timed out"},
       {},
       {},
       Knobs{5, 0.5}},
      {"a message over the limit fails with 1009",
       upgraded([](tcp::socket& socket, ServerSide& side) {
         // 2000 bytes exceeds the 1000-byte limit. The client closes with 1009, and "after" is
         // never reported.
         writeBytes(socket, nullptr, frameBytes(0x82, std::string(2000, 'x')) + frameBytes(0x81, "after"));
         side.readFrames(socket);
       }),
       {},
       {"connected", "error 1009 message too big"},
       {"close 1009"},
       {},
       Knobs{5, 10, 1000}},
      {"text that is not UTF-8 fails with 1007",
       upgraded([](tcp::socket& socket, ServerSide& side) {
         // The first frame is rejected with 1007 before "after" is read, so only one text frame is
         // ever processed.
         writeBytes(socket, nullptr, frameBytes(0x81, "\xC0\xAF") + frameBytes(0x81, "after"));
         side.readFrames(socket);
       }),
       {},
       {"connected", "error 1007 not valid UTF-8 data"},
       {"close 1007"}},
      {"an extension the client did not offer fails the handshake",
       upgraded([](tcp::socket& socket, ServerSide& side) { side.readFrames(socket); },
                "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
       {},
       {"error 1002 Sec-WebSocket-Extensions header is missing or wrong"},
       {}},
      {"a subprotocol the client did not offer fails the handshake",
       upgraded([](tcp::socket& socket, ServerSide& side) { side.readFrames(socket); },
                "Sec-WebSocket-Protocol: chat\r\n"),
       {},
       {"error 1002 Sec-WebSocket-Protocol header is missing or wrong"},
       {}},
      {"keepalive: a ping left unanswered fails with 1011",
       upgraded([](tcp::socket& socket, ServerSide& side) { side.readFrames(socket, ServerSide::OnClose::ignore); }),
       {},
       {"connected", "error 1011 no pong within the ping timeout"},
       {"ping", "close 1011"},
       {},
       Knobs{0.5, 10, kDefaultMaxMessageSize, 0.3, 0.1}},
  };
}

struct CaseRun {
  std::vector<std::string> events;
  std::vector<std::string> frames;
  std::vector<std::string> results;
};

// The order matters: the timeout goes into the request before connect(), and the owner runs only
// after connect() has been called.
CaseRun run(EngineKind kind, const ParityCase& c) {
  CaseRun out;
  ServerSide side;
  ScriptedServer server([&](tcp::socket& socket, auto*) { c.server(socket, side); });
  Client client(engineFor(kind, c.knobs), server.url());
  auto request = client.socket->request();
  request.timeoutInterval = c.knobs.openTimeout;
  client.socket->setRequest(request);
  client.socket->connect();
  if (c.owner) c.owner(client, side, out.results);
  EXPECT_TRUE(client.waitFor([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return isEnd(e); });
  })) << "the connection never ended";
  // Anything after the end would be a second end: give it time to show.
  client.waitFor([](const auto& events) { return std::count_if(events.begin(), events.end(), isEnd) > 1; }, 150ms);
  EXPECT_TRUE(client.waitIdle());
  // Releases a server still held in waitForGo; without this, join() could block for up to 20 s.
  side.letGo();
  server.join();
  for (const auto& e : client.events()) {
    if (auto text = line(e)) out.events.push_back(*text);
  }
  out.frames = side.received();
  return out;
}

// Each case runs once per engine, and the trace names both engine and case on failure.
TEST(EngineParity, TheSameCasesGiveTheSameEventsAndFrames) {
  for (const auto& c : parityCases()) {
    for (EngineKind kind : {EngineKind::own, EngineKind::native}) {
      SCOPED_TRACE(std::string(engineName(kind)) + ": " + c.name);
      const auto got = run(kind, c);
      EXPECT_EQ(got.events, c.events);
      EXPECT_EQ(got.frames, c.frames);
      EXPECT_EQ(got.results, c.results);
    }
  }
}

// --- permessage-deflate negotiation, answer by answer -----------------------------------------

std::string inflateRaw(const std::string& data, int windowBits) {
  // A negative windowBits makes zlib expect raw deflate data without a header. The window must be
  // at least the one the sender used, or back references fail.
  z_stream z{};
  inflateInit2(&z, -windowBits);
  // Puts back the four-byte empty-block tail that permessage-deflate strips from each message, so
  // a sync flush ends cleanly.
  std::string in = data + std::string("\x00\x00\xFF\xFF", 4);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&z, Z_SYNC_FLUSH);
  // Any inflate error yields an empty string, so the comparison with the reply fails rather than
  // passing on partial output.
  out.resize(result == Z_OK || result == Z_STREAM_END ? out.size() - z.avail_out : 0);
  inflateEnd(&z);
  return out;
}

// How the server's answer turns out for the client.
enum class Outcome {
  fails,       // the handshake fails: nothing is sent, the client closes the socket
  compresses,  // both directions compressed
  sendsPlain,  // connected, the server's messages inflate, the client's go out uncompressed
  plain,       // connected without compression
};

TEST(Negotiation, EachAnswerOfTheServerAsTheClientTakesIt) {
  struct Row {
    const char* name;
    // Empty means the 101 carries no extension field at all. clientWindow 15 marks rows where the
    // answer sets no client_max_window_bits.
    std::string answer;  // the Sec-WebSocket-Extensions field of the 101 (whole lines); empty: none
    Outcome offered;     // our engine with permessage-deflate offered
    int clientWindow;    // the window our messages must fit in, as the server allowed
  };
  const std::string field = "Sec-WebSocket-Extensions: ";
  const Row rows[] = {
      {"no extension", "", Outcome::plain, 15},
      {"bare token", field + "permessage-deflate\r\n", Outcome::compresses, 15},
      {"windows and no takeover", field + "permessage-deflate; server_max_window_bits=10; client_max_window_bits=12; "
                                          "server_no_context_takeover; client_no_context_takeover\r\n",
       Outcome::compresses, 12},
      {"folded over two lines", field + "permessage-deflate;\r\n server_max_window_bits=10\r\n", Outcome::compresses, 15},
      {"parameters in another case", field + "Permessage-Deflate; Client_Max_Window_Bits=9\r\n", Outcome::compresses, 9},
      // zlib cannot keep its deflater within 256 bytes: our messages go out uncompressed.
      {"client window 8", field + "permessage-deflate; client_max_window_bits=8\r\n", Outcome::sendsPlain, 8},
      {"extension not offered", field + "x-webkit-deflate-frame\r\n", Outcome::fails, 0},
      {"a second extension", field + "permessage-deflate, x-other\r\n", Outcome::fails, 0},
      {"the extension twice, in two fields", field + "permessage-deflate\r\n" + field + "permessage-deflate\r\n",
       Outcome::fails, 0},
      {"unknown parameter", field + "permessage-deflate; mystery=1\r\n", Outcome::fails, 0},
      {"duplicate parameter", field + "permessage-deflate; server_no_context_takeover; server_no_context_takeover\r\n",
       Outcome::fails, 0},
      {"window with a leading zero", field + "permessage-deflate; server_max_window_bits=010\r\n", Outcome::fails, 0},
      {"window above 15", field + "permessage-deflate; client_max_window_bits=16\r\n", Outcome::fails, 0},
      {"server window without a value", field + "permessage-deflate; server_max_window_bits\r\n", Outcome::fails, 0},
      {"flag with a value", field + "permessage-deflate; client_no_context_takeover=1\r\n", Outcome::fails, 0},
  };
  // Its second half repeats its first at a distance of over 4 KiB: a deflater with a longer
  // window than the server allowed would refer back to it, and the server could not inflate that.
  std::string reply;
  // A fixed linear congruential seed makes the text repeatable. The 300 lowercase letters and 5000
  // uppercase ones cannot match each other, so the only long repeat is the second copy of the 300.
  std::uint32_t seed = 12345;
  while (reply.size() < 300) reply += static_cast<char>('a' + ((seed = seed * 1103515245 + 12345) >> 16) % 26);
  std::string filler;
  while (filler.size() < 5000) filler += static_cast<char>('A' + ((seed = seed * 1103515245 + 12345) >> 16) % 26);
  // 300 + 5000 + 300 = 5600 bytes. The repeat starts 5300 bytes after the first copy, beyond a
  // 12-bit window of 4096 bytes.
  reply = reply + filler + reply;
  for (const auto& row : rows) {
    // Our engine with the extension offered, our engine without it, and the native engine (which
    // offers none): without an offer any extension in the answer fails the handshake.
    for (int setup = 0; setup < 3; ++setup) {
      const bool offer = setup == 0;
      const EngineKind kind = setup == 2 ? EngineKind::native : EngineKind::own;
      SCOPED_TRACE(std::string(row.name) + (setup == 0 ? ", offered" : setup == 1 ? ", not offered" : ", native"));
      // Without an offer, only an answer with no extension connects: plain. Any extension in the
      // answer fails.
      const Outcome outcome = offer ? row.offered : row.answer.empty() ? Outcome::plain : Outcome::fails;
      std::string offerSeen;
      std::vector<ClientFrame> frames;
      std::atomic<bool> eof{false};
      ScriptedServer server([&](tcp::socket& socket, auto*) {
        const auto request = readRequest(socket);
        // Recorded so the test can check that an offer went out only in setup 0.
        offerSeen = headerValue(request, "Sec-WebSocket-Extensions");
        writeBytes(socket, nullptr, upgradeResponse(request, row.answer));
        // A failing handshake gets the 101 and then nothing more. eof proves the client itself
        // closed the socket.
        if (outcome == Outcome::fails) {
          readUntilClosed(socket, nullptr, 10s);
          eof = true;
          return;
        }
        const bool compressed = outcome == Outcome::compresses || outcome == Outcome::sendsPlain;
        const std::string hello = "hello hello hello";
        // 0xC1 is FIN, RSV1 and text: a compressed message. In sendsPlain the server still
        // compresses, since only the client's direction goes uncompressed.
        writeBytes(socket, nullptr, compressed ? frameBytes(0xC1, deflateMessage(hello)) : frameBytes(0x81, hello));
        readFramesAnsweringClose(socket, [&](const ClientFrame& frame) { frames.push_back(frame); });
      });
      std::shared_ptr<Engine> engine =
          kind == EngineKind::native ? std::shared_ptr<Engine>(NativeEngine::create())
                                     : WSEngine::create(TCPTransport::create(), nullptr, nullptr,
                                                        offer ? std::make_shared<WSCompression>() : nullptr);
      Client client(engine, server.url());
      std::weak_ptr<WebSocket> weak = client.socket;
      auto record = client.socket->onEvent();
      // A weak_ptr, because a strong capture would leave the socket owning a handler that owns the
      // socket. The wrapper keeps the Client's own recording.
      client.socket->setOnEvent([record, weak, reply](const WebSocketEvent& event) {
        record(event);
        if (!std::holds_alternative<WebSocketEvent::Text>(event.value)) return;
        // On the server's message the client writes the reply and then closes, so exactly two
        // frames reach the server: the message and the close.
        if (auto socket = weak.lock()) {
          socket->write(reply);
          socket->disconnect();
        }
      });
      if (outcome == Outcome::fails) {
        // Every failing row, offered or not and on either engine, is expected to fail with the
        // same 1002 message.
        EXPECT_FALSE(client.connect());
        server.join();
        auto error = errorAs<WSError>(client.error());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, "Sec-WebSocket-Extensions header is missing or wrong");
        EXPECT_EQ(error->code, 1002);
        EXPECT_TRUE(eof) << "the client must close the socket";
        EXPECT_EQ(client.countLocked<WebSocketEvent::Connected>(), 0u);
        continue;
      }
      ASSERT_TRUE(client.connect());
      ASSERT_TRUE(client.waitForEvent<WebSocketEvent::Disconnected>());
      server.join();
      // offerSeen is non-empty exactly when our engine was built with WSCompression.
      EXPECT_EQ(offerSeen.empty(), !offer);
      ASSERT_EQ(client.all<WebSocketEvent::Text>().size(), 1u);
      EXPECT_EQ(client.all<WebSocketEvent::Text>()[0].text, "hello hello hello");
      ASSERT_EQ(frames.size(), 2u);
      const ClientFrame& sent = frames[0];
      EXPECT_EQ(sent.opcode, 1);
      if (outcome == Outcome::compresses) {
        // Compressed messages are expected with rsv value 4, and plain ones with 0.
        EXPECT_EQ(sent.rsv, 4);
        // Inflated with the window the server allowed us: a longer one would not be honoured.
        EXPECT_EQ(inflateRaw(sent.payload, row.clientWindow), reply);
      } else {
        EXPECT_EQ(sent.rsv, 0);
        EXPECT_EQ(sent.payload, reply);
      }
      // The second frame must be the client's close, sent right after the reply.
      EXPECT_EQ(frames[1].opcode, 8);
    }
  }
}

}  // namespace
}  // namespace velmora
