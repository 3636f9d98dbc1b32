// Crafted byte streams through the whole receive path of one connection (framer, collector and,
// when negotiated, the inflater), in both roles, grouped as WebSocket conformance suites group
// their cases. Each case lists what the connection must report, up to and including the error
// that fails it; the same bytes are also fed in one-byte and in random chunks.
#include "ws_test_support.hpp"

#include <velmora/websocket/ws_compression.hpp>

#include <gtest/gtest.h>

#include <random>

namespace velmora {
namespace {

using testing_ws::bytes;
using testing_ws::Bytes;
using testing_ws::concat;

// A frame as a peer would put it on the wire. `lengthForm` forces the 16- or 64-bit length
// encoding; `rsv` is the three reserved bits (4 = RSV1, 2 = RSV2, 1 = RSV3).
struct Wire {
  // Placed in the low four bits of the first byte.
  int opcode;
  Bytes payload;
  bool fin = true;
  int rsv = 0;
  // 0 picks the shortest length form; 16 or 64 forces that form, even for a short payload.
  int lengthForm = 0;
};

// Sets the fin bit (0x80) and shifts the rsv bits into bits 4 to 6 of the first byte. The length
// then takes the 7-bit, 16-bit or 64-bit form. For example, 126 bytes become the marker 126
// followed by 0x00 0x7E, and 65536 bytes become the marker 127 followed by eight bytes. When
// masked is true, the mask bit and the key are added and each payload byte i is XORed with key[i %
// 4].
Bytes encode(const Wire& w, bool masked) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>((w.fin ? 0x80 : 0) | (w.rsv << 4) | w.opcode));
  const std::uint64_t n = w.payload.size();
  const std::uint8_t mask = masked ? 0x80 : 0;
  // A payload above 0xFFFF needs the 64-bit form unless a form has been forced.
  if (w.lengthForm == 64 || (w.lengthForm == 0 && n > 0xFFFF)) {
    out.push_back(mask | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  } else if (w.lengthForm == 16 || n >= 126) {
    out.push_back(mask | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(static_cast<std::uint8_t>(mask | n));
  }
  // A fixed key keeps the wire bytes the same on every run.
  const std::uint8_t key[4] = {0x9a, 0x0f, 0x61, 0xc4};
  if (masked) out.insert(out.end(), key, key + 4);
  for (std::size_t i = 0; i < w.payload.size(); ++i) out.push_back(w.payload[i] ^ (masked ? key[i % 4] : 0));
  return out;
}

Bytes filled(std::size_t n, char c = 'x') { return Bytes(n, static_cast<std::uint8_t>(c)); }

// Payloads of up to 16 bytes appear in the log as themselves. Longer ones appear as their size,
// then '#', then a 64-bit multiply-and-XOR hash, so that a 16 MiB message still fits on one log
// line and any byte that differs still changes the line.
std::string digest(const Bytes& b) {
  if (b.size() <= 16) return std::string(b.begin(), b.end());
  std::uint64_t h = 1469598103934665603ULL;
  for (auto c : b) h = (h ^ c) * 1099511628211ULL;
  return std::to_string(b.size()) + "#" + std::to_string(h);
}

// What the connection reports, in order. After an error the connection is failed: the owner
// stops reading, so nothing after it is recorded.
class Connection : public FramerEventClient, public FrameCollectorDelegate {
public:
  // A null deflateAnswer means compression was not negotiated. An answer that load() refuses
  // throws, so a mistake in a case fails loudly instead of quietly running without compression.
  Connection(bool isServer, const char* deflateAnswer, std::uint64_t limit)
      : framer(std::make_shared<WSFramer>(isServer)) {
    if (deflateAnswer) {
      compression.load({{"Sec-WebSocket-Extensions", deflateAnswer}});
      if (!compression.negotiated()) throw std::logic_error("answer not accepted");
    }
    // The framer is told whether compression is on; the ReservedBits and Compression cases show
    // that RSV1 is refused when it is not.
    framer->updateCompression(compression.negotiated());
    // Both the framer and the collector get the limit. The framer can reject a frame from its
    // header alone, and the collector checks the assembled message.
    framer->setMaxMessageSize(limit);
    collector.setMaxMessageSize(limit);
  }
  // A frame goes on to the collector, while an error event fails the connection. Once failed is
  // set, later events are ignored, just as an owner would stop reading.
  void frameProcessed(FrameEvent event) override {
    if (failed) return;
    if (const auto* frame = event.frame()) return collector.add(*frame);
    record(event.error());
  }
  // Turns each collector event into one log line in the format that the expected lists use.
  void didForm(FrameCollector::Event event) override {
    if (failed) return;
    if (auto* t = std::get_if<FrameCollector::Text>(&event)) log.push_back("text " + digest(Bytes(t->text.begin(), t->text.end())));
    if (auto* b = std::get_if<FrameCollector::Binary>(&event)) log.push_back("binary " + digest(b->data));
    if (auto* p = std::get_if<FrameCollector::Ping>(&event)) log.push_back("ping " + digest(p->data.value_or(Bytes{})));
    if (auto* p = std::get_if<FrameCollector::Pong>(&event)) log.push_back("pong " + digest(p->data.value_or(Bytes{})));
    if (auto* c = std::get_if<FrameCollector::Closed>(&event)) log.push_back("close " + std::to_string(c->code) + " " + c->reason);
    if (auto* e = std::get_if<FrameCollector::Error>(&event)) record(e->error);
  }
  // The collector calls back here to inflate a compressed message, and the call is passed to the
  // negotiated handler.
  std::optional<Bytes> decompress(std::span<const std::uint8_t> data, bool isFinal) override {
    return compression.decompress(data, isFinal);
  }
  // Appends the inflated bytes to the message being assembled. A result larger than maxSize
  // signals that the message is too big.
  bool decompressInto(std::span<const std::uint8_t> data, bool isFinal, Bytes& message, std::uint64_t maxSize) override {
    return compression.decompressInto(data, isFinal, message, maxSize);
  }

  // A non-WSError is logged with code -1 and "?". A compressionError carries code 0, so it is
  // mapped to 1007.
  void record(const std::exception_ptr& error) {
    const auto e = errorAs<WSError>(error);
    // The code the connection closes with: a failed inflation closes with 1007.
    const int code = !e ? -1 : e->type == ErrorType::compressionError ? 1007 : e->code;
    log.push_back("fail " + std::to_string(code) + " " + (e ? e->message : "?"));
    failed = true;
  }
  // An empty sync block returns only after the framer's queue has run everything queued before it,
  // so the log is complete when drain returns.
  void drain() { framer->queue().sync([] {}); }

  std::shared_ptr<WSFramer> framer;
  FrameCollector collector;
  WSCompression compression;
  std::vector<std::string> log;
  bool failed = false;
};

struct Case {
  std::string name;
  std::vector<Wire> frames;
  std::vector<std::string> expected;
  const char* deflate = nullptr;  // the server's answer, when compression was negotiated
  std::uint64_t limit = kDefaultMaxMessageSize;
};

enum class Delivery { whole, bytewise, chopped };

// Builds a connection in the given role, writes every frame of the case, and feeds the wire whole,
// one byte at a time, or in random chunks. A server receives client frames, so frames are masked
// exactly when isServer is true.
std::vector<std::string> run(const Case& c, bool isServer, Delivery delivery) {
  auto connection = std::make_shared<Connection>(isServer, c.deflate, c.limit);
  connection->framer->registerDelegate(connection);
  connection->collector.registerDelegate(connection);
  Bytes wire;
  for (const auto& w : c.frames) {
    const auto f = encode(w, isServer);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  // Seeding from the wire size gives each case the same chunking on every run.
  std::mt19937 rng(static_cast<unsigned>(wire.size()));
  for (std::size_t at = 0; at < wire.size();) {
    std::size_t n = wire.size() - at;
    if (delivery == Delivery::bytewise) n = 1;
    // Chunks run from 1 byte to max(700, wire size / 64) bytes. For the 16 MiB case, that is up to
    // about 262 KB.
    if (delivery == Delivery::chopped) n = std::min<std::size_t>(n, 1 + rng() % std::max<std::size_t>(700, wire.size() / 64));
    connection->framer->add(Bytes(wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(at + n)));
    at += n;
    if (delivery == Delivery::bytewise && at % 64 == 0) connection->drain();  // keep the queue short
  }
  // The final drain makes sure every queued event is in the log before it is returned.
  connection->drain();
  return connection->log;
}

// Every case runs in both roles, with whole and with chopped delivery. Byte-by-byte delivery is
// added only when the case's payloads total 4096 bytes or less.
void runSuite(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    for (bool isServer : {false, true}) {
      SCOPED_TRACE(c.name + (isServer ? " (server)" : " (client)"));
      EXPECT_EQ(run(c, isServer, Delivery::whole), c.expected);
      EXPECT_EQ(run(c, isServer, Delivery::chopped), c.expected);
      Bytes total;
      for (const auto& w : c.frames) total.insert(total.end(), w.payload.begin(), w.payload.end());
      if (total.size() <= 4096) {
        EXPECT_EQ(run(c, isServer, Delivery::bytewise), c.expected);
      }
    }
  }
}

// These helpers build expected lines in the same format that didForm writes.
std::string text(const Bytes& b) { return "text " + digest(b); }
std::string binary(const Bytes& b) { return "binary " + digest(b); }
// The framer's report for reserved bits. A client that receives a masked frame reports the same
// line, as MaskingRules checks.
const std::string kRSV = "fail 1002 masked and rsv data is not currently supported";
const std::string kBadText = "fail 1007 not valid UTF-8 data";
// The wire opcodes, with C standing for a continuation frame.
constexpr int T = 1, B = 2, C = 0, CLOSE = 8, PING = 9, PONG = 10;

// A big-endian two-byte code followed by the reason; for example, 1000 becomes 0x03 0xE8.
Bytes closePayload(int code, const Bytes& reason = {}) {
  return concat({bytes({code >> 8, code & 0xFF}), reason});
}

// The sizes sit on both sides of each length-form boundary: 125/126 and 65535/65536.
TEST(Conformance, Framing) {
  std::vector<Case> cases;
  for (std::size_t n : {0, 125, 126, 127, 128, 65535, 65536}) {
    cases.push_back({"text " + std::to_string(n), {{T, filled(n, 't')}}, {text(filled(n, 't'))}});
    cases.push_back({"binary " + std::to_string(n), {{B, filled(n, '\xfe')}}, {binary(filled(n, '\xfe'))}});
  }
  // Lengths written in a longer form than needed are still accepted.
  cases.push_back({"non-minimal lengths", {{T, bytes("ab"), true, 0, 16}, {B, bytes("cd"), true, 0, 64}},
                   {"text ab", "binary cd"}});
  cases.push_back({"empty payload in the 64-bit form", {{B, {}, true, 0, 64}}, {"binary "}});
  runSuite(cases);

  // The top-bit case needs its length field written by hand.
  for (bool isServer : {false, true}) {
    auto c = std::make_shared<Connection>(isServer, nullptr, kDefaultMaxMessageSize);
    c->framer->registerDelegate(c);
    // The 64-bit length field has its most significant bit set, and the framer must fail on this
    // header alone.
    c->framer->add(bytes({0x82, (isServer ? 0x80 : 0) | 127, 0x80, 0, 0, 0, 0, 0, 0, 1}));
    c->drain();
    EXPECT_EQ(c->log, std::vector<std::string>{"fail 1002 payload length has the most significant bit set"});
  }
}

// Each side refuses the other side's masking rule, whatever the opcode.
TEST(Conformance, MaskingRules) {
  // encode's masked argument is !isServer, so a server receives unmasked frames and a client
  // receives masked ones. Each must fail on the first frame.
  for (int opcode : {T, B, PING, PONG, CLOSE}) {
    for (bool isServer : {false, true}) {
      SCOPED_TRACE(std::to_string(opcode) + (isServer ? " server" : " client"));
      auto c = std::make_shared<Connection>(isServer, nullptr, kDefaultMaxMessageSize);
      c->framer->registerDelegate(c);
      c->framer->add(encode({opcode, bytes({0x03, 0xE8})}, !isServer));
      c->drain();
      EXPECT_EQ(c->log, std::vector<std::string>{isServer ? "fail 1002 client frames must be masked" : kRSV});
    }
  }
}

// Control payloads may be at most 125 bytes. Unsolicited pongs are reported and do not stop the
// messages that follow.
TEST(Conformance, Pings) {
  runSuite({
      {"empty ping", {{PING, {}}}, {"ping "}},
      {"text ping", {{PING, bytes("Hello, world!")}}, {"ping Hello, world!"}},
      {"binary ping of 125", {{PING, filled(125, '\xfe')}}, {"ping " + digest(filled(125, '\xfe'))}},
      {"ping of 126", {{PING, filled(126)}}, {"fail 1002 payload length is longer than allowed for a control frame"}},
      {"unsolicited pongs", {{PONG, {}}, {PONG, bytes("pong")}, {T, bytes("after")}},
       {"pong ", "pong pong", "text after"}},
      {"pong of 126", {{PONG, filled(126)}}, {"fail 1002 payload length is longer than allowed for a control frame"}},
      {"ten pings", std::vector<Wire>(10, Wire{PING, bytes("p")}), std::vector<std::string>(10, "ping p")},
  });
}

// Every reserved-bit value from 1 to 7, on each opcode, fails after a good first message. The
// third frame never appears in the log.
TEST(Conformance, ReservedBits) {
  std::vector<Case> cases;
  for (int rsv = 1; rsv <= 7; ++rsv) {
    for (int opcode : {T, B, PING, CLOSE}) {
      cases.push_back({"rsv " + std::to_string(rsv) + " on opcode " + std::to_string(opcode),
                       {{T, bytes("first")}, {opcode, {}, true, rsv}, {T, bytes("never")}},
                       {"text first", kRSV}});
    }
  }
  // With compression negotiated RSV1 is still wrong anywhere but on a message's first frame.
  const char* deflate = "permessage-deflate";
  // rsv 4 is RSV1, and with deflate negotiated it is still refused on control frames.
  cases.push_back({"rsv1 on a ping, negotiated", {{PING, {}, true, 4}}, {kRSV}, deflate});
  cases.push_back({"rsv1 on a close, negotiated", {{CLOSE, {}, true, 4}}, {kRSV}, deflate});
  // RSV2 stays reserved even when deflate is negotiated.
  cases.push_back({"rsv2 on text, negotiated", {{T, bytes("x"), true, 2}}, {kRSV}, deflate});
  runSuite(cases);
}

TEST(Conformance, Opcodes) {
  std::vector<Case> cases;
  // Each reserved opcode fails, whether it comes alone or after a good message. In the second
  // case, the ping that follows is never recorded.
  for (int opcode : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    const std::string failure = "fail 1002 unknown opcode: " + std::to_string(opcode);
    cases.push_back({"opcode " + std::to_string(opcode), {{opcode, {}}}, {failure}});
    cases.push_back({"opcode " + std::to_string(opcode) + " with payload after a message",
                     {{T, bytes("ok")}, {opcode, bytes("reserved")}, {PING, {}}}, {"text ok", failure}});
  }
  runSuite(cases);
}

TEST(Conformance, Fragmentation) {
  // At 70000 bytes, each fragment needs the 64-bit length form.
  const Bytes big = filled(70000, 'f');
  runSuite({
      {"fragmented ping", {{PING, bytes("a"), false}, {C, bytes("b")}}, {"fail 1002 control frames can't be fragmented"}},
      {"fragmented pong", {{PONG, bytes("a"), false}, {C, bytes("b")}}, {"fail 1002 control frames can't be fragmented"}},
      {"text in two", {{T, bytes("frag"), false}, {C, bytes("ment")}}, {"text fragment"}},
      {"binary in three", {{B, bytes("a"), false}, {C, bytes("b"), false}, {C, bytes("c")}}, {"binary abc"}},
      {"one-byte fragments", {{T, bytes("a"), false}, {C, bytes("b"), false}, {C, {}, false}, {C, bytes("c")}},
       {"text abc"}},
      {"large fragments", {{B, big, false}, {C, big}}, {binary(concat({big, big}))}},
      {"pings between fragments", {{T, bytes("fr"), false}, {PING, bytes("1")}, {C, bytes("ag"), false}, {PING, bytes("2")},
                                   {C, bytes("ment")}},
       {"ping 1", "ping 2", "text fragment"}},
      {"continuation first", {{C, bytes("x"), false}}, {"fail 1002 first frame can't be a continue frame"}},
      {"continuation with fin first", {{C, bytes("x")}}, {"fail 1002 first frame can't be a continue frame"}},
      {"new text while in progress", {{T, bytes("a"), false}, {T, bytes("b")}},
       {"fail 1002 second and beyond of fragment message must be a continue frame"}},
      {"binary while text in progress", {{T, bytes("a"), false}, {B, bytes("b")}},
       {"fail 1002 second and beyond of fragment message must be a continue frame"}},
  });
}

TEST(Conformance, UTF8) {
  const Bytes greek = bytes("κόσμε");
  std::vector<Case> cases = {
      {"two-, three- and four-byte forms", {{T, bytes("سلام € 😀 \xEF\xBF\xBF \xF4\x8F\xBF\xBF")}},
       {text(bytes("سلام € 😀 \xEF\xBF\xBF \xF4\x8F\xBF\xBF"))}},
  };
  // Split at every byte, also inside code points.
  for (std::size_t cut = 1; cut < greek.size(); ++cut) {
    cases.push_back({"greek cut at " + std::to_string(cut),
                     {{T, Bytes(greek.begin(), greek.begin() + static_cast<long>(cut)), false},
                      {C, Bytes(greek.begin() + static_cast<long>(cut), greek.end())}},
                     {text(greek)}});
  }
  const Bytes invalid[] = {
      bytes({0xC0, 0xAF}),             bytes({0xE0, 0x80, 0xAF}),       bytes({0xF0, 0x80, 0x80, 0xAF}),
      bytes({0xED, 0xA0, 0x80}),       bytes({0xED, 0xBF, 0xBF}),       bytes({0xF4, 0x90, 0x80, 0x80}),
      bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}),
      bytes({0x80}),                   bytes({0xBF}),                   bytes({0xFE}),
      bytes({0xCE, 0xBA, 0xE1}),       bytes({0xF0, 0x9F, 0x98}),
  };
  // Each invalid sequence follows valid text, first in a single frame and then inside the middle
  // fragment of three. Every one must fail as invalid UTF-8.
  for (const auto& bad : invalid) {
    const Bytes payload = concat({bytes("ok "), bad});
    cases.push_back({"invalid " + testing::PrintToString(bad), {{T, payload}}, {kBadText}});
    cases.push_back({"invalid in a fragment " + testing::PrintToString(bad),
                     {{T, bytes("ok"), false}, {C, payload, false}, {C, bytes("end")}}, {kBadText}});
  }
  // An invalid close reason is reported as a close with code 1007, not as a failure.
  cases.push_back({"invalid close reason", {{CLOSE, closePayload(1000, bytes({'a', 0xC0}))}},
                   {"close 1007 connection closed by server"}});
  // Binary payloads are not checked for UTF-8.
  cases.push_back({"binary is not checked", {{B, bytes({0xC0, 0xAF})}}, {"binary " + digest(bytes({0xC0, 0xAF}))}});
  runSuite(cases);
}

