/*
 * Tests WSFramer, which turns incoming bytes into frames and builds frames to send. The parse
 * tests run a table of raw wire inputs through a FramerRig, whole and one byte at a time, and
 * compare what its recorder collects: the expected frames and at most one trailing error. Other
 * tests call process() directly, check recovery after an error, and feed long streams written by
 * one WSFramer to another in random or fixed cuts. A server framer reads masked input and a client
 * framer plain input, matching what each side writes. The write tests cover length forms, masking
 * keys, the single-pass encoder and the byte helpers.
 */
#include "support/server_reads.hpp"
#include "ws_test_support.hpp"

#include <velmora/websocket/data_extensions.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

namespace velmora {
namespace {

using testing_ws::bytes;
using testing_ws::Bytes;
using testing_ws::concat;
using testing_ws::FramerRig;

// Masks a payload the way a client does: byte i is XORed with key[i % 4]. key must hold at least
// four bytes, and applying the mask twice gives the payload back.
Bytes masked(const Bytes& key, const Bytes& payload) {
  Bytes out = payload;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= key[i % 4];
  return out;
}

// Fills n bytes with the pattern (seed + 31 * i) modulo 256. Seed 7 gives 7, 38, 69 and so on, so
// neighbouring bytes differ and a shifted or misplaced copy shows up in a comparison.
Bytes filled(std::size_t n, std::uint8_t seed = 7) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
  return out;
}

// One frame the framer must emit. closeCode and needsDecompression default to what a plain data
// frame carries.
struct ExpectedFrame {
  FrameOpCode opcode;
  bool fin;
  Bytes payload;
  std::uint16_t closeCode = 1000;
  bool needsDecompression = false;
};

// One row of the parse table: which side reads, whether compression was negotiated, the raw input,
// the frames expected in order, and optionally the error that must follow them, all under the
// given size limit.
struct ParseCase {
  const char* name;
  bool isServer;
  bool compression;
  Bytes input;
  std::vector<ExpectedFrame> frames;
  std::string error;  // expected failure after the frames, if any
  std::uint16_t errorCode = 1002;
  std::uint64_t maxMessageSize = kDefaultMaxMessageSize;
};

// The masking key used in the hand-written masked inputs below.
const Bytes kKey = bytes({0x37, 0xfa, 0x21, 0x3d});

// Headers follow the WebSocket layout. The first byte holds FIN (0x80), RSV1 to RSV3 (0x40, 0x20,
// 0x10) and the opcode. The second holds the mask bit (0x80) and a 7-bit length, where 126 and 127
// announce a 16- or 64-bit big-endian length. So 0x81 0x05 is a final, unmasked text frame of 5
// bytes, 0x01 opens a text fragment and 0xC1 is a final text frame with RSV1 set.
std::vector<ParseCase> parseCases() {
  // Payloads at the edges of each length form: 125 is the largest 7-bit length, 126 and 65535
  // bound the 16-bit form, and 65536 is the first length that needs 64 bits.
  const Bytes big126 = filled(126), big65536 = filled(65536), b125 = filled(125), b65535 = filled(65535);
  // A close payload starts with a big-endian code: 03 E8 is 1000, 03 ED is 1005 and 0B B8 is 3000.
  // The table expects 999, 1004, 1005, 1006, 1014, 2999, 5000 and 65535 to come out as closeCode
  // 1002, as does a one-byte close payload. 1000, 1001, 1013, 3000 and 4999 are kept as sent, and
  // the payload that remains is only the reason.
  return {
      {"client text", false, false, concat({bytes({0x81, 0x05}), bytes("hello")}),
       {{FrameOpCode::textFrame, true, bytes("hello")}}, "", 1002},
      {"client two frames in one read", false, false,
       concat({bytes({0x81, 0x02}), bytes("hi"), bytes({0x82, 0x01, 0xAB})}),
       {{FrameOpCode::textFrame, true, bytes("hi")}, {FrameOpCode::binaryFrame, true, bytes({0xAB})}}, "", 1002},
      // The fragments of an uncompressed message go on as one frame; control frames between them
      // go on as they come, and an empty first fragment starts the message all the same.
      {"fragments go on as one message", false, false,
       concat({bytes({0x01, 0x02}), bytes("he"), bytes({0x89, 0x01, 0x07}), bytes({0x00, 0x00}),
               bytes({0x80, 0x03}), bytes("llo")}),
       {{FrameOpCode::ping, true, bytes({0x07})}, {FrameOpCode::textFrame, true, bytes("hello")}}, "", 1002},
      {"server: masked fragments go on as one message", true, false,
       concat({bytes({0x02, 0x80}), kKey, bytes({0x80, 0x82}), kKey, masked(kKey, bytes({0x01, 0x02}))}),
       {{FrameOpCode::binaryFrame, true, bytes({0x01, 0x02})}}, "", 1002},
      {"text fragments are checked as one text", false, false,
       concat({bytes({0x01, 0x01, 0xC3}), bytes({0x80, 0x01, 0xA9})}),
       {{FrameOpCode::textFrame, true, bytes({0xC3, 0xA9})}}, "", 1002},
      {"a new message before the last one ended fails at its header", false, false,
       concat({bytes({0x01, 0x02}), bytes("hi"), bytes({0x82, 0x01, 0xAB})}), {},
       "second and beyond of fragment message must be a continue frame", 1002},
      {"client empty binary", false, false, bytes({0x82, 0x00}), {{FrameOpCode::binaryFrame, true, {}}}, "", 1002},
      {"7-bit length at 125", false, false, concat({bytes({0x82, 125}), b125}),
       {{FrameOpCode::binaryFrame, true, b125}}, "", 1002},
      {"16-bit length at 126", false, false, concat({bytes({0x82, 126, 0x00, 126}), big126}),
       {{FrameOpCode::binaryFrame, true, big126}}, "", 1002},
      {"16-bit length at 65535", false, false, concat({bytes({0x82, 126, 0xFF, 0xFF}), b65535}),
       {{FrameOpCode::binaryFrame, true, b65535}}, "", 1002},
      {"64-bit length at 65536", false, false,
       concat({bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}), big65536}),
       {{FrameOpCode::binaryFrame, true, big65536}}, "", 1002},
      {"client refuses masked text", false, false, concat({bytes({0x81, 0x85}), kKey, bytes("hello")}), {},
       "masked and rsv data is not currently supported"},
      {"client refuses rsv without compression", false, false, concat({bytes({0xC1, 0x01}), bytes("x")}), {},
       "masked and rsv data is not currently supported"},
      {"client marks rsv1 text for decompression", false, true, concat({bytes({0xC1, 0x01}), bytes("x")}),
       {{FrameOpCode::textFrame, true, bytes("x"), 1000, true}}, "", 1002},
      {"client refuses rsv2 even with compression", false, true, concat({bytes({0xA1, 0x01}), bytes("x")}), {},
       "masked and rsv data is not currently supported"},
      {"client refuses a masked pong", false, false, concat({bytes({0x8A, 0x82}), kKey, masked(kKey, bytes("ok"))}),
       {}, "masked and rsv data is not currently supported"},
      {"client refuses a masked compressed frame", false, true, concat({bytes({0xC1, 0x81}), kKey, bytes("x")}), {},
       "masked and rsv data is not currently supported"},
      {"client refuses rsv1 on a continuation", false, true,
       concat({bytes({0x41, 0x01}), bytes("x"), bytes({0xC0, 0x01}), bytes("z")}),
       {{FrameOpCode::textFrame, false, bytes("x"), 1000, true}}, "masked and rsv data is not currently supported"},
      {"server refuses rsv1 on a continuation", true, true, concat({bytes({0xC0, 0x81}), kKey, masked(kKey, bytes("z"))}),
       {}, "masked and rsv data is not currently supported"},
      {"client refuses rsv1 on a ping even with compression", false, true, bytes({0xC9, 0x00}), {},
       "masked and rsv data is not currently supported"},
      {"server refuses an unmasked frame", true, false, concat({bytes({0x81, 0x02}), bytes("hi")}), {},
       "client frames must be masked"},
      {"server refuses an unmasked close", true, false, bytes({0x88, 0x00}), {}, "client frames must be masked"},
      {"unknown opcode", false, false, bytes({0x83, 0x00}), {}, "unknown opcode: 3"},
      {"unknown opcode 15", false, false, bytes({0x8F, 0x00}), {}, "unknown opcode: 15"},
      {"fragmented ping", false, false, bytes({0x09, 0x00}), {}, "control frames can't be fragmented"},
      {"fragmented close", false, false, bytes({0x08, 0x00}), {}, "control frames can't be fragmented"},
      {"fragmented pong", false, false, concat({bytes({0x0A, 0x01}), bytes("p")}), {},
       "control frames can't be fragmented"},
      {"oversized pong", false, false, concat({bytes({0x8A, 126, 0x00, 126}), big126}), {},
       "payload length is longer than allowed for a control frame"},
      {"oversized ping", false, false, concat({bytes({0x89, 126, 0x00, 126}), big126}), {},
       "payload length is longer than allowed for a control frame"},
      {"close without payload", false, false, bytes({0x88, 0x00}), {{FrameOpCode::connectionClose, true, {}, 1000}},
       "", 1002},
      {"close with one byte", false, false, bytes({0x88, 0x01, 0x03}),
       {{FrameOpCode::connectionClose, true, {}, 1002}}, "", 1002},
      {"close 1000 with reason", false, false, concat({bytes({0x88, 0x05, 0x03, 0xE8}), bytes("bye")}),
       {{FrameOpCode::connectionClose, true, bytes("bye"), 1000}}, "", 1002},
      {"close 1005 substituted", false, false, bytes({0x88, 0x02, 0x03, 0xED}),
       {{FrameOpCode::connectionClose, true, {}, 1002}}, "", 1002},
      {"close 999 substituted", false, false, bytes({0x88, 0x02, 0x03, 0xE7}),
       {{FrameOpCode::connectionClose, true, {}, 1002}}, "", 1002},
      {"close 1004 substituted", false, false, bytes({0x88, 0x02, 0x03, 0xEC}),
       {{FrameOpCode::connectionClose, true, {}, 1002}}, "", 1002},
      {"close 1006 substituted", false, false, bytes({0x88, 0x02, 0x03, 0xEE}),
       {{FrameOpCode::connectionClose, true, {}, 1002}}, "", 1002},
      {"close 1013 kept", false, false, bytes({0x88, 0x02, 0x03, 0xF5}),
       {{FrameOpCode::connectionClose, true, {}, 1013}}, "", 1002},
      {"close 1014 substituted", false, false, bytes({0x88, 0x02, 0x03, 0xF6}),
       {{FrameOpCode::connectionClose, true, {}, 1002}}, "", 1002},
      {"close 2999 substituted", false, false, bytes({0x88, 0x02, 0x0B, 0xB7}),
       {{FrameOpCode::connectionClose, true, {}, 1002}}, "", 1002},
      {"close 3000 kept", false, false, bytes({0x88, 0x02, 0x0B, 0xB8}),
       {{FrameOpCode::connectionClose, true, {}, 3000}}, "", 1002},
      {"server unmasks text", true, false, concat({bytes({0x81, 0x85}), kKey, masked(kKey, bytes("hello"))}),
       {{FrameOpCode::textFrame, true, bytes("hello")}}, "", 1002},
      {"server reads code of masked close", true, false,
       concat({bytes({0x88, 0x84}), kKey, masked(kKey, bytes({0x03, 0xE9, 'g', 'o'}))}),
       {{FrameOpCode::connectionClose, true, bytes("go"), 1001}}, "", 1002},
      {"server refuses rsv bits", true, false, concat({bytes({0xF2, 0x81}), kKey, masked(kKey, bytes({0x01}))}), {},
       "masked and rsv data is not currently supported"},
      {"server marks rsv1 binary for decompression", true, true,
       concat({bytes({0xC2, 0x81}), kKey, masked(kKey, bytes({0x01}))}),
       {{FrameOpCode::binaryFrame, true, bytes({0x01}), 1000, true}}, "", 1002},
      {"close 5000 substituted", false, false, bytes({0x88, 0x02, 0x13, 0x88}),
       {{FrameOpCode::connectionClose, true, {}, 1002}}, "", 1002},
      {"close 4999 kept", false, false, bytes({0x88, 0x02, 0x13, 0x87}),
       {{FrameOpCode::connectionClose, true, {}, 4999}}, "", 1002},
      {"close 65535 substituted", false, false, bytes({0x88, 0x02, 0xFF, 0xFF}),
       {{FrameOpCode::connectionClose, true, {}, 1002}}, "", 1002},
      {"non-minimal 16-bit length is accepted", false, false, concat({bytes({0x82, 126, 0x00, 0x02}), bytes("ab")}),
       {{FrameOpCode::binaryFrame, true, bytes("ab")}}, "", 1002},
      {"non-minimal 64-bit length is accepted", false, false,
       concat({bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 0, 0x02}), bytes("ab")}),
       {{FrameOpCode::binaryFrame, true, bytes("ab")}}, "", 1002},
      {"frame then error in one read", false, false, concat({bytes({0x82, 0x01, 0x01}), bytes({0x83, 0x00})}),
       {{FrameOpCode::binaryFrame, true, bytes({0x01})}}, "unknown opcode: 3"},
      {"frame over the size limit", false, false, bytes({0x82, 11}), {}, "message too big", 1009, 10},
      {"frame at the size limit", false, false, concat({bytes({0x82, 10}), filled(10)}),
       {{FrameOpCode::binaryFrame, true, filled(10)}}, "", 1002, 10},
      {"64-bit length beyond any limit", false, false, bytes({0x82, 127, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       {}, "message too big", 1009},
      // The top bit is refused as such, before any size limit is consulted.
      {"64-bit length with the top bit set", false, false, bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0x05}), {},
       "payload length has the most significant bit set", 1002},
      {"fragments together over the size limit", false, false,
       concat({bytes({0x02, 6}), filled(6), bytes({0x80, 5})}), {}, "message too big", 1009, 10},
      // A server learns that a client's frame is too big from its header alone, and fails there
      // instead of gathering bytes it will refuse.
      {"server: a header over the limit fails before its payload", true, false, concat({bytes({0x82, 0x8B}), kKey}), {},
       "message too big", 1009, 10},
      {"server: a 64-bit length over the limit", true, false,
       concat({bytes({0x82, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0}), kKey}), {}, "message too big", 1009},
      {"server: compressed header over the limit and its deflate allowance", true, true,
       concat({bytes({0xC2, 0x80 | 75}), kKey}), {}, "message too big", 1009, 10},
      // A continuation that continues nothing belongs to no message whose limit could bound it.
      {"a continuation that continues nothing fails at its header", false, false,
       bytes({0x00, 127, 0, 0, 0, 0, 0x40, 0, 0, 0}), {}, "first frame can't be a continue frame", 1002},
      {"server: a continuation after a final frame fails at its header", true, false,
       concat({bytes({0x82, 0x81}), kKey, masked(kKey, bytes({0x01})), bytes({0x00, 0xFE, 0x40, 0x00}), kKey}),
       {{FrameOpCode::binaryFrame, true, bytes({0x01})}}, "first frame can't be a continue frame", 1002},
      {"control frames do not count towards the message", false, false,
       concat({bytes({0x02, 6}), filled(6), bytes({0x89, 5}), filled(5), bytes({0x80, 4}), filled(4)}),
       {{FrameOpCode::ping, true, filled(5)}, {FrameOpCode::binaryFrame, true, concat({filled(6), filled(4)})}}, "", 1002,
       10},
  };
}

