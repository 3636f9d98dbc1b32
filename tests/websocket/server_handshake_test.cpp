/*
 * These tests exercise the server side of the upgrade handshake. FoundationHTTPServerHandler takes
 * request bytes in any pieces, reports each request or failure once to a registered delegate, and
 * returns where the request ended, or -1 while it is still incomplete. ServerRig wires a recording
 * delegate to a fresh handler, so every case reads exactly the events it caused.
 * checkUpgradeRequest and refusalResponse are tested directly for the status each malformed
 * request earns and the text sent back. createResponse is checked for its exact output and for
 * refusing fields that could end the header early.
 */
#include "ws_test_support.hpp"

#include <velmora/websocket/foundation_http_server_handler.hpp>
#include <velmora/websocket/foundation_security.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using testing_ws::bytes;
using testing_ws::Bytes;

// Keeps every event in arrival order, so a test can check that exactly one was reported.
class ServerRecorder : public HTTPServerDelegate {
public:
  void didReceive(HTTPEvent event) override { events.push_back(std::move(event)); }
  std::vector<HTTPEvent> events;
};

struct ServerRig {
  // The handler gets the recorder as its delegate at construction, so a fresh rig per case starts
  // with no events.
  ServerRig() : recorder(std::make_shared<ServerRecorder>()) { handler.registerDelegate(recorder); }
  FoundationHTTPServerHandler handler;
  std::shared_ptr<ServerRecorder> recorder;
};

// Connection lists two tokens, so Upgrade has to be found among them. X-Repeated appears twice to
// check that repeated fields are joined.
const std::string kRequest =
    "GET /chat?room=1 HTTP/1.1\r\n"
    "Host: example.com\r\n"
    "Upgrade: websocket\r\n"
    "Connection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "X-Repeated: a\r\n"
    "X-Repeated: b\r\n"
    "\r\n";

// However the request is cut, it is reported once, and the offset returned lets the server pass
// the frame bytes that followed it to the framer.
TEST(ServerHandshake, RequestSplitAtEveryPoint) {
  // A masked, empty text frame (0x80 is the mask bit with length 0, then four mask bytes). It
  // stands for data arriving right behind the request.
  const Bytes frame = bytes({0x81, 0x80, 1, 2, 3, 4});
  const Bytes all = testing_ws::concat({bytes(kRequest), frame});
  // Every cut from 1 to size - 1 is tried: inside the request line, inside fields, at the blank
  // line and inside the frame.
  for (std::size_t cut = 1; cut < all.size(); ++cut) {
    SCOPED_TRACE(cut);
    ServerRig rig;
    const auto first = rig.handler.parse(std::span(all).first(cut));
    Bytes after;
    // Once the cut covers the whole request, the first parse returns its length, and the frame
    // bytes on both sides of the cut are put back together. Otherwise the first parse returns -1,
    // and the second returns kRequest.size() - cut, the part of the rest that finished the
    // request.
    if (cut >= kRequest.size()) {
      ASSERT_EQ(first, static_cast<std::ptrdiff_t>(kRequest.size()));
      after.assign(all.begin() + first, all.begin() + static_cast<long>(cut));
      after.insert(after.end(), all.begin() + static_cast<long>(cut), all.end());
    } else {
      ASSERT_EQ(first, -1);
      EXPECT_TRUE(rig.recorder->events.empty());
      const auto rest = std::span(all).subspan(cut);
      const auto second = rig.handler.parse(rest);
      ASSERT_EQ(second, static_cast<std::ptrdiff_t>(kRequest.size() - cut));
      after.assign(rest.begin() + second, rest.end());
    }
    EXPECT_EQ(after, frame);
    ASSERT_EQ(rig.recorder->events.size(), 1u);
    const auto* headers = rig.recorder->events[0].headers();
    ASSERT_NE(headers, nullptr);
    EXPECT_EQ(headers->at("Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");
    // Repeated fields come out as one value joined with ", ".
    EXPECT_EQ(headers->at("X-Repeated"), "a, b");
    ASSERT_TRUE(rig.handler.request());
    EXPECT_EQ(rig.handler.request()->target, "/chat?room=1");
    // An empty result from checkUpgradeRequest means the request is accepted.
    EXPECT_FALSE(checkUpgradeRequest(*rig.handler.request()));
  }
}

TEST(ServerHandshake, FailuresAreReportedOnce) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"not GET", "POST / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"no fields", "GET / HTTP/1.1\r\n\r\n"},
      {"not HTTP", "\x01\x02 hello\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRig rig;
    // Even a failure consumes the whole input and is reported once, as invalidData. headerTooLarge
    // stays false, which tells these apart from the size limit.
    EXPECT_EQ(rig.handler.parse(bytes(c.request)), static_cast<std::ptrdiff_t>(c.request.size()));
    ASSERT_EQ(rig.recorder->events.size(), 1u);
    const auto error = errorAs<HTTPUpgradeError>(rig.recorder->events[0].error());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, HTTPUpgradeError::Kind::invalidData);
    EXPECT_FALSE(rig.handler.headerTooLarge());
  }
}