// A text frame is refused at its first bad byte, before the rest of the frame or the message
// has arrived.
TEST(Conformance, UTF8FailsFast) {
  for (bool isServer : {false, true}) {
    SCOPED_TRACE(isServer ? "server" : "client");
    for (int part = 0; part < 3; ++part) {
      auto c = std::make_shared<Connection>(isServer, nullptr, kDefaultMaxMessageSize);
      c->framer->registerDelegate(c);
      c->collector.registerDelegate(c);
      // 17 valid bytes, an invalid four-byte sequence, then 5000 filler bytes that the failure
      // must not wait for.
      Bytes payload = concat({bytes("valid text, then "), bytes({0xF4, 0x90, 0x80, 0x80}), filled(5000)});
      Bytes wire;
      if (part == 0) {
        wire = encode({T, payload}, isServer);  // one frame, of which only the start arrives
      } else {
        // Fragments: the bad one is complete but not final, or incomplete.
        wire = concat({encode({T, bytes("fine "), false}, isServer), encode({C, payload, false}, isServer)});
      }
      // The 5021-byte payload needs the 16-bit length form: 4 header bytes for a client, and 8 for
      // a server because of the mask key. Sending 30 bytes after the header includes the bad
      // sequence.
      const std::size_t headerSize = part == 0 ? (isServer ? 8 : 4) : 0;
      // Part 0 sends the start of the single frame, part 1 sends both fragments without a final
      // one, and part 2 sends everything but the last 4000 bytes, leaving the bad fragment
      // incomplete.
      const std::size_t sent = part == 2 ? wire.size() - 4000 : part == 1 ? wire.size() : headerSize + 30;
      c->framer->add(Bytes(wire.begin(), wire.begin() + static_cast<long>(sent)));
      c->drain();
      EXPECT_EQ(c->log, std::vector<std::string>{kBadText}) << part;
    }
    // Bytes cut inside a code point at a read boundary are no error by themselves.
    auto c = std::make_shared<Connection>(isServer, nullptr, kDefaultMaxMessageSize);
    c->framer->registerDelegate(c);
    c->collector.registerDelegate(c);
    // "€" is three bytes, so withholding the last byte of the wire leaves an incomplete sequence,
    // which is not yet an error.
    const auto wire = encode({T, concat({filled(20), bytes("€")})}, isServer);
    c->framer->add(Bytes(wire.begin(), wire.end() - 1));
    c->drain();
    EXPECT_TRUE(c->log.empty());
    c->framer->add(Bytes(wire.end() - 1, wire.end()));
    c->drain();
    EXPECT_EQ(c->log, std::vector<std::string>{text(concat({filled(20), bytes("€")}))});
  }
}