// Checks a case's events. The count must equal the expected frames plus one if an error is named.
// Each frame must match field by field, and the last event must then be a protocolError with the
// case's message and code. A failing ASSERT returns from this helper only.
void checkEvents(const ParseCase& c, const std::vector<FrameEvent>& events) {
  const std::size_t expectedCount = c.frames.size() + (c.error.empty() ? 0 : 1);
  ASSERT_EQ(events.size(), expectedCount);
  for (std::size_t i = 0; i < c.frames.size(); ++i) {
    const auto* frame = events[i].frame();
    ASSERT_NE(frame, nullptr) << "event " << i;
    const auto& want = c.frames[i];
    EXPECT_EQ(frame->opcode, want.opcode);
    EXPECT_EQ(frame->isFin, want.fin);
    EXPECT_EQ(frame->payload, want.payload);
    EXPECT_EQ(frame->payloadLength, want.payload.size());
    EXPECT_EQ(frame->closeCode, want.closeCode);
    EXPECT_EQ(frame->needsDecompression, want.needsDecompression);
  }
  if (!c.error.empty()) {
    const auto error = errorAs<WSError>(events.back().error());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, ErrorType::protocolError);
    EXPECT_EQ(error->message, c.error);
    EXPECT_EQ(error->code, c.errorCode);
  }
}

