/*
 * Exercises FrameCollector, which takes parsed frames one at a time through add() and reports
 * whole text and binary messages, pings, pongs, closes and errors as Event variants to its
 * registered delegate. Here the delegate is a CollectorRecorder that keeps the events in order.
 * Each test builds frames with a helper, pushes them through a CollectorRig and checks the event
 * list. The checks cover fragment joining, control frames passing between fragments, errors that
 * drop the message in progress, and compressed messages going through the delegate's inflate hook.
 * The later tests compare platform::isValidUTF8 with its scalar form and check UTF8StreamValidator
 * across every split of a buffer.
 */
#include "ws_test_support.hpp"

#include <velmora/platform/utf8.hpp>
#include <velmora/websocket/ws_compression.hpp>

#include <gtest/gtest.h>

#include <random>

namespace velmora {
namespace {

using testing_ws::bytes;
using testing_ws::Bytes;
using testing_ws::CollectorRecorder;

// Builds a Frame the way a framer hands one on. payloadLength is taken from the payload before it
// is moved in; after the move, payload.size() would no longer give the length. compressed sets
// needsDecompression, which the tests put only on the first frame of a compressed message.
// closeCode defaults to 1000 and matters only for connectionClose frames.
Frame frame(FrameOpCode opcode, bool fin, Bytes payload, bool compressed = false, std::uint16_t closeCode = 1000) {
  Frame f;
  f.opcode = opcode;
  f.isFin = fin;
  f.payloadLength = payload.size();
  f.payload = std::move(payload);
  f.needsDecompression = compressed;
  f.closeCode = closeCode;
  return f;
}

// Pairs a FrameCollector with a recorder that is registered as its delegate in the constructor, so
// every event from the first add() on lands in delegate->events. The rig also holds its own
// shared_ptr to the recorder for the whole test.
struct CollectorRig {
  CollectorRig() : delegate(std::make_shared<CollectorRecorder>()) { collector.registerDelegate(delegate); }
  FrameCollector collector;
  std::shared_ptr<CollectorRecorder> delegate;
  const std::vector<FrameCollector::Event>& events() const { return delegate->events; }
};

// Asserts that an event is an Error whose error converts to a WSError with the given type, message
// and close code. The defaults are protocolError and 1002, so only the UTF-8 (1007), size (1009)
// and compression cases pass their own values. A failing ASSERT here returns only from this
// helper, so the calling test keeps running.
void expectError(const FrameCollector::Event& event, const std::string& message, std::uint16_t code = 1002,
                 ErrorType type = ErrorType::protocolError) {
  const auto* e = std::get_if<FrameCollector::Error>(&event);
  ASSERT_NE(e, nullptr);
  const auto error = errorAs<WSError>(e->error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, type);
  EXPECT_EQ(error->message, message);
  EXPECT_EQ(error->code, code);
}

// Two messages in a row: a text message over three frames, then a binary message over two. Nothing
// is emitted until the FIN continuation arrives. The multi-byte Persian text shows that fragments
// are joined as raw bytes. frameCount() back at 0 shows that no fragment stays held once its
// message ends.
TEST(FrameCollector, JoinsFragmentsIntoOneMessage) {
  CollectorRig rig;
  rig.collector.add(frame(FrameOpCode::textFrame, false, bytes("سلام ")));
  rig.collector.add(frame(FrameOpCode::continueFrame, false, bytes("دنیا")));
  EXPECT_TRUE(rig.events().empty());
  rig.collector.add(frame(FrameOpCode::continueFrame, true, bytes("!")));
  rig.collector.add(frame(FrameOpCode::binaryFrame, false, bytes({1, 2})));
  rig.collector.add(frame(FrameOpCode::continueFrame, true, bytes({3})));
  ASSERT_EQ(rig.events().size(), 2u);
  EXPECT_EQ(std::get<FrameCollector::Text>(rig.events()[0]).text, "سلام دنیا!");
  EXPECT_EQ(std::get<FrameCollector::Binary>(rig.events()[1]).data, bytes({1, 2, 3}));
  EXPECT_EQ(rig.collector.frameCount(), 0);
}

// A ping and a pong arrive while a text message is open and are emitted at once, ahead of the text
// they interrupt. The empty pong still gives a Pong event with empty data.
TEST(FrameCollector, ControlFramesPassBetweenFragments) {
  CollectorRig rig;
  rig.collector.add(frame(FrameOpCode::textFrame, false, bytes("a")));
  rig.collector.add(frame(FrameOpCode::ping, true, bytes("p")));
  rig.collector.add(frame(FrameOpCode::pong, true, {}));
  rig.collector.add(frame(FrameOpCode::continueFrame, true, bytes("b")));
  ASSERT_EQ(rig.events().size(), 3u);
  EXPECT_EQ(std::get<FrameCollector::Ping>(rig.events()[0]).data, bytes("p"));
  EXPECT_EQ(std::get<FrameCollector::Pong>(rig.events()[1]).data, Bytes{});
  EXPECT_EQ(std::get<FrameCollector::Text>(rig.events()[2]).text, "ab");
}

// Each fragment-order rule in turn. A continuation with nothing open fails (event 0). A new data
// frame while a fragment is open fails and throws away 'part' (event 1), and the intruder itself
// emits no Binary. The 'rest' continuation then has nothing to continue (event 2). 'fresh' shows
// that the collector accepts a new message after these errors.
TEST(FrameCollector, FragmentOrderErrorsDiscardTheMessage) {
  CollectorRig rig;
  rig.collector.add(frame(FrameOpCode::continueFrame, true, bytes("x")));
  rig.collector.add(frame(FrameOpCode::textFrame, false, bytes("part")));
  rig.collector.add(frame(FrameOpCode::binaryFrame, true, bytes("intruder")));
  // The partial text is gone: its continuation now starts nothing.
  rig.collector.add(frame(FrameOpCode::continueFrame, true, bytes("rest")));
  rig.collector.add(frame(FrameOpCode::textFrame, true, bytes("fresh")));
  ASSERT_EQ(rig.events().size(), 4u);
  expectError(rig.events()[0], "first frame can't be a continue frame");
  expectError(rig.events()[1], "second and beyond of fragment message must be a continue frame");
  expectError(rig.events()[2], "first frame can't be a continue frame");
  EXPECT_EQ(std::get<FrameCollector::Text>(rig.events()[3]).text, "fresh");
}

// The two-byte sequence D8 B3 is split across two fragments, so the check must run over the joined
// message and not over each frame alone. Binary frames are not checked: C0 AF fails as text (event
// 1) but passes as binary (event 2). The last text ends inside a three-byte sequence and is
// refused, although every byte it does contain fits a valid prefix.
TEST(FrameCollector, InvalidUTF8TextIsAnError) {
  CollectorRig rig;
  rig.collector.add(frame(FrameOpCode::textFrame, false, bytes({0xD8})));  // split sequence is fine
  rig.collector.add(frame(FrameOpCode::continueFrame, true, bytes({0xB3})));
  rig.collector.add(frame(FrameOpCode::textFrame, true, bytes({'a', 0xC0, 0xAF})));
  rig.collector.add(frame(FrameOpCode::binaryFrame, true, bytes({0xC0, 0xAF})));
  rig.collector.add(frame(FrameOpCode::textFrame, true, bytes({'a', 0xE2, 0x82})));  // cut at the end
  ASSERT_EQ(rig.events().size(), 4u);
  EXPECT_EQ(std::get<FrameCollector::Text>(rig.events()[0]).text, "\xD8\xB3");
  expectError(rig.events()[1], "not valid UTF-8 data", 1007);
  EXPECT_EQ(std::get<FrameCollector::Binary>(rig.events()[2]).data, bytes({0xC0, 0xAF}));
  expectError(rig.events()[3], "not valid UTF-8 data", 1007);
}

// The first fragment that cannot begin valid UTF-8 fails the message at once, without waiting
// for the final fragment, and the rest of that message then starts nothing.
TEST(FrameCollector, InvalidUTF8FailsAtTheFirstBadFragment) {
  CollectorRig rig;
  rig.collector.add(frame(FrameOpCode::textFrame, false, bytes("valid start ")));
  // CE BA is a complete two-byte sequence and E1 opens a three-byte one, so this fragment still
  // forms a valid prefix and nothing is emitted yet.
  rig.collector.add(frame(FrameOpCode::continueFrame, false, bytes({0xCE, 0xBA, 0xE1})));
  EXPECT_TRUE(rig.events().empty());
  rig.collector.add(frame(FrameOpCode::continueFrame, false, bytes({0xBD, 0xC0})));  // E1 BD C0: not a continuation
  ASSERT_EQ(rig.events().size(), 1u);
  expectError(rig.events()[0], "not valid UTF-8 data", 1007);
  // The failure dropped the partial message at once, so no fragment is held.
  EXPECT_EQ(rig.collector.frameCount(), 0);
  // The message was already discarded, so its final fragment counts as a continuation with nothing
  // open.
  rig.collector.add(frame(FrameOpCode::continueFrame, true, bytes("rest")));
  expectError(rig.events().at(1), "first frame can't be a continue frame");

  // Text the framer has already checked is not checked again.
  Frame checked = frame(FrameOpCode::textFrame, true, bytes({'o', 'k'}));
  checked.utf8Validated = true;
  rig.collector.add(std::move(checked));
  EXPECT_EQ(std::get<FrameCollector::Text>(rig.events().at(2)).text, "ok");
}

// Each case opens a text fragment, sends a close, then finishes the text. A reason that is valid
// UTF-8 is passed on with the frame's code. An empty payload gives an empty reason with the code
// kept. An invalid reason, such as FF FE or a surrogate after 'ok', is replaced by a fixed reason,
// and the code becomes 1007.
TEST(FrameCollector, CloseReasons) {
  struct Case {
    Bytes payload;
    std::uint16_t code;
    std::string reason;
    std::uint16_t expectedCode;
  };
  const Case cases[] = {
      {bytes("bye"), 1000, "bye", 1000},
      {{}, 1001, "", 1001},
      {bytes({0xFF, 0xFE}), 1000, "connection closed by server", 1007},
      {bytes({'o', 'k', 0xED, 0xA0, 0x80}), 1001, "connection closed by server", 1007},
  };
  for (const auto& c : cases) {
    CollectorRig rig;
    rig.collector.add(frame(FrameOpCode::textFrame, false, bytes("kept")));
    rig.collector.add(frame(FrameOpCode::connectionClose, true, c.payload, false, c.code));
    rig.collector.add(frame(FrameOpCode::continueFrame, true, bytes("!")));
    // Closed comes before Text: the close is reported in arrival order, ahead of the message it
    // interrupted.
    ASSERT_EQ(rig.events().size(), 2u);
    const auto& closed = std::get<FrameCollector::Closed>(rig.events()[0]);
    EXPECT_EQ(closed.reason, c.reason);
    EXPECT_EQ(closed.code, c.expectedCode);
    // A close leaves the message in progress alone.
    EXPECT_EQ(std::get<FrameCollector::Text>(rig.events()[1]).text, "kept!");
  }
}

// The limit applies to the sum of a message's fragment payloads. In the first message 4 + 4 = 8
// equals the limit of 8 and passes. In the second, 5 + 4 = 9 exceeds it and fails at the
// continuation, with no Binary event. frameCount() at 0 shows that the second message's first
// fragment was dropped too.
TEST(FrameCollector, SizeLimitCountsTheWholeMessage) {
  CollectorRig rig;
  rig.collector.setMaxMessageSize(8);
  rig.collector.add(frame(FrameOpCode::binaryFrame, false, Bytes(4, 1)));
  rig.collector.add(frame(FrameOpCode::continueFrame, true, Bytes(4, 2)));  // exactly at the limit
  rig.collector.add(frame(FrameOpCode::binaryFrame, false, Bytes(5, 1)));
  rig.collector.add(frame(FrameOpCode::continueFrame, true, Bytes(4, 2)));
  ASSERT_EQ(rig.events().size(), 2u);
  EXPECT_EQ(std::get<FrameCollector::Binary>(rig.events()[0]).data.size(), 8u);
  expectError(rig.events()[1], "message too big", 1009);
  EXPECT_EQ(rig.collector.frameCount(), 0);
}

TEST(FrameCollector, DecompressesEveryFrameOfACompressedMessage) {
  CollectorRig rig;
  std::vector<std::pair<Bytes, bool>> calls;
  // The hook records each call and appends '+', so the output shows which frames went through it.
  rig.delegate->inflate = [&](std::span<const std::uint8_t> data, bool isFinal) -> std::optional<Bytes> {
    calls.emplace_back(Bytes(data.begin(), data.end()), isFinal);
    Bytes out(data.begin(), data.end());
    out.push_back('+');
    return out;
  };
  rig.collector.add(frame(FrameOpCode::textFrame, false, bytes("a"), true));
  rig.collector.add(frame(FrameOpCode::continueFrame, true, bytes("b")));
  rig.collector.add(frame(FrameOpCode::textFrame, true, bytes("plain")));
  // Only the first frame carried needsDecompression, yet the continuation was inflated too, and
  // isFinal was true only for the FIN frame. The later 'plain' message was not inflated at all, so
  // compression is tracked per message.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(bytes("a"), false));
  EXPECT_EQ(calls[1], std::make_pair(bytes("b"), true));
  ASSERT_EQ(rig.events().size(), 2u);
  EXPECT_EQ(std::get<FrameCollector::Text>(rig.events()[0]).text, "a+b+");
  EXPECT_EQ(std::get<FrameCollector::Text>(rig.events()[1]).text, "plain");

  // A compressed payload that cannot be inflated is never handed on as it arrived.
  rig.delegate->inflate = nullptr;
  rig.collector.add(frame(FrameOpCode::binaryFrame, false, bytes("raw"), true));
  rig.collector.add(frame(FrameOpCode::continueFrame, true, bytes("more")));
  ASSERT_EQ(rig.events().size(), 4u);
  expectError(rig.events()[2], "Error on decompressing", 0, ErrorType::compressionError);
  expectError(rig.events()[3], "first frame can't be a continue frame");
}

// Text is checked after inflation, fragment by fragment.
TEST(FrameCollector, CompressedTextIsCheckedAfterInflating) {
  // Real deflate on both sides. A Compressor with window bits 15 produces the frames, and a
  // WSCompression negotiated from a plain permessage-deflate header inflates them through the
  // hook.
  auto compressor = Compressor::make(15);
  auto compression = std::make_shared<WSCompression>();
  compression->load({{"Sec-WebSocket-Extensions", "permessage-deflate"}});
  ASSERT_TRUE(compression->negotiated());
  CollectorRig rig;
  rig.delegate->inflate = [&](std::span<const std::uint8_t> data, bool isFinal) {
    return compression->decompress(data, isFinal);
  };
  const auto good = compressor->compress(bytes("خوش آمدید"));
  rig.collector.add(frame(FrameOpCode::textFrame, true, good, true));
  // This payload becomes invalid only once inflated, so the 1007 error shows that the check runs
  // on the inflated bytes.
  const auto bad = compressor->compress(bytes({'a', 0xF4, 0x90, 0x80, 0x80}));
  rig.collector.add(frame(FrameOpCode::textFrame, true, bad, true));
  ASSERT_EQ(rig.events().size(), 2u);
  EXPECT_EQ(std::get<FrameCollector::Text>(rig.events()[0]).text, "خوش آمدید");
  expectError(rig.events()[1], "not valid UTF-8 data", 1007);
}

// A small compressed frame that inflates to far more than the limit must be refused without
// inflating all of it.
TEST(FrameCollector, DecompressionBombIsRefused) {
  // 8 MiB of zeros deflates to under 20000 bytes. The assert makes sure the input really has a
  // high inflation ratio.
  auto compressor = Compressor::make(15);
  const Bytes zeros(8 * 1024 * 1024, 0);
  const auto bomb = compressor->compress(zeros);
  ASSERT_LT(bomb.size(), 20000u);

  auto compression = std::make_shared<WSCompression>();
  compression->load({{"Sec-WebSocket-Extensions", "permessage-deflate; server_max_window_bits=15"}});
  // The WSCompression and the collector are both capped at 64 KiB, and the hook records the
  // largest output of any single call.
  compression->setMaxMessageSize(64 * 1024);
  CollectorRig rig;
  rig.collector.setMaxMessageSize(64 * 1024);
  std::size_t largestInflation = 0;
  rig.delegate->inflate = [&](std::span<const std::uint8_t> data, bool isFinal) {
    auto out = compression->decompress(data, isFinal);
    if (out) largestInflation = std::max(largestInflation, out->size());
    return out;
  };
  rig.collector.add(frame(FrameOpCode::binaryFrame, true, bomb, true));
  ASSERT_EQ(rig.events().size(), 1u);
  expectError(rig.events()[0], "message too big", 1009);
  // No inflate call may return more than the limit plus 8192 bytes. This shows the refusal happens
  // while inflating, not after all 8 MiB has been produced.
  EXPECT_LE(largestInflation, 64u * 1024 + 8192);

  // The next message inflates normally again.
  auto fresh = Compressor::make(15);
  rig.collector.add(frame(FrameOpCode::textFrame, true, fresh->compress(bytes("after")), true));
  ASSERT_EQ(rig.events().size(), 2u);
  EXPECT_EQ(std::get<FrameCollector::Text>(rig.events()[1]).text, "after");
}

// Whole-buffer verdicts. The empty input is valid. The invalid rows cover a lone continuation
// byte, overlong forms of each length, a surrogate, a value past the top code point, the lead
// bytes F5 and FF, a truncated end and a second byte that is not a continuation.
TEST(UTF8Validator, AcceptsAndRejects) {
  struct Case {
    Bytes input;
    bool valid;
  };
  const std::string persian = "درود بر شما، این یک پیام آزمایشی است";
  const Case cases[] = {
      {{}, true},
      {bytes("plain ascii text that is longer than sixteen bytes"), true},
      {bytes(persian), true},
      {bytes({0xF0, 0x9F, 0x98, 0x80}), true},  // U+1F600
      {bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},  // U+10FFFF
      {bytes({0xEF, 0xBF, 0xBF}), true},        // U+FFFF
      {bytes({0x80}), false},
      {bytes({0xC0, 0xAF}), false},        // overlong '/'
      {bytes({0xC1, 0xBF}), false},        // overlong
      {bytes({0xE0, 0x80, 0xAF}), false},  // overlong three-byte
      {bytes({0xF0, 0x80, 0x80, 0xAF}), false},
      {bytes({0xED, 0xA0, 0x80}), false},  // surrogate
      {bytes({0xF4, 0x90, 0x80, 0x80}), false},  // above U+10FFFF
      {bytes({0xF5, 0x80, 0x80, 0x80}), false},
      {bytes({0xFF}), false},
      {bytes({0xE2, 0x82}), false},  // truncated
      {bytes({0xC3, 0x28}), false},  // bad continuation
  };
  // PrintToString puts the input bytes into the failure message, so a failing row can be
  // identified.
  for (const auto& c : cases) EXPECT_EQ(platform::isValidUTF8(c.input), c.valid) << testing::PrintToString(c.input);
}

// One bad byte goes at every position of every ASCII run from 1 to 47 bytes. A validator that
// skips ASCII in blocks must still catch it at any offset inside a block and in any tail. 0x80 is
// a stray continuation byte. 0xD8 is a two-byte lead followed by 'a' or by the end of the input.
TEST(UTF8Validator, FindsABadByteAtEveryPositionOfAnASCIIRun) {
  for (std::size_t length = 1; length < 48; ++length) {
    for (std::size_t pos = 0; pos < length; ++pos) {
      Bytes text(length, 'a');
      text[pos] = 0x80;
      ASSERT_FALSE(platform::isValidUTF8(text)) << length << " " << pos;
      text[pos] = 0xD8;  // lead byte whose continuation is missing or ASCII
      ASSERT_FALSE(platform::isValidUTF8(text)) << length << " " << pos;
    }
  }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The vector validator must agree with the byte-by-byte one on every input, whatever the byte
// values near 32- and 64-byte block edges; inputs are drawn mostly from the bytes that matter.
TEST(UTF8Validator, VectorAndScalarValidatorsAgree) {
  // Bytes at the edges of the UTF-8 ranges: the ASCII limits, the continuation sub-ranges, the
  // leads whose allowed second byte is narrowed (E0, ED, F0, F4) and the leads that are never
  // valid.
  const std::uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                      0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
  // Valid sequences of one to four bytes, some at the very ends of their allowed ranges, so that
  // many of the generated inputs stay valid.
  const std::string pieces[] = {"a", "ab c", "\xD8\xB3", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF",
                                "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", "\xE0\xA0\x80"};
  // A fixed seed draws the same inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(11);
  int invalid = 0;
  for (int round = 0; round < 60000; ++round) {
    Bytes input;
    // Lengths up to 139 reach past two 64-byte blocks, so invalid bytes land on both sides of the
    // 32- and 64-byte edges.
    const std::size_t target = rng() % 140;
    while (input.size() < target) {
      if (rng() % 4 == 0) {
        input.push_back(interesting[rng() % std::size(interesting)]);
      } else {
        const auto& p = pieces[rng() % std::size(pieces)];
        input.insert(input.end(), p.begin(), p.end());
      }
    }
    const bool expected = platform::isValidUTF8Scalar(input);
    invalid += expected ? 0 : 1;
    ASSERT_EQ(platform::isValidUTF8(input), expected) << testing::PrintToString(input);
  }
  // At least 1001 inputs of each verdict out of 60000, so neither the valid nor the invalid path
  // goes untested.
  EXPECT_GT(invalid, 1000);
  EXPECT_LT(invalid, 59000);
}

struct StreamCase {
  Bytes text;
  // Index of the first byte after which no continuation can make the text valid; -1 when valid,
  // text.size() when only the missing end makes it invalid.
  long failsAt;
};

// Cases for both stream tests. For example, in 'a' C0 AF, failsAt is 1: C0 can never lead a valid
// sequence, so the byte at index 1 already fails. In E2 82 'x', failsAt is 2, because 'x' cannot
// continue the sequence. In 'x' E2 82, failsAt equals the size: every byte is accepted and only
// the end is missing.
std::vector<StreamCase> streamCases() {
  return {
      {bytes("κόσμε hello سلام 😀 \xEF\xBF\xBF \xF4\x8F\xBF\xBF"), -1},
      {bytes({0xCE, 0xBA, 0xE1, 0xBD, 0xB9, 0xCF, 0x83, 0xCE, 0xBC, 0xCE, 0xB5}), -1},
      {bytes({'a', 'b', 0xED, 0xA0, 0x80, 'c'}), 3},  // surrogate: ED A0 is already impossible
      {bytes({'a', 0xC0, 0xAF}), 1},                   // overlong lead
      {bytes({'a', 0xE0, 0x80, 0xAF}), 2},             // overlong three-byte
      {bytes({'a', 0xF0, 0x8F, 0xBF, 0xBF}), 2},       // overlong four-byte
      {bytes({0xF4, 0x90, 0x80, 0x80}), 1},            // above U+10FFFF
      {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), 0},      // five-byte form
      {bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}), 0},  // six-byte form
      {bytes({'x', 0x80}), 1},                           // lone continuation
      {bytes({'x', 0xE2, 0x82}), 3},                     // truncated at the end
      {bytes({0xE2, 0x82, 'x'}), 2},                     // continuation missing
  };
}

