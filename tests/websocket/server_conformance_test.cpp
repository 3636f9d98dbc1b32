// Our echo server against crafted client bytes, grouped as an RFC 6455 / 7692 conformance run
// groups its cases: framing, pings, reserved bits, opcodes, fragmentation, UTF-8, close handling,
// limits and compression. For each case the server must send exactly the expected frames, then
// the expected close (or, when the case expects none, answer our own close), and then end TCP
// with nothing more.

#include "ws_server_support.hpp"

#include <velmora/websocket/ws_compression.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace testing_server;

// One frame the server must send back. The opcode is numeric (1 text, 2 binary, 10 pong), and the
// payload is compared after inflating when RSV1 is set.
struct Reply {
  int opcode;
  std::string payload;
};

// One parameterised case. The constructor covers the common fields, and offer and maxMessageSize
// are set afterwards by the few cases that need them.
struct Case {
  Case(std::string group, std::string name, std::string bytes, std::vector<Reply> replies,
       std::optional<std::uint16_t> close, std::size_t chop = 0)
      : group(std::move(group)), name(std::move(name)), bytes(std::move(bytes)), replies(std::move(replies)),
        close(close), chop(chop) {}
  std::string group;
  std::string name;
  std::string bytes;                  // what the client sends (after the handshake), possibly a cut frame
  std::vector<Reply> replies;         // frames expected back first
  std::optional<std::uint16_t> close; // the server's close code; none: still open, we close
  std::size_t chop = 0;               // send in pieces of this size (0: at once)
  std::string offer;                  // Sec-WebSocket-Extensions of the request
  std::uint64_t maxMessageSize = 0;   // the server's limit, when not the default
};