// The whole input in one read must give exactly the expected events, and no bytes may stay
// buffered afterwards, even after an error.
TEST(WSFramerParse, WholeInputInOneRead) {
  for (const auto& c : parseCases()) {
    SCOPED_TRACE(c.name);
    FramerRig rig(c.isServer, c.compression);
    rig.framer->setMaxMessageSize(c.maxMessageSize);
    rig.feed(c.input);
    checkEvents(c, rig.recorder->take());
    EXPECT_EQ(rig.buffered(), 0u);
  }
}

// Each byte arrives as its own read, so the framer must wait at every boundary of the header,
// extended length and key. drain() runs once at the end, before the events are taken.
TEST(WSFramerParse, OneByteAtATime) {
  for (const auto& c : parseCases()) {
    SCOPED_TRACE(c.name);
    FramerRig rig(c.isServer, c.compression);
    rig.framer->setMaxMessageSize(c.maxMessageSize);
    for (std::uint8_t b : c.input) rig.framer->add({b});
    rig.drain();
    auto events = rig.recorder->take();
    // After an error the rest of the input is read as new frames: only the prefix is defined.
    const std::size_t defined = c.frames.size() + (c.error.empty() ? 0 : 1);
    ASSERT_GE(events.size(), defined);
    events.resize(defined);
    checkEvents(c, events);
  }
}