TEST(Conformance, CloseCodes) {
  std::vector<Case> cases = {
      {"empty close", {{CLOSE, {}}}, {"close 1000 "}},
      {"one byte", {{CLOSE, bytes({0x03})}}, {"close 1002 "}},
      {"code and 123-byte reason", {{CLOSE, closePayload(1000, filled(123, 'r'))}},
       {"close 1000 " + std::string(123, 'r')}},
      {"close of 126 bytes", {{CLOSE, closePayload(1000, filled(124, 'r'))}},
       {"fail 1002 payload length is longer than allowed for a control frame"}},
      {"close after a message", {{T, bytes("hi")}, {CLOSE, closePayload(1001, bytes("bye"))}}, {"text hi", "close 1001 bye"}},
      {"close inside a fragmented message", {{T, bytes("a"), false}, {CLOSE, closePayload(1000)}}, {"close 1000 "}},
  };
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 3000, 3999, 4000, 4999}) {
    cases.push_back({"valid " + std::to_string(code), {{CLOSE, closePayload(code)}}, {"close " + std::to_string(code) + " "}});
  }
  // Codes that may not be sent are reported as a close with code 1002, not as a failure.
  for (int code : {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
    cases.push_back({"invalid " + std::to_string(code), {{CLOSE, closePayload(code)}}, {"close 1002 "}});
  }
  runSuite(cases);
}