// The first byte packs FIN, RSV bits and opcode, for example 0x81 for a final text frame, 0x88 for
// close and 0x89 for ping.
std::string frame(std::uint8_t first, const std::string& payload) { return clientFrame(first, payload); }
std::string text(const std::string& payload) { return frame(0x81, payload); }
std::string binary(const std::string& payload) { return frame(0x82, payload); }
std::string closeFrame(const std::string& body) { return frame(0x88, body); }
// Builds raw bytes for frames clientFrame cannot express, such as an illegal length field.
std::string hex(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}
// Byte i is (i*31 + seed) mod 256, so seed 0 gives 0, 31, 62, 93 and so on. Because 31 is odd,
// every 256-byte stretch holds all byte values. Different seeds make neighbouring fragments
// differ, so a misordered reassembly shows.
std::string pattern(std::size_t n, int seed = 0) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) & 0xFF);
  return out;
}
// Repeating a to z: valid UTF-8 for text frames, and easy to compress.
std::string letters(std::size_t n) {
  std::string out(n, 'a');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// Raw DEFLATE of a whole message as permessage-deflate sends it (tail stripped), one context
// per call (what a client with client_no_context_takeover, or the first message, produces).
std::string deflated(const std::string& data) {
  // A fresh compressor per call means no earlier message can serve as a dictionary.
  auto compressor = Compressor::make(15);
  const auto out = compressor->compress(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  return std::string(out.begin(), out.end());
}

// The sizes straddle the length forms: up to 125 fits the 7-bit field, 126 to 65535 need the
// 16-bit form, and 65536 needs the 64-bit form.
std::vector<Case> framingCases() {
  std::vector<Case> cases;
  for (std::size_t size : {0, 125, 126, 127, 128, 65535, 65536}) {
    const std::string t = letters(size);
    const std::string b = pattern(size, static_cast<int>(size));
    cases.push_back({"framing", "text " + std::to_string(size), text(t), {{1, t}}, {}});
    cases.push_back({"framing", "binary " + std::to_string(size), binary(b), {{2, b}}, {}});
    // Byte-by-byte sending is limited to 1024 bytes to keep the run short, since each piece is a
    // separate send.
    if (size <= 1024) {
      cases.push_back({"framing", "binary " + std::to_string(size) + " byte by byte", binary(b), {{2, b}}, {}, 1});
    }
    cases.push_back({"framing", "text " + std::to_string(size) + " in chops of 7", text(t), {{1, t}}, {}, 7});
  }
  // A non-minimal length encoding is still legal and must be echoed.
  cases.push_back({"framing", "16-bit length form for 5 bytes", clientFrame(0x81, "short", true, 16), {{1, "short"}}, {}});
  cases.push_back({"framing", "64-bit length form for 5 bytes", clientFrame(0x82, "short", true, 64), {{2, "short"}}, {}});
  // The second byte 0xFF is mask plus 127, selecting the 64-bit length, whose first byte 0x80 sets
  // the most significant bit. RFC 6455 forbids that bit, so the server must close with 1002.
  cases.push_back({"framing", "64-bit length with the top bit set",
                   hex({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4}), {}, 1002});
  cases.push_back({"framing", "unmasked text", clientFrame(0x81, "plain", false), {}, 1002});
  // The message before the violation must still be echoed before the close.
  cases.push_back({"framing", "echo then unmasked binary", text("ok") + clientFrame(0x82, "x", false), {{1, "ok"}}, 1002});
  return cases;
}

// Pongs (opcode 10) must carry the ping's payload unchanged. A control payload may be at most 125
// bytes, so 126 is a protocol error.
std::vector<Case> pingCases() {
  std::vector<Case> cases;
  cases.push_back({"pings", "empty ping", frame(0x89, ""), {{10, ""}}, {}});
  cases.push_back({"pings", "text ping", frame(0x89, "Hello, world!"), {{10, "Hello, world!"}}, {}});
  cases.push_back({"pings", "binary ping of 125", frame(0x89, pattern(125)), {{10, pattern(125)}}, {}});
  cases.push_back({"pings", "ping of 125 byte by byte", frame(0x89, pattern(125, 3)), {{10, pattern(125, 3)}}, {}, 1});
  cases.push_back({"pings", "ping of 126", frame(0x89, pattern(126)), {}, 1002});
  // Pongs nobody asked for get no reply. The echo of "alive" shows that the connection carried on.
  cases.push_back({"pings", "unsolicited pongs are ignored", frame(0x8A, "") + frame(0x8A, "unasked") + text("alive"),
                   {{1, "alive"}}, {}});
  std::string ten;
  std::vector<Reply> pongs;
  for (int i = 0; i < 10; ++i) {
    ten += frame(0x89, "ping " + std::to_string(i));
    pongs.push_back({10, "ping " + std::to_string(i)});
  }
  cases.push_back({"pings", "ten pings, ten pongs", ten, pongs, {}});
  return cases;
}

// No case here sets an offer, so deflate is not negotiated and every RSV bit, RSV1 included, is a
// protocol error. "before" must still come back, and "after" must not.
std::vector<Case> reservedBitCases() {
  std::vector<Case> cases;
  const std::pair<int, const char*> bits[] = {{0x40, "RSV1"}, {0x20, "RSV2"}, {0x10, "RSV3"}, {0x30, "RSV2+3"}, {0x70, "all"}};
  const std::pair<int, std::string> kinds[] = {{1, "text"}, {2, "binary"}, {9, "ping"}, {8, "close"}};
  for (const auto& [bit, bitName] : bits) {
    for (const auto& [opcode, kind] : kinds) {
      // The close frame gets a valid body, so only the reserved bit is at fault.
      const std::string body = opcode == 8 ? closeBody(1000) : "payload";
      cases.push_back({"reserved bits", std::string(bitName) + " on " + kind,
                       text("before") + frame(static_cast<std::uint8_t>(0x80 | bit | opcode), body) + text("after"),
                       {{1, "before"}}, 1002});
    }
  }
  return cases;
}

std::vector<Case> opcodeCases() {
  std::vector<Case> cases;
  // These are the opcodes RFC 6455 leaves reserved: 3 to 7 for data and 11 to 15 for control.
  for (int opcode : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    const auto first = static_cast<std::uint8_t>(0x80 | opcode);
    cases.push_back({"opcodes", "opcode " + std::to_string(opcode), frame(first, ""), {}, 1002});
    cases.push_back({"opcodes", "opcode " + std::to_string(opcode) + " with payload after a message",
                     text("valid") + frame(first, "reserved") + text("never"), {{1, "valid"}}, 1002});
  }
  return cases;
}

std::vector<Case> fragmentationCases() {
  std::vector<Case> cases;
  // 0x09 is a ping without FIN. Control frames must not be fragmented.
  cases.push_back({"fragmentation", "fragmented ping", frame(0x09, "a") + frame(0x80, "b"), {}, 1002});
  cases.push_back({"fragmentation", "fragmented pong", frame(0x0A, "a") + frame(0x80, "b"), {}, 1002});
  cases.push_back({"fragmentation", "text in two fragments", frame(0x01, "frag") + frame(0x80, "ment"),
                   {{1, "fragment"}}, {}});
  cases.push_back({"fragmentation", "binary in three fragments",
                   frame(0x02, pattern(100)) + frame(0x00, pattern(100, 1)) + frame(0x80, pattern(1, 2)),
                   {{2, pattern(100) + pattern(100, 1) + pattern(1, 2)}}, {}});
  // Six frames: "h" opening the message, then "e", "l", "l" and "o" as continuations, then an
  // empty final continuation.
  std::string oneByte = frame(0x01, "h");
  for (char c : std::string("ello")) oneByte += frame(0x00, std::string(1, c));
  oneByte += frame(0x80, "");
  cases.push_back({"fragmentation", "text in one-byte frames", oneByte, {{1, "hello"}}, {}});
  cases.push_back({"fragmentation", "text in one-byte frames, byte by byte", oneByte, {{1, "hello"}}, {}, 1});
  // Control frames may come between fragments. Both pongs come back before the text echo, because
  // the message is complete only at its final fragment.
  cases.push_back({"fragmentation", "pings between fragments",
                   frame(0x01, "fra") + frame(0x89, "p1") + frame(0x00, "gm") + frame(0x89, "p2") + frame(0x80, "ent"),
                   {{10, "p1"}, {10, "p2"}, {1, "fragment"}}, {}});
  // A continuation with no message open, or a new data frame before the open one has FIN, is a
  // protocol error.
  cases.push_back({"fragmentation", "continuation without a message", frame(0x00, "x"), {}, 1002});
  cases.push_back({"fragmentation", "final continuation without a message", frame(0x80, "x"), {}, 1002});
  cases.push_back({"fragmentation", "new text inside a message", frame(0x01, "a") + frame(0x81, "b"), {}, 1002});
  cases.push_back({"fragmentation", "new binary inside a message", frame(0x02, "a") + frame(0x02, "b"), {}, 1002});
  return cases;
}

std::vector<Case> utf8Cases() {
  std::vector<Case> cases;
  const std::string kosme = "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5";
  const std::pair<const char*, std::string> valid[] = {
      {"greek", kosme},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF"},
      {"U+FFFF", "\xEF\xBF\xBF"},
      {"U+0080 and U+07FF", "\xC2\x80\xDF\xBF"},
      {"U+E000", "\xEE\x80\x80"},
      {"emoji", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [name, value] : valid) {
    cases.push_back({"utf-8", std::string("valid ") + name, text(value), {{1, value}}, {}});
    // Cut after every byte into one-byte fragments: code points span frames.
    std::string split = frame(0x01, value.substr(0, 1));
    // For a 4-byte value this sends byte 0 in the opening frame, bytes 1 and 2 as continuations
    // and byte 3 in the final frame. The size check leaves the final frame empty for a one-byte
    // value.
    for (std::size_t i = 1; i + 1 < value.size(); ++i) split += frame(0x00, value.substr(i, 1));
    split += frame(0x80, value.size() > 1 ? value.substr(value.size() - 1) : "");
    cases.push_back({"utf-8", std::string("valid ") + name + " split inside code points", split, {{1, value}}, {}});
  }
  const std::pair<const char*, std::string> invalid[] = {
      {"overlong slash", "\xC0\xAF"},
      {"overlong three-byte", "\xE0\x80\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"five-byte form", "\xF8\x88\x80\x80\x80"},
      {"six-byte form", "\xFC\x84\x80\x80\x80\x80"},
      {"lone continuation", "a\x80z"},
      {"truncated at the end", "ok\xE2\x82"},
      {"FE", "\xFE"},
  };
  for (const auto& [name, value] : invalid) {
    // The valid prefix puts the bad bytes mid-message, so the server must check the whole message
    // and not just its start.
    cases.push_back({"utf-8", std::string("invalid: ") + name, text(kosme + value), {}, 1007});
    cases.push_back({"utf-8", std::string("invalid: ") + name + " in fragments",
                     frame(0x01, kosme) + frame(0x00, value) + frame(0x80, "end"), {}, 1007});
  }
  // Fail fast: the bad byte is in the first fragment, or early in one long frame, and the rest
  // never comes. The server must close without waiting for it.
  cases.push_back({"utf-8", "fail fast in the first fragment", frame(0x01, kosme + "\xED\xA0\x80" + "more"), {}, 1007});
  // The frame announces a 1000-byte payload, but only 20 bytes are sent. Any client header is at
  // most 14 bytes, so those 20 bytes already reach the bad pair at payload offset 2.
  std::string longFrame = clientFrame(0x81, "ab\xC0\xAF" + std::string(996, 'x'));
  cases.push_back({"utf-8", "fail fast inside an unfinished frame", longFrame.substr(0, 20), {}, 1007});
  // The close reason after the two-byte code must be valid UTF-8, and this one ends inside a
  // sequence.
  cases.push_back({"utf-8", "close reason not UTF-8", closeFrame(closeBody(1000, "\xCE\xBA\xE1\xBD")), {}, 1007});
  return cases;
}

std::vector<Case> closeCases() {
  std::vector<Case> cases;
  // A close is answered with the code it carried. Anything after the first close, including a
  // second close, draws no further frame.
  cases.push_back({"close", "close after an echo", text("hi") + closeFrame(closeBody(1000)), {{1, "hi"}}, 1000});
  cases.push_back({"close", "close twice, one answer", closeFrame(closeBody(1000)) + closeFrame(closeBody(1001)), {}, 1000});
  cases.push_back({"close", "ping after close is ignored", closeFrame(closeBody(1000)) + frame(0x89, "late"), {}, 1000});
  cases.push_back({"close", "text after close is ignored", closeFrame(closeBody(1000)) + text("late"), {}, 1000});
  // An unfinished message is dropped when a close arrives, and no partial echo is sent.
  cases.push_back({"close", "message cut by a close", frame(0x01, "unfinished") + closeFrame(closeBody(1000)), {}, 1000});
  cases.push_back({"close", "empty close", closeFrame(""), {}, 1000});
  // A close payload, when present, needs at least the two code bytes, so one byte is a protocol
  // error.
  cases.push_back({"close", "close payload of one byte", closeFrame("\x03"), {}, 1002});
  // The two code bytes plus 123 bytes of reason make 125, the largest control payload allowed.
  cases.push_back({"close", "code and a 123-byte reason", closeFrame(closeBody(1000, std::string(123, 'r'))), {}, 1000});
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999}) {
    cases.push_back({"close", "valid code " + std::to_string(code),
                     closeFrame(closeBody(static_cast<std::uint16_t>(code))), {}, static_cast<std::uint16_t>(code)});
  }
  // These codes are either outside the ranges RFC 6455 allows or ones it reserves for local use
  // only (1005, 1006), so a close carrying them is a protocol error.
  for (int code : {0, 999, 1004, 1005, 1006, 1016, 1100, 2000, 2999, 5000, 65535}) {
    cases.push_back({"close", "invalid code " + std::to_string(code),
                     closeFrame(closeBody(static_cast<std::uint16_t>(code))), {}, 1002});
  }
  return cases;
}

std::vector<Case> limitCases() {
  std::vector<Case> cases;
  for (std::size_t size : {64 * 1024, 256 * 1024, 1024 * 1024, 4 * 1024 * 1024, 16 * 1024 * 1024}) {
    const std::string t = letters(size);
    cases.push_back({"limits", "text of " + std::to_string(size), text(t), {{1, t}}, {}});
    std::string fragmented;
    // 4096-byte pieces for sizes up to 256 KiB and 1 MiB pieces above that keep the frame count
    // moderate. For example, 64 KiB gives 16 frames.
    const std::size_t piece = size >= 4 * 1024 * 1024 ? 1024 * 1024 : 4096;
    for (std::size_t at = 0; at < size; at += piece) {
      const bool first = at == 0;
      const bool last = at + piece >= size;
      // The first frame gets opcode 2, later ones opcode 0, and the last also gets FIN. For 64 KiB
      // that is 0x02, fourteen 0x00 frames, then 0x80.
      fragmented += frame(static_cast<std::uint8_t>((last ? 0x80 : 0) | (first ? 2 : 0)), t.substr(at, piece));
    }
    cases.push_back({"limits", "binary of " + std::to_string(size) + " in frames of " + std::to_string(piece),
                     fragmented, {{2, t}}, {}, std::size_t{size <= 256 * 1024 ? 1000u : 0u}});
  }
  std::string many;
  std::vector<Reply> echoes;
  for (int i = 0; i < 1000; ++i) {
    many += text("message " + std::to_string(i));
    echoes.push_back({1, "message " + std::to_string(i)});
  }
  cases.push_back({"limits", "1000 small messages", many, echoes, {}});
  // Only the first 100 bytes are sent. The header alone announces 300 KiB against a 256 KiB limit,
  // so the server must refuse with 1009 without waiting for the payload.
  Case tooBig{"limits", "frame announcing more than the limit", clientFrame(0x82, pattern(300 * 1024)).substr(0, 100),
              {}, 1009};
  tooBig.maxMessageSize = 256 * 1024;
  cases.push_back(tooBig);
  // Each fragment is under 256 KiB, but together they make 300 KiB. This checks that the limit
  // applies to the message total, not to each frame.
  Case fragmentsTooBig{"limits", "fragments adding up to more than the limit",
                       frame(0x02, pattern(200 * 1024)) + frame(0x80, pattern(100 * 1024)), {}, 1009};
  fragmentsTooBig.maxMessageSize = 256 * 1024;
  cases.push_back(fragmentsTooBig);
  return cases;
}

std::vector<Case> compressionCases() {
  std::vector<Case> cases;
  // client_no_context_takeover makes each client message stand alone, which matches deflated()
  // starting a fresh context every time.
  const std::string offer = "permessage-deflate; client_no_context_takeover; client_max_window_bits";
  for (std::size_t size : {16, 1024, 64 * 1024, 128 * 1024 + 7}) {
    const std::string t = letters(size);
    // 0xC1 is FIN, RSV1 and text: one compressed frame.
    Case c{"compression", "compressed text of " + std::to_string(size), frame(0xC1, deflated(t)), {{1, t}}, {}};
    c.offer = offer;
    cases.push_back(c);
    const std::string b = pattern(size, 9);
    // Only the first frame carries RSV1 (0x42). The compressed stream is cut 5 bytes in, and the
    // final continuation (0x80) has no RSV bit.
    Case c2{"compression", "compressed binary of " + std::to_string(size) + " in two frames",
            frame(0x42, deflated(b).substr(0, 5)) + frame(0x80, deflated(b).substr(5)), {{2, b}}, {}};
    c2.offer = offer;
    cases.push_back(c2);
  }
  // RSV1 is per message, so a plain message stays legal after negotiation.
  Case plain{"compression", "uncompressed message on a deflate connection", text("plain"), {{1, "plain"}}, {}};
  plain.offer = offer;
  cases.push_back(plain);
  // RSV1 is allowed only on a message's first frame. Here the continuation carries it (0xC0), so
  // the server must close with 1002.
  Case rsvContinuation{"compression", "RSV1 on a continuation",
                       frame(0x41, deflated("ab").substr(0, 1)) + frame(0xC0, deflated("ab").substr(1)), {}, 1002};
  rsvContinuation.offer = offer;
  cases.push_back(rsvContinuation);
  Case rsvPing{"compression", "RSV1 on a ping", frame(0xC9, "x"), {}, 1002};
  rsvPing.offer = offer;
  cases.push_back(rsvPing);
  Case corrupt{"compression", "corrupt deflate data", frame(0xC1, hex({0xFF, 0xFF, 0xFF, 0xFF, 0x00})), {}, 1007};
  corrupt.offer = offer;
  cases.push_back(corrupt);
  // 2 MiB of one letter deflates to very little but inflates past the 1 MiB limit. The server must
  // stop with 1009 rather than inflate it all.
  Case bomb{"compression", "inflating past the limit", frame(0xC2, deflated(std::string(2 * 1024 * 1024, 'z'))), {}, 1009};
  bomb.offer = offer;
  bomb.maxMessageSize = 1024 * 1024;
  cases.push_back(bomb);
  return cases;
}

// The order of the groups fixes each case's index, which caseName appends to the test name.
std::vector<Case> allCases() {
  std::vector<Case> all;
  for (auto group : {framingCases(), pingCases(), reservedBitCases(), opcodeCases(), fragmentationCases(), utf8Cases(),
                     closeCases(), limitCases(), compressionCases()}) {
    all.insert(all.end(), group.begin(), group.end());
  }
  return all;
}

// Every character other than a letter or digit becomes an underscore, and the index keeps names
// unique. For example, group "framing", name "text 0", index 0 gives "framing_text_0_0".
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.group + "_" + info.param.name;
  for (auto& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_" + std::to_string(info.index);
}

class ServerConformance : public ::testing::TestWithParam<Case> {};

TEST_P(ServerConformance, Case) {
  const Case& c = GetParam();
  ServerOptions options;
  // Deflate is always enabled on the server, so whether it gets negotiated depends only on the
  // case's offer.
  options.perMessageDeflate = true;
  if (c.maxMessageSize) options.maxMessageSize = c.maxMessageSize;
  EchoRig rig(options);
  RawClient client(rig.port, 20s);
  ASSERT_TRUE(client.handshake(c.offer.empty() ? "" : "Sec-WebSocket-Extensions: " + c.offer + "\r\n"))
      << client.response();
  const bool negotiated = client.response().find("permessage-deflate") != std::string::npos;
  EXPECT_EQ(negotiated, !c.offer.empty());
  // One inflater serves all replies, because the offer never asks for server_no_context_takeover
  // and the server may build on earlier messages.
  auto inflater = Decompressor::make(15);

  // A writer thread, so that a case larger than the socket buffers cannot stall both sides.
  std::thread writer([&] {
    if (c.chop) {
      client.sendChopped(c.bytes, c.chop);
    } else {
      client.send(c.bytes);
    }
  });
  for (std::size_t i = 0; i < c.replies.size(); ++i) {
    SCOPED_TRACE("reply " + std::to_string(i));
    const auto got = client.readFrame();
    ASSERT_EQ(got.opcode, c.replies[i].opcode);
    EXPECT_FALSE(got.masked);
    EXPECT_TRUE(got.fin);
    std::string payload = got.payload;
    // rsv holds the three reserved bits as a number, so 4 is RSV1 alone, the compressed flag.
    if (got.rsv == 4) {
      ASSERT_TRUE(negotiated) << "compressed without negotiation";
      const auto out = inflater->decompress(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), true);
      payload.assign(out.begin(), out.end());
    } else {
      ASSERT_EQ(got.rsv, 0);
    }
    // ASSERT_TRUE instead of ASSERT_EQ keeps a failure from printing payloads of several
    // megabytes.
    ASSERT_TRUE(payload == c.replies[i].payload) << "payload of " << payload.size() << " bytes differs";
  }
  // The writer is not joined here, because the server may close before all the bytes have been
  // sent.
  if (c.close) {
    const auto close = client.readFrame();
    ASSERT_EQ(close.opcode, 8) << "expected a close";
    EXPECT_EQ(close.closeCode(), *c.close);
  } else {
    // Still open and healthy: our close is answered with the same code.
    writer.join();
    client.send(closeFrame(closeBody(1000)));
    const auto close = client.readFrame();
    ASSERT_EQ(close.opcode, 8) << "expected the answer to our close";
    EXPECT_EQ(close.closeCode(), 1000);
  }
  // opcode -1 is what this test treats as "no further frame".
  const auto after = client.readFrame();
  EXPECT_EQ(after.opcode, -1) << "a frame after the close";
  EXPECT_TRUE(client.waitClosed()) << "the server did not end TCP";
  // The writer is still running only in the expected-close path. Shutting the socket ends any
  // blocked send, so the join cannot hang.
  if (writer.joinable()) {
    ::shutdown(client.fd(), SHUT_RDWR);
    writer.join();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerConformance, ::testing::ValuesIn(allCases()), caseName);

// One offer and the exact extension header the server should answer with.
struct Negotiation {
  std::string offer;
  std::string answer;  // empty: declined
};

TEST(ServerConformanceDeflate, NegotiatedParameters) {
  // The cases cover a bare offer, window-bits and context-takeover parameters, fallback to a
  // second offer when the first has an unknown parameter, and refusal of an out-of-range or
  // repeated parameter or an unknown extension.
  const std::vector<Negotiation> cases = {
      {"permessage-deflate", "permessage-deflate"},
      {"permessage-deflate; client_max_window_bits", "permessage-deflate"},
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover",
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover"},
      {"permessage-deflate; server_max_window_bits=8", "permessage-deflate; server_max_window_bits=8"},
      {"permessage-deflate; server_max_window_bits=9; client_max_window_bits=9",
       "permessage-deflate; server_max_window_bits=9; client_max_window_bits=9"},
      {"permessage-deflate; unknown=1, permessage-deflate; server_max_window_bits=15",
       "permessage-deflate; server_max_window_bits=15"},
      {"permessage-deflate; server_max_window_bits=16", ""},
      {"permessage-deflate; server_max_window_bits=10; server_max_window_bits=10", ""},
      {"x-webkit-deflate-frame", ""},
  };
  ServerOptions options;
  options.perMessageDeflate = true;
  // One server serves every case, and each case opens a fresh client.
  EchoRig rig(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer);
    RawClient client(rig.port);
    ASSERT_TRUE(client.handshake("Sec-WebSocket-Extensions: " + c.offer + "\r\n"));
    const std::string header = "\r\nSec-WebSocket-Extensions: ";
    const auto at = client.response().find(header);
    if (c.answer.empty()) {
      EXPECT_EQ(at, std::string::npos) << client.response();
      continue;
    }
    ASSERT_NE(at, std::string::npos) << client.response();
    const auto start = at + header.size();
    // The value runs from just after the field name to the next CRLF.
    EXPECT_EQ(client.response().substr(start, client.response().find("\r\n", start) - start), c.answer);
    // Messages compressed with context takeover (unless the client gave it up) come back intact.
    const bool takeover = c.offer.find("client_no_context_takeover") == std::string::npos;
    int bits = 15;
    // 23 is the length of "client_max_window_bits=", so "client_max_window_bits=9" gives 9.
    // Without that parameter, bits stays 15.
    if (const auto p = c.answer.find("client_max_window_bits="); p != std::string::npos) bits = std::stoi(c.answer.substr(p + 23));
    // The compressor's window is never set below 9, so a 9-bit answer gives 9 and the other
    // answers give 15.
    auto deflater = Compressor::make(std::max(bits, 9));
    // A 15-bit window inflates streams made with any smaller window.
    auto inflater = Decompressor::make(15);
    for (int i = 0; i < 3; ++i) {
      const std::string message = "repeat repeat repeat " + std::to_string(i);
      // When the client gave up context takeover, each message starts from an empty dictionary.
      if (!takeover) deflater->reset();
      const auto body = deflater->compress(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
      client.send(frame(0xC1, std::string(body.begin(), body.end())));
      const auto echo = client.readFrame();
      ASSERT_EQ(echo.opcode, 1);
      // zlib cannot deflate within the 8-bit window a client may ask for: the server answers
      // such a client uncompressed.
      if (c.answer.find("server_max_window_bits=8") != std::string::npos) {
        EXPECT_EQ(echo.rsv, 0);
        EXPECT_EQ(echo.payload, message);
        continue;
      }
      ASSERT_EQ(echo.rsv, 4);
      const auto out = inflater->decompress(std::span(reinterpret_cast<const std::uint8_t*>(echo.payload.data()), echo.payload.size()), true);
      // When the server gave up context takeover, the next echo starts fresh, so the inflater has
      // to forget this message too.
      if (c.answer.find("server_no_context_takeover") != std::string::npos) inflater->reset();
      EXPECT_EQ(std::string(out.begin(), out.end()), message);
    }
  }
}

}  // namespace
}  // namespace velmora