// process() works on the span it is given. Every length from 0 to 6 of the 7-byte frame reports
// NeedsMoreData. The full 8-byte buffer yields one frame with used 7, leaving the trailing 0x81
// for a later call.
TEST(WSFramerParse, ProcessReportsBytesUsedAndWaitsForMissingBytes) {
  WSFramer client(false);
  const Bytes frame = concat({bytes({0x81, 0x05}), bytes("hello"), bytes({0x81})});
  for (std::size_t n = 0; n < 7; ++n) {
    auto event = client.process(std::span(frame.data(), n));
    EXPECT_TRUE(std::holds_alternative<WSFramer::ProcessEvent::NeedsMoreData>(event.value)) << n;
  }
  auto event = client.process(frame);
  auto* processed = std::get_if<WSFramer::ProcessEvent::ProcessedFrame>(&event.value);
  ASSERT_NE(processed, nullptr);
  EXPECT_EQ(processed->used, 7);

  // A close with a one-byte payload uses its 2-byte header plus that byte, 3 in all, and keeps no
  // payload, matching the 1002 rows of the table.
  const Bytes shortClose = bytes({0x88, 0x01, 0x03, 0x82});
  event = client.process(shortClose);
  processed = std::get_if<WSFramer::ProcessEvent::ProcessedFrame>(&event.value);
  ASSERT_NE(processed, nullptr);
  EXPECT_EQ(processed->used, 3);
  EXPECT_EQ(processed->frame.payloadLength, 0u);

  // A server always expects a key, even behind an empty payload.
  WSFramer server(true);
  // 0x80 means masked with length 0, and only three key bytes follow, one short of the four the
  // key needs.
  EXPECT_TRUE(std::holds_alternative<WSFramer::ProcessEvent::NeedsMoreData>(
      server.process(bytes({0x81, 0x80, 1, 2, 3})).value));
  // A header announcing more than the limit is refused as soon as it is whole.
  server.setMaxMessageSize(10);
  // 0x8B is masked with length 11, over the limit of 10. With the key complete the header is
  // whole, so process() fails with 1009 before any payload arrives.
  event = server.process(bytes({0x82, 0x8B, 1, 2, 3, 4}));
  const auto* failed = std::get_if<WSFramer::ProcessEvent::Failed>(&event.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(errorAs<WSError>(failed->error)->code, 1009);
}

// Opcode 3 in 0x83 fails. The complete text frame after it in the same read is dropped together
// with the rest of the buffer, so only one error event appears and nothing stays buffered.
TEST(WSFramerParse, AnErrorDropsBufferedBytesAndParsingResumesWithTheNextRead) {
  FramerRig rig(false);
  rig.feed(concat({bytes({0x83, 0x00}), bytes({0x81, 0x05}), bytes("dropped")}));
  auto events = rig.recorder->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].error());
  EXPECT_EQ(rig.buffered(), 0u);

  // The next read is parsed from a clean state.
  rig.feed(concat({bytes({0x81, 0x02}), bytes("ok")}));
  events = rig.recorder->take();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_NE(events[0].frame(), nullptr);
  EXPECT_EQ(events[0].frame()->payload, bytes("ok"));
}