TEST(Conformance, Limits) {
  const Bytes mib(1 << 20, 'm');
  std::vector<Wire> sixteen;
  // Sixteen 1 MiB fragments, of which only the last carries fin, fit under the default limit once
  // assembled.
  for (int i = 0; i < 16; ++i) sixteen.push_back({i == 0 ? B : C, mib, i == 15});
  Bytes sixteenMiB;
  for (int i = 0; i < 16; ++i) sixteenMiB.insert(sixteenMiB.end(), mib.begin(), mib.end());
  runSuite({
      {"16 MiB in 1 MiB fragments", sixteen, {binary(sixteenMiB)}},
      {"frame at the limit", {{B, filled(1000)}}, {binary(filled(1000))}, nullptr, 1000},
      {"frame over the limit", {{B, filled(1001)}}, {"fail 1009 message too big"}, nullptr, 1000},
      {"fragments over the limit", {{T, filled(600), false}, {C, filled(401)}}, {"fail 1009 message too big"}, nullptr, 1000},
  });
  // The limit is enforced on the header: a peer cannot make us wait for (and buffer) the bytes.
  for (bool isServer : {false, true}) {
    auto c = std::make_shared<Connection>(isServer, nullptr, 1000);
    c->framer->registerDelegate(c);
    const auto wire = encode({B, filled(5000)}, isServer);
    // The 10 bytes cover the frame header in both roles (4 or 8 bytes) but almost none of the
    // 5000-byte payload, and the failure must come from the header alone.
    c->framer->add(Bytes(wire.begin(), wire.begin() + 10));
    c->drain();
    EXPECT_EQ(c->log, std::vector<std::string>{"fail 1009 message too big"});
  }
}