// For each case, every split into three spans, empty spans included, is fed to one validator and
// must give the whole-buffer verdict. A text of n bytes has (n + 1)(n + 2) / 2 such splits.
TEST(UTF8StreamValidator, AnyCutGivesTheWholeBufferVerdict) {
  for (const auto& c : streamCases()) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const bool valid = c.failsAt < 0;
    ASSERT_EQ(platform::isValidUTF8(c.text), valid);
    for (std::size_t a = 0; a <= c.text.size(); ++a) {
      for (std::size_t b = a; b <= c.text.size(); ++b) {
        platform::UTF8StreamValidator v;
        const std::span<const std::uint8_t> all(c.text);
        // The bitwise & runs all three feeds even after one has returned false, so the validator
        // must keep its failed state through later feeds. complete() then refuses a text that ends
        // inside a sequence.
        const bool ok = v.feed(all.first(a)) & v.feed(all.subspan(a, b - a)) & v.feed(all.subspan(b));
        ASSERT_EQ(ok && v.complete(), valid) << a << " " << b;
      }
    }
  }
}

// Feeds each case one byte at a time. feed() must turn false exactly at index failsAt and stay
// false afterwards. Valid cases and cases that fail only at the end are skipped, because no single
// byte makes them fail.
TEST(UTF8StreamValidator, FailsAsSoonAsThePrefixIsImpossible) {
  for (const auto& c : streamCases()) {
    if (c.failsAt < 0 || c.failsAt == static_cast<long>(c.text.size())) continue;
    SCOPED_TRACE(testing::PrintToString(c.text));
    platform::UTF8StreamValidator byteWise;
    for (long i = 0; i < static_cast<long>(c.text.size()); ++i) {
      const bool ok = byteWise.feed(std::span(c.text).subspan(static_cast<std::size_t>(i), 1));
      ASSERT_EQ(ok, i < c.failsAt) << i;
    }
    EXPECT_TRUE(byteWise.failed());
    EXPECT_FALSE(byteWise.feed(bytes("a")));  // stays failed
    // reset() clears the failed state, so the same validator can check a new text.
    byteWise.reset();
    EXPECT_TRUE(byteWise.feed(bytes("a")) && byteWise.complete());
  }
  // The case skipped above: every byte fed is accepted, and only complete() reports that the text
  // ends inside a code point.
  platform::UTF8StreamValidator cut;
  EXPECT_TRUE(cut.feed(bytes({'x', 0xE2, 0x82})));
  EXPECT_FALSE(cut.complete());  // a text may not end inside a code point
}

}  // namespace
}  // namespace velmora