// Frames written by one side and cut at random points must come out whole, in order, on the other.
TEST(WSFramerParse, RandomlyCutStreamOfWrittenFramesRoundTrips) {
  // In each direction the writer is a client when clientWrites is set, so its masked frames are
  // read by a server rig, and the other way round.
  for (bool clientWrites : {true, false}) {
    SCOPED_TRACE(clientWrites ? "client to server" : "server to client");
    WSFramer writer(!clientWrites);
    FramerRig reader(clientWrites);
    std::mt19937 rng(42);
    std::vector<Bytes> payloads;
    Bytes stream;
    for (int i = 0; i < 300; ++i) {
      // Sizes on each side of the length-form boundaries, plus empty frames.
      const std::size_t sizes[] = {0, 1, 5, 125, 126, 200, 65535, 65536, 70000};
      Bytes payload = filled(sizes[rng() % std::size(sizes)], static_cast<std::uint8_t>(i));
      auto frame = writer.createWriteFrame(FrameOpCode::binaryFrame, payload, false);
      stream.insert(stream.end(), frame.begin(), frame.end());
      payloads.push_back(std::move(payload));
    }
    for (std::size_t pos = 0; pos < stream.size();) {
      // Reads of 1 to 9000 bytes cut headers, keys and the 64 KiB payloads at arbitrary points.
      const std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + rng() % 9000);
      reader.framer->add(Bytes(stream.begin() + pos, stream.begin() + pos + n));
      pos += n;
    }
    reader.drain();
    const auto events = reader.recorder->take();
    ASSERT_EQ(events.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      ASSERT_NE(events[i].frame(), nullptr);
      EXPECT_EQ(events[i].frame()->payload, payloads[i]) << i;
    }
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// Messages in fragments of every length (long ones among them, and empty ones), with pings
// between fragments, cut at random points: each message comes out once, whole, after the pings
// sent inside it; whether the reads go through a buffer or, in the middle of long frames,
// straight into the message.
TEST(WSFramerParse, FragmentedMessagesComeOutWholeHoweverTheyAreRead) {
  for (bool clientWrites : {true, false}) {
    for (bool direct : {false, true}) {
      SCOPED_TRACE(std::string(clientWrites ? "client to server" : "server to client") + (direct ? ", direct" : ""));
      WSFramer writer(!clientWrites);
      FramerRig reader(clientWrites);
      std::mt19937 rng(7);
      struct Expected {
        FrameOpCode opcode;
        Bytes payload;
      };
      std::vector<Expected> expected;
      Bytes stream;
      const auto put = [&](FrameOpCode opcode, const Bytes& payload, bool fin) {
        auto frame = writer.createWriteFrame(opcode, payload, false);
        // Clearing the 0x80 bit of the first byte turns off FIN and leaves the rest of the header
        // as written, so the frame becomes a non-final fragment.
        if (!fin) frame[0] &= 0x7F;
        stream.insert(stream.end(), frame.begin(), frame.end());
      };
      for (int i = 0; i < 60; ++i) {
        const bool text = i % 2 == 0;
        const std::size_t sizes[] = {0, 3, 300, 20000, 70000, 200000};
        Bytes message(sizes[rng() % std::size(sizes)]);
        for (std::size_t k = 0; k < message.size(); ++k) message[k] = static_cast<std::uint8_t>('a' + (k + i) % 26);
        std::size_t at = 0;
        bool first = true;
        do {
          // Pieces are mostly under 500 bytes, and one draw in three allows up to 40000. Pieces of
          // size 0 give empty fragments.
          const std::size_t piece = std::min<std::size_t>(message.size() - at, rng() % 3 == 0 ? rng() % 40000 : rng() % 500);
          // A piece that reaches the end of the message is still sent as non-final one time in
          // four. The next pass then sends an empty piece, so the message is closed by an empty
          // continuation, and empty messages are covered this way too.
          const bool fin = at + piece == message.size() && rng() % 4 != 0;
          put(first ? (text ? FrameOpCode::textFrame : FrameOpCode::binaryFrame) : FrameOpCode::continueFrame,
              Bytes(message.begin() + static_cast<std::ptrdiff_t>(at), message.begin() + static_cast<std::ptrdiff_t>(at + piece)),
              fin);
          at += piece;
          first = false;
          if (fin) break;
          // One time in three a ping goes between fragments. It is expected before its message,
          // because the message is reported only at its final fragment.
          if (rng() % 3 == 0) {
            const Bytes ping = filled(rng() % 10, static_cast<std::uint8_t>(i));
            put(FrameOpCode::ping, ping, true);
            expected.push_back({FrameOpCode::ping, ping});
          }
        } while (true);
        expected.push_back({text ? FrameOpCode::textFrame : FrameOpCode::binaryFrame, std::move(message)});
      }
      // readAsTheServer splits the stream into reads of 1 to 70000 bytes and returns a count that
      // must be non-zero exactly when direct is set.
      const std::size_t directReads =
          testing::readAsTheServer(*reader.framer, stream, direct, [&] { return 1 + rng() % 70000; });
      EXPECT_EQ(directReads > 0, direct);
      const auto events = reader.recorder->take();
      ASSERT_EQ(events.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto* frame = events[i].frame();
        ASSERT_NE(frame, nullptr) << i;
        EXPECT_EQ(frame->opcode, expected[i].opcode) << i;
        EXPECT_TRUE(frame->isFin) << i;
        // isMasked on the reported message follows the writer's side, true for frames a client
        // wrote.
        EXPECT_EQ(frame->isMasked, clientWrites) << i;
        EXPECT_EQ(frame->payloadLength, expected[i].payload.size()) << i;
        EXPECT_TRUE(frame->payload == expected[i].payload) << i;
      }
      EXPECT_EQ(reader.buffered(), 0u);
    }
  }
}

// Short, long and control frames, text among them, cut into pieces of one size after another
// (cuts inside headers, right after them, and across frames): each read is parsed in place and
// only an unfinished frame is kept, so every cut must give the same frames, with nothing left over.
TEST(WSFramerParse, MixedStreamCutIntoPiecesOfEverySizeParsesAlike) {
  // Repeats a mix of one-, two- and three-byte characters until the text passes 70000 bytes, so
  // its frame needs the 64-bit length form.
  std::string longText;
  while (longText.size() < 70000) longText += "caf\xC3\xA9 \xE2\x82\xAC ";
  const struct {
    FrameOpCode opcode;
    Bytes payload;
  } frames[] = {
      {FrameOpCode::ping, {}},
      {FrameOpCode::textFrame, bytes("hi")},
      {FrameOpCode::binaryFrame, filled(20000, 1)},
      {FrameOpCode::pong, bytes("abc")},
      {FrameOpCode::binaryFrame, filled(16383, 2)},
      {FrameOpCode::textFrame, bytes(longText)},
      {FrameOpCode::binaryFrame, {}},
      {FrameOpCode::binaryFrame, filled(125, 3)},
  };
  for (bool isServer : {false, true}) {
    SCOPED_TRACE(isServer ? "server reads masked" : "client reads plain");
    WSFramer writer(!isServer);
    Bytes stream;
    for (const auto& f : frames) {
      const auto frame = writer.createWriteFrame(f.opcode, f.payload, false);
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Piece sizes that cut inside the 2-, 4-, 10- and 14-byte header forms and just after them,
    // and that span several frames at once. 1 << 20 holds the whole stream in one read.
    const std::size_t pieces[] = {1, 2, 3, 5, 13, 14, 15, 17, 4093, 16385, 20011, 1 << 20};
    for (std::size_t piece : pieces) {
      SCOPED_TRACE(piece);
      FramerRig rig(isServer);
      for (std::size_t pos = 0; pos < stream.size(); pos += piece) {
        rig.framer->add(Bytes(stream.begin() + pos, stream.begin() + std::min(stream.size(), pos + piece)));
      }
      rig.drain();
      const auto events = rig.recorder->take();
      ASSERT_EQ(events.size(), std::size(frames));
      for (std::size_t i = 0; i < events.size(); ++i) {
        const Frame* frame = events[i].frame();
        ASSERT_NE(frame, nullptr) << i;
        EXPECT_EQ(frame->opcode, frames[i].opcode) << i;
        EXPECT_TRUE(frame->isFin) << i;
        EXPECT_EQ(frame->payload, frames[i].payload) << i;
      }
      EXPECT_EQ(rig.buffered(), 0u);
    }
  }
}

// A long text frame that arrives in pieces cut inside characters: checked as it comes, so bad
// text fails before the rest of the frame is in, and good text comes out whole and checked.
TEST(WSFramerParse, LongTextFramesAreCheckedAsTheyArrive) {
  // Over 40000 bytes of text with characters of every length, so many of the 7-byte pieces below
  // end inside a character.
  std::string text;
  while (text.size() < 40000) text += "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ";
  for (bool isServer : {false, true}) {
    SCOPED_TRACE(isServer ? "server reads masked" : "client reads plain");
    for (bool bad : {false, true}) {
      SCOPED_TRACE(bad ? "bad text" : "good text");
      std::string payload = text;
      // 0xFF never occurs in UTF-8, and at payload offset 100 it falls within the first 3000 bytes
      // fed.
      if (bad) payload[100] = '\xFF';
      WSFramer writer(!isServer);
      const Bytes frame = writer.createWriteFrame(FrameOpCode::textFrame, bytes(payload), false);
      FramerRig rig(isServer);
      // Pieces of 7 bytes first (cutting characters apart), then larger ones.
      std::size_t pos = 0;
      // 3000 bytes go in as 7-byte reads before any event is checked, far short of the frame's
      // end.
      for (; pos < 3000; pos += 7) rig.framer->add(Bytes(frame.begin() + pos, frame.begin() + pos + 7));
      rig.drain();
      auto events = rig.recorder->take();
      if (bad) {
        // (What follows the error is read as new frames and is not defined here.)
        ASSERT_GE(events.size(), 1u) << "the bad byte must fail the frame before the rest arrives";
        const auto error = errorAs<WSError>(events[0].error());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 1007);
        continue;
      }
      EXPECT_TRUE(events.empty());
      for (; pos < frame.size(); pos += 4093) {
        const std::size_t end = std::min(frame.size(), pos + 4093);
        rig.framer->add(Bytes(frame.begin() + pos, frame.begin() + end));
      }
      rig.drain();
      events = rig.recorder->take();
      ASSERT_EQ(events.size(), 1u);
      ASSERT_NE(events[0].frame(), nullptr);
      EXPECT_EQ(events[0].frame()->payload, bytes(payload));
      EXPECT_EQ(events[0].frame()->payloadLength, payload.size());
      // utf8Validated marks the frame as already checked, and FrameCollector then skips its own
      // check, as its test shows.
      EXPECT_TRUE(events[0].frame()->utf8Validated);
      EXPECT_EQ(rig.buffered(), 0u);
    }
  }
}

// The framer lives only inside the inner scope and gets one complete frame. queue().sync with an
// empty block waits for the queued work to run. Once the scope ends, weak.expired() shows nothing
// else kept the framer alive, and the recorder holds exactly the one event.
TEST(WSFramerParse, NothingHappensOnceTheFramerIsGone) {
  auto recorder = std::make_shared<testing_ws::FrameRecorder>();
  std::weak_ptr<WSFramer> weak;
  {
    auto framer = std::make_shared<WSFramer>(false);
    framer->registerDelegate(recorder);
    weak = framer;
    framer->add(bytes({0x81, 0x00}));
    framer->queue().sync([] {});
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(recorder->take().size(), 1u);
}

// One length case: the payload length, the expected 7-bit length field, and the header size.
struct WriteCase {
  std::size_t length;
  std::uint8_t lengthByte;
  std::size_t headerSize;  // without the masking key
};

TEST(WSFramerWrite, LengthFormsAndMaskingInBothModes) {
  // One case per length form: 0 and 125 fit in the 7-bit field, 126 and 65535 use 126 with a
  // 16-bit length, and 65536 uses 127 with a 64-bit length.
  const WriteCase cases[] = {{0, 0, 2}, {125, 125, 2}, {126, 126, 4}, {65535, 126, 4}, {65536, 127, 10}};
  for (bool isServer : {false, true}) {
    WSFramer framer(isServer);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.length) + (isServer ? " server" : " client"));
      const Bytes payload = filled(c.length);
      const auto frame = framer.createWriteFrame(FrameOpCode::binaryFrame, payload, false);
      // A client follows its header with a 4-byte masking key; a server writes no key.
      const std::size_t keySize = isServer ? 0 : 4;
      ASSERT_EQ(frame.size(), c.headerSize + keySize + c.length);
      EXPECT_EQ(frame[0], 0x82);
      EXPECT_EQ(frame[1] & PayloadLenMask, c.lengthByte);
      EXPECT_EQ((frame[1] & MaskMask) != 0, !isServer);
      if (c.lengthByte == 126) {
        EXPECT_EQ(readUint16(frame.data(), 2), c.length);
      }
      if (c.lengthByte == 127) {
        EXPECT_EQ(readUint64(frame.data(), 2), c.length);
      }
      const Bytes body = isServer ? Bytes(frame.begin() + static_cast<long>(c.headerSize), frame.end())
                                  : unmaskData(frame, c.headerSize, c.headerSize + 4, c.length);
      EXPECT_EQ(body, payload);
    }
  }
}