TEST(ServerHandshake, EndlessHeaderIsRefusedAtTheLimit) {
  ServerRig rig;
  // Each line is 10 + 1000 + 2 = 1012 bytes. The loop stops at the first event or after 200 lines,
  // about 200 KB.
  const Bytes line = bytes("X-Filler: " + std::string(1000, 'a') + "\r\n");
  rig.handler.parse(bytes("GET / HTTP/1.1\r\n"));
  std::size_t fed = 0;
  for (int i = 0; i < 200 && rig.recorder->events.empty(); ++i) {
    // The call that trips the limit also returns -1, because no request boundary was found.
    EXPECT_EQ(rig.handler.parse(line), -1);
    fed += line.size();
  }
  ASSERT_EQ(rig.recorder->events.size(), 1u);
  EXPECT_TRUE(rig.recorder->events[0].error());
  EXPECT_TRUE(rig.handler.headerTooLarge());
  // Refusal must come within one line of the limit, not after the whole 200 lines.
  EXPECT_LE(fed, HTTPHeaderCollector::kMaxHeaderSize + line.size());
}

TEST(ServerHandshake, RequestChecks) {
  const HTTPHeaders good = {{"Host", "h"},
                            {"Upgrade", "websocket"},
                            {"Connection", "Upgrade"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                            {"Sec-WebSocket-Version", "13"}};
  // Copies the good headers and sets one field, or removes it when the value is nullopt.
  auto with = [&](const std::string& name, std::optional<std::string> value) {
    HTTPHeaders h = good;
    if (value) h[name] = *value; else h.erase(name);
    return h;
  };
  struct Case {
    const char* name;
    std::string method;
    unsigned version;
    HTTPHeaders headers;
    bool hasBody;
    int status;  // 0: accepted
  };
  // Status 405 is for the method, 426 for a missing or wrong version, and 400 for everything else
  // malformed. The lower-case case shows that names and tokens match case-insensitively and that
  // spaces around the key are trimmed. Twenty Base64 characters without padding decode to 15
  // bytes, one short of the 16 a key needs.
  const Case cases[] = {
      {"good", "GET", 11, good, false, 0},
      {"lower-case names and tokens", "GET", 11,
       {{"host", "h"}, {"upgrade", "WebSocket"}, {"connection", "keep-alive, upgrade"},
        {"sec-websocket-key", " dGhlIHNhbXBsZSBub25jZQ== "}, {"sec-websocket-version", "13"}}, false, 0},
      {"POST", "POST", 11, good, false, 405},
      {"HTTP/1.0", "GET", 10, good, false, 400},
      {"no fields", "GET", 11, {}, false, 400},
      {"no host", "GET", 11, with("Host", std::nullopt), false, 400},
      {"upgrade to something else", "GET", 11, with("Upgrade", "h2c"), false, 400},
      {"connection without upgrade", "GET", 11, with("Connection", "keep-alive"), false, 400},
      {"version 8", "GET", 11, with("Sec-WebSocket-Version", "8"), false, 426},
      {"no version", "GET", 11, with("Sec-WebSocket-Version", std::nullopt), false, 426},
      {"no key", "GET", 11, with("Sec-WebSocket-Key", std::nullopt), false, 400},
      {"key of 15 bytes", "GET", 11, with("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"), false, 400},
      {"key not Base64", "GET", 11, with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ!!"), false, 400},
      {"key with stray bits", "GET", 11, with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZR=="), false, 400},
      {"body", "GET", 11, good, true, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeRequest request{c.method, "/", c.version, c.headers, c.hasBody};
    const auto refusal = checkUpgradeRequest(request);
    EXPECT_EQ(refusal ? refusal->status : 0, c.status);
  }
  const auto methodRefusal = checkUpgradeRequest(UpgradeRequest{"PUT", "/", 11, good, false});
  ASSERT_TRUE(methodRefusal);
  // A 405 refusal names the allowed method, and a version refusal advertises version 13.
  EXPECT_EQ(refusalResponse(*methodRefusal),
            bytes("HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\nContent-Length: 0\r\nAllow: GET\r\n\r\n"));
  const auto versionRefusal = checkUpgradeRequest(UpgradeRequest{"GET", "/", 11, with("Sec-WebSocket-Version", "7"), false});
  ASSERT_TRUE(versionRefusal);
  EXPECT_EQ(versionRefusal->extraHeaders.at("Sec-WebSocket-Version"), "13");
}

// The handler reads the body flag from the request itself.
TEST(ServerHandshake, BodyIsNoticed) {
  for (const char* field : {"Content-Length: 4\r\n", "Transfer-Encoding: chunked\r\n"}) {
    ServerRig rig;
    rig.handler.parse(bytes(std::string("GET / HTTP/1.1\r\nHost: h\r\n") + field + "\r\n"));
    ASSERT_TRUE(rig.handler.request());
    EXPECT_TRUE(rig.handler.request()->hasBody) << field;
  }
}

TEST(ServerHandshake, Response) {
  FoundationHTTPServerHandler handler;
  const auto accept = FoundationSecurity::acceptValue("dGhlIHNhbXBsZSBub25jZQ==");
  // The expected text lists Sec-WebSocket-Accept before Upgrade, the reverse of the order given.
  EXPECT_EQ(handler.createResponse({{"Upgrade", "websocket"}, {"Sec-WebSocket-Accept", accept}}),
            bytes("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                  "Upgrade: websocket\r\n\r\n"));
  // A value or name that would end the field early is refused, not sent.
  EXPECT_TRUE(handler.createResponse({{"X-Evil", "a\r\nSet-Cookie: x=1"}}).empty());
  // A space in a field name is refused as well. An empty result means there is nothing to send.
  EXPECT_TRUE(handler.createResponse({{"Bad Name", "v"}}).empty());
}

}  // namespace
}  // namespace velmora