// A fresh compressor each time, so the output never refers to an earlier message.
Bytes deflated(const Bytes& message, int bits = 15) {
  auto compressor = Compressor::make(bits);
  return compressor->compress(message);
}

TEST(Conformance, Compression) {
  const char* deflate = "permessage-deflate";
  Bytes json;
  // Repeated JSON items with Persian text, built until they pass 140000 bytes.
  for (int i = 0; json.size() < 140000; ++i) {
    const auto item = bytes("{\"id\":" + std::to_string(i) + ",\"status\":\"سفارش پرداخت شد\"},");
    json.insert(json.end(), item.begin(), item.end());
  }
  const Bytes whole = deflated(json);
  // The single deflated stream is split into three frames, with RSV1 (rsv 4) only on the first and
  // a ping between the second and the third.
  const std::size_t third = whole.size() / 3;
  std::vector<Case> cases = {
      {"compressed hello", {{T, bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}), true, 4}}, {"text Hello"}, deflate},
      {"compressed 128 KiB+ in fragments",
       {{T, Bytes(whole.begin(), whole.begin() + static_cast<long>(third)), false, 4},
        {C, Bytes(whole.begin() + static_cast<long>(third), whole.begin() + static_cast<long>(2 * third)), false},
        {PING, bytes("mid")},
        {C, Bytes(whole.begin() + static_cast<long>(2 * third), whole.end())}},
       {"ping mid", text(json)}, deflate},
      {"uncompressed message on a compressing connection", {{B, bytes("plain")}}, {"binary plain"}, deflate},
      {"window 9", {{B, deflated(json, 9), true, 4}}, {binary(json)},
       "permessage-deflate; server_max_window_bits=9"},
      {"rsv1 without negotiation", {{T, bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}), true, 4}}, {kRSV}},
      {"rsv1 on a continuation", {{T, bytes({0xf2, 0x48}), false, 4}, {C, bytes({0xcd}), true, 4}}, {kRSV}, deflate},
      {"corrupt deflate data", {{T, bytes({0xff, 0xff, 0xff, 0xff}), true, 4}, {T, bytes("never")}},
       {"fail 1007 Error on decompressing"}, deflate},
      {"compressed invalid text", {{T, deflated(bytes({'a', 0xED, 0xA0, 0x80})), true, 4}}, {kBadText}, deflate},
      {"inflates past the limit", {{B, deflated(filled(5000)), true, 4}}, {"fail 1009 message too big"}, deflate, 4096},
  };
  runSuite(cases);

  // Without context takeover every message starts with an empty window.
  auto takeover = Compressor::make(15);
  const Bytes first = takeover->compress(bytes("Hello"));
  const Bytes second = takeover->compress(bytes("Hello"));  // a back reference into the first
  // The receiver decodes both messages while its window is kept. With server_no_context_takeover
  // its window is cleared, so the second message fails with 1007.
  runSuite({{"shared window", {{T, first, true, 4}, {T, second, true, 4}}, {"text Hello", "text Hello"}, deflate},
            {"no shared window", {{T, first, true, 4}, {T, second, true, 4}},
             {"text Hello", "fail 1007 Error on decompressing"}, "permessage-deflate; server_no_context_takeover"}});
}

}  // namespace
}  // namespace velmora