TEST(WSFramerWrite, CompressedFlagAndOpcodes) {
  WSFramer server(true);
  // 0xC1 is FIN, RSV1 and the text opcode, so the compressed flag sets RSV1. Server frames have no
  // mask bit, so the close and ping frames are just header plus payload.
  EXPECT_EQ(server.createWriteFrame(FrameOpCode::textFrame, bytes("a"), true)[0], 0xC1);
  EXPECT_EQ(server.createWriteFrame(FrameOpCode::connectionClose, bytes({0x03, 0xE8}), false),
            bytes({0x88, 0x02, 0x03, 0xE8}));
  EXPECT_EQ(server.createWriteFrame(FrameOpCode::ping, {}, false), bytes({0x89, 0x00}));
}

// 64 frames of zeros from one client. Bytes 2 to 5 of each frame are its masking key, and more
// than 60 distinct keys shows a new key is drawn for each frame.
TEST(WSFramerWrite, ClientKeysChangeBetweenFrames) {
  WSFramer client(false);
  const Bytes payload(16, 0);
  std::set<Bytes> keys;
  for (int i = 0; i < 64; ++i) {
    const auto frame = client.createWriteFrame(FrameOpCode::binaryFrame, payload, false);
    keys.insert(Bytes(frame.begin() + 2, frame.begin() + 6));
  }
  EXPECT_GT(keys.size(), 60u);
}

// Every length from 0 to 79 at source offsets 0 to 8, so each mix of alignment and tail length is
// compared byte by byte with XOR against key[i % 4].
TEST(ByteHelpers, MaskingMatchesBytewiseDefinitionAtEveryLengthAndOffset) {
  const Bytes key = bytes({0x11, 0x22, 0x33, 0x44});
  Bytes source = filled(100);
  for (std::size_t length = 0; length < 80; ++length) {
    for (std::size_t start = 0; start < 9; ++start) {
      Bytes out(length);
      applyMask(source.data() + start, out.data(), length, key.data());
      for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(out[i], source[start + i] ^ key[i % 4]);
    }
  }
}

// The vector paths (aligned stores from 4 KiB, streaming stores from 4 MiB) at every output
// alignment, copying and in place.
TEST(ByteHelpers, LongMaskingMatchesBytewiseDefinition) {
  const Bytes key = bytes({0xA1, 0x5C, 0x03, 0xFE});
  // Lengths just below, at and above 4 KiB, one in between, and one just past 4 MiB.
  for (std::size_t length : {std::size_t{100}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                             std::size_t{70001}, (std::size_t{4} << 20) + 37}) {
    const Bytes source = filled(length + 70);
    // Output offsets from 0 to 63 move the destination across every alignment, while the source is
    // always read from offset 5.
    for (std::size_t shift : {0, 1, 3, 17, 63}) {
      SCOPED_TRACE(std::to_string(length) + " at +" + std::to_string(shift));
      Bytes out(length + 70, 0x55);
      applyMask(source.data() + 5, out.data() + shift, length, key.data());
      Bytes inPlace(source.begin() + 5, source.begin() + 5 + static_cast<long>(length));
      applyMask(inPlace.data(), inPlace.data(), length, key.data());
      for (std::size_t i = 0; i < length; ++i) {
        const auto expected = static_cast<std::uint8_t>(source[5 + i] ^ key[i % 4]);
        ASSERT_EQ(out[shift + i], expected) << i;
        ASSERT_EQ(inPlace[i], expected) << i;
      }
      // Nothing outside the range is touched.
      for (std::size_t i = 0; i < shift; ++i) ASSERT_EQ(out[i], 0x55);
      ASSERT_EQ(out[shift + length], 0x55);
      // Lengths above 5000 are checked at offset 0 only, which keeps the 4 MiB case to one pass.
      if (length > 5000) break;
    }
  }
}

// The single-pass encoder writes what createWriteFrame builds, into memory the caller owns.
TEST(WSFramerWrite, EncodeFrameIntoCallerMemory) {
  for (bool isServer : {false, true}) {
    WSFramer framer(isServer);
    for (std::size_t length : {0, 5, 125, 126, 65535, 65536, 200000}) {
      SCOPED_TRACE(std::to_string(length) + (isServer ? " server" : " client"));
      const Bytes payload = filled(length);
      // One spare byte filled with 0xEE sits before the frame. It shows that encodeFrame writes
      // nothing before its start pointer and that frameSize(length) is exactly the number of bytes
      // written.
      Bytes out(framer.frameSize(length) + 1, 0xEE);
      const std::size_t written = framer.encodeFrame(FrameOpCode::textFrame, payload, true, out.data() + 1);
      ASSERT_EQ(written, framer.frameSize(length));
      const auto built = framer.createWriteFrame(FrameOpCode::textFrame, payload, true);
      ASSERT_EQ(built.size(), written);
      // The header length is what remains after the payload and, for a client, the 4-byte key.
      const std::size_t header = written - length - (isServer ? 0 : 4);
      // Same header (the key differs), and each unmasks to the payload.
      EXPECT_TRUE(std::equal(built.begin(), built.begin() + static_cast<long>(header), out.begin() + 1));
      const Bytes frame(out.begin() + 1, out.end());
      const auto body = [&](const Bytes& f) {
        return isServer ? Bytes(f.begin() + static_cast<long>(header), f.end())
                        : unmaskData(f, header, header + 4, length);
      };
      EXPECT_EQ(body(frame), payload);
      EXPECT_EQ(body(built), payload);
      EXPECT_EQ(out[0], 0xEE);
    }
  }
}

// Writes 2-, 4- and 8-byte big-endian values at offsets 0, 2 and 6, filling all 14 bytes with 1 to
// 14 in order, so each value's most significant byte comes first. withUnsafeBytes throws ByteError
// for an empty span and otherwise passes the first byte's address to the callback.
TEST(ByteHelpers, BigEndianWritesAndEmptyBufferAccess) {
  std::uint8_t buffer[14] = {};
  writeUint16(buffer, 0x0102, 0);
  writeUint32(buffer, 0x03040506, 2);
  writeUint64(buffer, 0x0708090A0B0C0D0EULL, 6);
  EXPECT_EQ(readUint16(buffer, 0), 0x0102);
  EXPECT_EQ(Bytes(buffer, buffer + 14), bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(readUint64(buffer, 6), 0x0708090A0B0C0D0EULL);
  EXPECT_THROW(withUnsafeBytes(std::span<const std::uint8_t>{}, [](const std::uint8_t*) { return 0; }), ByteError);
  EXPECT_EQ(withUnsafeBytes(std::span<const std::uint8_t>(buffer, 1), [](const std::uint8_t* p) { return *p; }), 1);
}

}  // namespace
}  // namespace velmora
