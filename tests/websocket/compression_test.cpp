/*
 * Exercises the permessage-deflate layer at two levels: standalone Compressor and Decompressor
 * objects made for a given window size, and WSCompression, which a client configures with load()
 * from a response's extension header and a server with acceptOffer() from a request's offers. Once
 * configured, WSCompression exposes compress, decompress and decompressInto, and reports nullopt
 * or false instead of throwing. A deflate stream keeps its window from one message to the next
 * unless the negotiated flags reset it, so many tests depend on the order of calls made on one
 * object. The tests cover fixed byte strings, negotiation outcomes, size limits and corrupt input,
 * and finish with the receive path through the framer and the collector.
 */
#include "ws_test_support.hpp"

#include <velmora/websocket/ws_compression.hpp>

#include <gtest/gtest.h>

#include <random>

namespace velmora {
namespace {

using testing_ws::bytes;
using testing_ws::Bytes;

// Copies the bytes into a std::string so that a failed EXPECT_EQ prints readable text instead of a
// byte vector.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Builds a handler the way a client would after reading the server's answer; the header map holds
// only the extensions entry.
std::unique_ptr<WSCompression> negotiated(const std::string& value) {
  auto c = std::make_unique<WSCompression>();
  c->load({{"Sec-WebSocket-Extensions", value}});
  return c;
}

// Byte strings from the permessage-deflate examples of RFC 7692 (section 7.2.3).
const Bytes kHello = bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00});
// Inflates to "Hello" only while the window still holds an earlier "Hello". On a fresh window it
// fails, as EachConnectionStartsAfresh and the no-shared-window conformance case rely on.
const Bytes kHelloAgainSharedWindow = bytes({0xf2, 0x00, 0x11, 0x00, 0x00});
// The same text as kHello, sent as a stored block.
const Bytes kHelloStoredBlock = bytes({0x00, 0x05, 0x00, 0xfa, 0xff, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x00});
// The same text as kHello, in a block marked final.
const Bytes kHelloFinalBlock = bytes({0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x00});
// The same text as kHello, in two blocks separated by an empty flush block.
const Bytes kHelloTwoBlocks =
    bytes({0xf2, 0x48, 0x05, 0x00, 0x00, 0x00, 0xff, 0xff, 0xca, 0xc9, 0xc9, 0x07, 0x00});

// Each encoding must yield "Hello", and the same decompressor must then still inflate kHello. This
// shows that ending a message with isFinal leaves the stream ready for the next one, whatever
// block layout came before.
TEST(PermessageDeflate, InflatesTheRFCExamples) {
  struct Case {
    const char* name;
    Bytes payload;
  };
  const Case cases[] = {{"one block", kHello},
                        {"stored block", kHelloStoredBlock},
                        {"final block", kHelloFinalBlock},
                        {"two blocks", kHelloTwoBlocks}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decompressor for each case, so that no case inherits the window of the one before it.
    auto d = Decompressor::make(15);
    ASSERT_TRUE(d);
    EXPECT_EQ(text(d->decompress(c.payload, true)), "Hello");
    // The stream stays usable for the next message.
    EXPECT_EQ(text(d->decompress(kHello, true)), "Hello");
  }
}

// The second payload refers back to the first, so the two calls must be made in this order on the
// same decompressor.
TEST(PermessageDeflate, SecondMessageUsesTheSharedWindow) {
  auto d = Decompressor::make(15);
  EXPECT_EQ(text(d->decompress(kHello, true)), "Hello");
  EXPECT_EQ(text(d->decompress(kHelloAgainSharedWindow, true)), "Hello");
}

// When we are the client, the client_* parameters govern our compressor. With takeover, the second
// "Hello" comes out as the back-reference form; with client_no_context_takeover, every message is
// deflated from an empty window and matches kHello byte for byte.
TEST(PermessageDeflate, CompressesHelloAsTheRFCShows) {
  auto withTakeover = negotiated("permessage-deflate; client_max_window_bits=15");
  EXPECT_EQ(withTakeover->compress(bytes("Hello")), kHello);
  EXPECT_EQ(withTakeover->compress(bytes("Hello")), kHelloAgainSharedWindow);

  auto without = negotiated("permessage-deflate; client_max_window_bits=15; client_no_context_takeover");
  EXPECT_EQ(without->compress(bytes("Hello")), kHello);
  EXPECT_EQ(without->compress(bytes("Hello")), kHello);
}

// Feeds kHello in two pieces (bytes 0 to 2 with isFinal false, then the rest with isFinal true),
// both with and without server_no_context_takeover. The loop runs twice so that the second message
// meets a stream that has already finished one message.
TEST(PermessageDeflate, PayloadInflatedAcrossTwoFrames) {
  for (const char* value : {"server_max_window_bits=15", "server_max_window_bits=15; server_no_context_takeover"}) {
    SCOPED_TRACE(value);
    auto c = negotiated(std::string("permessage-deflate; ") + value);
    for (int message = 0; message < 2; ++message) {
      // std::span views split the payload without copying it; the decompressor must carry the
      // partial state between the two calls.
      auto first = c->decompress(std::span(kHello).first(3), false);
      auto second = c->decompress(std::span(kHello).subspan(3), true);
      // WSCompression::decompress returns an optional, and an empty optional here means the
      // inflater reported an error.
      ASSERT_TRUE(first && second);
      EXPECT_EQ(text(*first) + text(*second), "Hello");
      // Only while the inflater keeps its window can the back reference be decoded. Afterwards c
      // is replaced by a freshly negotiated handler, so in both variants the second iteration
      // starts from an empty window.
      if (message == 0 && !c->decompressorTakeOver()) {
        // With the window kept, the peer's second "Hello" is a back reference.
        EXPECT_EQ(text(*c->decompress(kHelloAgainSharedWindow, true)), "Hello");
        c = negotiated(std::string("permessage-deflate; ") + value);
      }
    }
  }
}

// Sends every message through a sending handler and an independent receiving handler, for two
// rounds and in both takeover modes, and checks that each comes back byte for byte.
TEST(PermessageDeflate, RoundTripsWithAndWithoutTakeover) {
  // A fixed seed keeps the random message the same on every run.
  std::mt19937 rng(7);
  // The set starts with an empty message, a single byte, and multi-byte UTF-8 text that repeats,
  // so it compresses.
  std::vector<Bytes> messages = {{}, bytes("a"), bytes("سلام دنیا، سلام دنیا، سلام دنیا")};
  // 200000 random bytes hardly compress, which pushes the output well past its input size.
  Bytes random(200000);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  messages.push_back(random);
  Bytes repetitive;
  // A four-byte group whose last byte cycles through 0 to 6 makes an 80000-byte message that is
  // highly compressible.
  for (int i = 0; i < 20000; ++i) repetitive.insert(repetitive.end(), {'w', 's', ' ', static_cast<std::uint8_t>(i % 7)});
  messages.push_back(repetitive);

  // The empty suffix keeps context takeover. The other suffix adds both no_context_takeover flags,
  // so each message on both sides starts from an empty window.
  for (const char* takeover : {"", "; client_no_context_takeover; server_no_context_takeover"}) {
    SCOPED_TRACE(*takeover ? "no context takeover" : "context takeover");
    // Our compressor plays the client; a second WSCompression plays the server reading it.
    auto sender = negotiated(std::string("permessage-deflate; client_max_window_bits=15") + takeover);
    auto receiver = negotiated(std::string("permessage-deflate; server_max_window_bits=15") + takeover);
    // A second round sends the same messages again, against windows that either still hold the
    // first round or have been reset.
    for (int round = 0; round < 2; ++round) {
      for (const auto& message : messages) {
        auto deflated = sender->compress(message);
        ASSERT_TRUE(deflated);
        auto inflated = receiver->decompress(*deflated, true);
        ASSERT_TRUE(inflated);
        EXPECT_EQ(*inflated, message);
      }
    }
  }
}

// An empty message deflates to the single byte 0x00 both before and after other traffic, and
// inflates to nothing. The "Hello" after each empty message checks that the compressor and
// decompressor are still in step.
TEST(PermessageDeflate, EmptyMessages) {
  auto c = Compressor::make(15);
  auto d = Decompressor::make(15);
  const auto first = c->compress({});
  EXPECT_EQ(first, bytes({0x00}));
  EXPECT_TRUE(d->decompress(first, true).empty());
  EXPECT_EQ(text(d->decompress(c->compress(bytes("Hello")), true)), "Hello");
  // After a flush the deflater has nothing to emit for an empty message; the stream must
  // still stay in step for the message after it.
  const auto again = c->compress({});
  EXPECT_EQ(again, bytes({0x00}));
  EXPECT_TRUE(d->decompress(again, true).empty());
  EXPECT_EQ(text(d->decompress(c->compress(bytes("Hello")), true)), "Hello");
}

// The raw Decompressor throws a WSError of type compressionError with code 0. WSCompression
// catches that error and returns an empty optional, which is the "fallback" the test name refers
// to.
TEST(PermessageDeflate, CorruptInputFailsAndTheHandlerFallsBack) {
  auto d = Decompressor::make(15);
  try {
    d->decompress(bytes({0xff, 0xff, 0xff, 0xff}), true);
    FAIL() << "corrupt input inflated";
  } catch (const WSError& e) {
    EXPECT_EQ(e.type, ErrorType::compressionError);
    EXPECT_EQ(e.message, "Error on decompressing");
    EXPECT_EQ(e.code, 0);
  }
  auto c = negotiated("permessage-deflate; server_max_window_bits=15");
  EXPECT_FALSE(c->decompress(bytes({0xff, 0xff, 0xff, 0xff}), true));
}

// Loads each header set into a fresh handler and checks the outcome, the window bits of each side
// and the takeover flags. It also checks that a side without an object refuses to compress or
// decompress.
TEST(PermessageDeflate, Negotiation) {
  using N = CompressionNegotiation;
  const std::string name = "Sec-WebSocket-Extensions";
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    N outcome;
    // The accessors named ...TakeOver come out true only in rows that carry the matching
    // no_context_takeover flag.
    int decompressorBits;  // 0: none
    int compressorBits;
    bool decompressorTakeOver;
    bool compressorTakeOver;
  };
  // The rows show the parsing rules. Whitespace around values and quoted values are accepted, and
  // header and parameter names match in any case. Values must be one or two digits from 8 to 15
  // with no leading zero. A bare server_max_window_bits is refused, while a bare
  // client_max_window_bits means 15. An unknown parameter, a repeated parameter, a flag with a
  // value, another extension or two offers make the answer invalid. A missing header or one of
  // only whitespace means none.
  const Case cases[] = {
      {"both windows", {{name, "permessage-deflate; server_max_window_bits=15; client_max_window_bits=15"}}, N::accepted, 15, 15, false, false},
      // A bare token is the whole answer of many servers: both directions with 15-bit windows.
      {"bare token", {{name, "permessage-deflate"}}, N::accepted, 15, 15, false, false},
      {"flags only", {{name, "permessage-deflate; client_no_context_takeover; server_no_context_takeover"}}, N::accepted, 15, 15, true, true},
      {"space after equals", {{name, "permessage-deflate; server_max_window_bits= 12 ;client_max_window_bits=\t10"}}, N::accepted, 12, 10, false, false},
      {"quoted window", {{name, "permessage-deflate; server_max_window_bits=\"10\""}}, N::accepted, 10, 15, false, false},
      {"bare client window", {{name, "permessage-deflate; client_max_window_bits"}}, N::accepted, 15, 15, false, false},
      // zlib cannot deflate with an 8-bit window; 9 stays within what the peer can inflate.
      // zlib cannot deflate within an 8-bit window (it would use 512 bytes, more than the server
      // allowed): we inflate, and send our own messages uncompressed.
      {"window 8", {{name, "permessage-deflate; server_max_window_bits=8; client_max_window_bits=8"}}, N::accepted, 8, 0, false, false},
      {"client window 9", {{name, "permessage-deflate; client_max_window_bits=9"}}, N::accepted, 15, 9, false, false},
      {"three-digit window", {{name, "permessage-deflate; server_max_window_bits=010"}}, N::invalid, 0, 0, false, false},
      {"other capitalisation", {{"sec-websocket-extensions", "Permessage-Deflate; Server_Max_Window_Bits=11"}}, N::accepted, 11, 15, false, false},
      {"bare server window", {{name, "permessage-deflate; server_max_window_bits"}}, N::invalid, 0, 0, false, false},
      {"non-numeric window", {{name, "permessage-deflate; server_max_window_bits=abc"}}, N::invalid, 0, 0, false, false},
      {"window above 15", {{name, "permessage-deflate; server_max_window_bits=16"}}, N::invalid, 0, 0, false, false},
      {"window below 8", {{name, "permessage-deflate; client_max_window_bits=7"}}, N::invalid, 0, 0, false, false},
      {"leading zero", {{name, "permessage-deflate; server_max_window_bits=09"}}, N::invalid, 0, 0, false, false},
      {"unknown parameter", {{name, "permessage-deflate; mystery=1"}}, N::invalid, 0, 0, false, false},
      {"duplicate parameter", {{name, "permessage-deflate; server_no_context_takeover; server_no_context_takeover"}}, N::invalid, 0, 0, false, false},
      {"flag with a value", {{name, "permessage-deflate; client_no_context_takeover=1"}}, N::invalid, 0, 0, false, false},
      {"another extension", {{name, "x-webkit-deflate-frame"}}, N::invalid, 0, 0, false, false},
      {"two extensions", {{name, "permessage-deflate, permessage-deflate"}}, N::invalid, 0, 0, false, false},
      {"no header", {}, N::none, 0, 0, false, false},
      {"empty header", {{name, " "}}, N::none, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WSCompression compression;
    compression.load(c.headers);
    EXPECT_EQ(compression.negotiation(), c.outcome);
    // negotiated() is true exactly when the outcome is accepted.
    EXPECT_EQ(compression.negotiated(), c.outcome == N::accepted);
    EXPECT_EQ(compression.decompressor() ? compression.decompressor()->windowBits() : 0, c.decompressorBits);
    EXPECT_EQ(compression.compressor() ? compression.compressor()->windowBits() : 0, c.compressorBits);
    EXPECT_EQ(compression.decompressorTakeOver(), c.decompressorTakeOver);
    EXPECT_EQ(compression.compressorTakeOver(), c.compressorTakeOver);
    // Without a compressor, compress returns an empty optional instead of sending data it cannot
    // deflate.
    if (!compression.compressor()) {
      EXPECT_FALSE(compression.compress(bytes("x")));
    }
    // Likewise, without a decompressor, decompress refuses even a valid payload.
    if (!compression.decompressor()) {
      EXPECT_FALSE(compression.decompress(kHello, true));
    }
  }
}

// One handler serves one connection after another: nothing of the first may reach the second.
TEST(PermessageDeflate, EachConnectionStartsAfresh) {
  // One object is reused, and each load() must replace everything that the previous load() set up.
  WSCompression compression;
  compression.load({{"Sec-WebSocket-Extensions", "permessage-deflate; client_no_context_takeover"}});
  ASSERT_TRUE(compression.negotiated());
  ASSERT_TRUE(compression.compress(bytes("Hello")));
  ASSERT_EQ(text(*compression.decompress(kHello, true)), "Hello");

  // A response without the extensions header drops both directions.
  compression.load({{"Upgrade", "websocket"}});  // the next server does not compress
  EXPECT_EQ(compression.negotiation(), CompressionNegotiation::none);
  EXPECT_FALSE(compression.compress(bytes("Hello")));
  EXPECT_FALSE(compression.decompress(kHello, true));

  // The fresh decompressor has an empty window, so the back reference that worked on the first
  // connection now fails.
  compression.load({{"Sec-WebSocket-Extensions", "permessage-deflate"}});
  // A fresh window: the back reference of the first connection's second message means nothing.
  EXPECT_FALSE(compression.decompress(kHelloAgainSharedWindow, true));
  // reset() returns the handler to the state of one that never loaded anything.
  compression.reset();
  EXPECT_EQ(compression.negotiation(), CompressionNegotiation::none);
  EXPECT_FALSE(compression.decompressor());
  EXPECT_FALSE(compression.compressor());
}

// As a server, acceptOffer reads the comma-separated offers in order and answers the first one it
// can accept. The offers are skipped when they have a value out of range, an unknown parameter,
// another extension name, or a bare server_max_window_bits. The header key is lowercase here and
// capitalised elsewhere, so the lookup must ignore case.
TEST(PermessageDeflate, ServerAnswersTheFirstAcceptableOffer) {
  const std::string name = "Sec-WebSocket-Extensions";
  struct Case {
    const char* name;
    std::string offers;
    std::optional<std::string> answer;
    int deflateBits;
    int inflateBits;
    bool deflaterResets;
    bool inflaterResets;
  };
  // On the server side, server_* parameters set our compressor and client_* parameters set our
  // decompressor. For example, "small windows" gives a compressor of 0 (none, because of the 8-bit
  // window) and a decompressor of 9.
  const Case cases[] = {
      {"plain offer", "permessage-deflate", "permessage-deflate", 15, 15, false, false},
      // A bare client_max_window_bits only says the client could take a value: none is needed.
      {"what we offer as a client", "permessage-deflate; client_max_window_bits; server_max_window_bits=15",
       "permessage-deflate; server_max_window_bits=15", 15, 15, false, false},
      {"no context takeover both ways", "permessage-deflate; server_no_context_takeover; client_no_context_takeover",
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover", 15, 15, true, true},
      // Accepted as offered, but zlib cannot keep its deflater within 256 bytes: nothing is deflated.
      {"small windows", "permessage-deflate; server_max_window_bits=8; client_max_window_bits=9",
       "permessage-deflate; server_max_window_bits=8; client_max_window_bits=9", 0, 9, false, false},
      {"bad offer first", "permessage-deflate; server_max_window_bits=20, permessage-deflate; client_max_window_bits=10",
       "permessage-deflate; client_max_window_bits=10", 15, 10, false, false},
      {"unknown parameter skipped", "permessage-deflate; foo, x-other, permessage-deflate; server_no_context_takeover",
       "permessage-deflate; server_no_context_takeover", 15, 15, true, false},
      {"nothing acceptable", "permessage-deflate; server_max_window_bits, x-other", std::nullopt, 0, 0, false, false},
      {"no offer", "", std::nullopt, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WSCompression server;
    std::map<std::string, std::string> request = {{"sec-websocket-extensions", c.offers}};
    // The answer is the string to send back, and it repeats only the parameters that apply. A bare
    // client_max_window_bits is dropped from it.
    EXPECT_EQ(server.acceptOffer(request), c.answer);
    EXPECT_EQ(server.negotiated(), c.answer.has_value());
    EXPECT_EQ(server.compressor() ? server.compressor()->windowBits() : 0, c.deflateBits);
    EXPECT_EQ(server.decompressor() ? server.decompressor()->windowBits() : 0, c.inflateBits);
    EXPECT_EQ(server.compressorTakeOver(), c.deflaterResets);
    EXPECT_EQ(server.decompressorTakeOver(), c.inflaterResets);
  }
}

// A client and a server that agreed through our own offer and answer understand each other in
// both directions, with every parameter set the conformance cases use.
TEST(PermessageDeflate, ClientAndServerRoundTripAfterNegotiating) {
  Bytes message;
  // A 3000-byte message built from a ten-letter table, offset by i % 5, so it compresses without
  // being a single run.
  for (int i = 0; i < 3000; ++i) message.push_back(static_cast<std::uint8_t>("abcdefghij"[(i * 7) % 10] + i % 5));
  // The offers cover the plain token, our own client offer, both reset flags, and windows of 8 and
  // of 9 bits.
  for (const char* offer : {"permessage-deflate", "permessage-deflate; client_max_window_bits; server_max_window_bits=15",
                            "permessage-deflate; server_no_context_takeover; client_no_context_takeover",
                            "permessage-deflate; server_max_window_bits=8; client_max_window_bits=8",
                            "permessage-deflate; server_max_window_bits=9; client_max_window_bits=9"}) {
    SCOPED_TRACE(offer);
    WSCompression server, client;
    const auto answer = server.acceptOffer({{"Sec-WebSocket-Extensions", offer}});
    ASSERT_TRUE(answer);
    // The client loads exactly what the server answered, so the two sides must agree on every
    // parameter.
    client.load({{"Sec-WebSocket-Extensions", *answer}});
    ASSERT_TRUE(client.negotiated());
    // Where a side may not use more than 256 bytes of window it sends its messages uncompressed.
    const bool clientDeflates = std::string(offer).find("client_max_window_bits=8") == std::string::npos;
    const bool serverDeflates = std::string(offer).find("server_max_window_bits=8") == std::string::npos;
    // Three rounds in each direction exercise windows that carry over, or reset, between messages.
    for (int round = 0; round < 3; ++round) {
      const auto up = client.compress(message);
      ASSERT_EQ(up.has_value(), clientDeflates);
      if (up) {
        EXPECT_EQ(server.decompress(*up, true), message);
      }
      const auto down = server.compress(message);
      ASSERT_EQ(down.has_value(), serverDeflates);
      if (down) {
        EXPECT_EQ(client.decompress(*down, true), message);
      }
    }
  }
}

// Inflating into the message that is being assembled appends to it and stops just past the limit.
TEST(PermessageDeflate, InflatesOntoTheMessageWithinTheLimit) {
  // One compressor deflates the same 200000-byte run twice, keeping its window. The receiver also
  // keeps its window (no reset flag), so the second payload can refer back to the first.
  auto deflater = Compressor::make(15);
  const Bytes large(200000, 'z');
  const auto deflated = deflater->compress(large);
  WSCompression receiver;
  receiver.load({{"Sec-WebSocket-Extensions", "permessage-deflate"}});
  Bytes message = bytes("prefix:");
  // The limit, 1000000, is above the 7 + 200000 bytes the message reaches, so the whole output is
  // appended after "prefix:" and nothing is cut.
  ASSERT_TRUE(receiver.decompressInto(deflated, true, message, 1000000));
  EXPECT_EQ(message.size(), 7 + large.size());
  EXPECT_TRUE(std::equal(large.begin(), large.end(), message.begin() + 7));

  Bytes limited;
  ASSERT_TRUE(receiver.decompressInto(deflater->compress(large), true, limited, 5000));
  // The output stops one byte past the limit, at 5001 bytes, and decompressInto still returns
  // true. A size above the limit is how the caller learns that the message is too big.
  EXPECT_EQ(limited.size(), 5001u);
  // Corrupt input is reported, not handed on.
  Bytes corrupt;
  // Corrupt input makes decompressInto return false.
  EXPECT_FALSE(receiver.decompressInto(bytes({0xff, 0xff, 0xff, 0xff}), true, corrupt, 1000));
}

// Output is sized piece by piece from a guess of the ratio: messages whose ratio is far from the
// guess, or changes midway (stored blocks next to highly compressed runs), must still come out
// whole, appended to what the message held, and be cut just past a limit wherever it falls.
TEST(PermessageDeflate, InflatesMessagesOfAnyRatioWholeOrJustPastTheLimit) {
  std::mt19937 rng(7);
  // Random bytes from a fixed seed serve as incompressible input.
  const auto noise = [&](std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  };
  const auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The cases are an incompressible message, a 3000000-byte run, and the two mixes in which the
  // compression ratio changes partway through the message.
  const struct {
    const char* name;
    Bytes message;
  } cases[] = {
      {"incompressible", noise(700000)},
      {"one long run", Bytes(3000000, 'r')},
      {"incompressible, then a run", join(noise(300000), Bytes(2000000, 'r'))},
      {"a run, then incompressible", join(Bytes(2000000, 'r'), noise(300000))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is deflated once and then inflated four times.
    auto deflater = Compressor::make(15);
    const auto deflated = deflater->compress(c.message);
    WSCompression receiver;
    // server_no_context_takeover resets the receiver's window for each message. That lets the same
    // deflated bytes be inflated again, once per limit.
    receiver.load({{"Sec-WebSocket-Extensions", "permessage-deflate; server_no_context_takeover"}});
    Bytes message = bytes("head");
    // The limit counts the 4 bytes of "head" already in the message. Setting it to 4 plus the
    // message size lets the whole message through with no byte to spare.
    ASSERT_TRUE(receiver.decompressInto(deflated, true, message, 4 + c.message.size()));
    ASSERT_EQ(message.size(), 4 + c.message.size());
    EXPECT_TRUE(std::equal(c.message.begin(), c.message.end(), message.begin() + 4));
    // The limits are a small one, 262144 (256 KiB), and one byte short of the whole message, so
    // the cut falls at different points of the stream.
    for (std::size_t limit : {std::size_t{1000}, std::size_t{262144}, c.message.size() - 1}) {
      Bytes limited;
      ASSERT_TRUE(receiver.decompressInto(deflated, true, limited, limit));
      // Each time, exactly limit + 1 bytes arrive, and they must be the start of the original
      // message.
      ASSERT_EQ(limited.size(), limit + 1);
      EXPECT_TRUE(std::equal(limited.begin(), limited.end(), c.message.begin())) << limit;
    }
  }
}

TEST(PermessageDeflate, SmallerWindowRoundTrip) {
  // Both sides use 9-bit windows. Three passes through the same pair check that the small window
  // carries over correctly between messages.
  auto c = Compressor::make(9);
  auto d = Decompressor::make(9);
  ASSERT_TRUE(c && d);
  Bytes message;
  for (int i = 0; i < 5000; ++i) message.push_back(static_cast<std::uint8_t>("abcdefgh"[i % 8] + i % 3));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d->decompress(c->compress(message), true), message);
}

// The whole receive path: RFC frame bytes through the framer, the collector and the inflater.
TEST(PermessageDeflate, CompressedFramesThroughFramerAndCollector) {
  // The rig's arguments are not explained here; the framer's events are collected in rig.recorder.
  testing_ws::FramerRig rig(false, true);
  auto compression = std::make_shared<WSCompression>();
  compression->load({{"Sec-WebSocket-Extensions", "permessage-deflate; server_max_window_bits=15"}});
  auto delegate = std::make_shared<testing_ws::CollectorRecorder>();
  // The collector calls this hook to inflate the frames of a compressed message, and the hook
  // passes each frame straight to the handler.
  delegate->inflate = [&](std::span<const std::uint8_t> d, bool fin) { return compression->decompress(d, fin); };
  FrameCollector collector;
  collector.registerDelegate(delegate);

  // The three payloads are kHello whole, kHello split over two fragments, and kHelloStoredBlock.
  // Because the handler keeps its window, the earlier messages do not get in the way of the later
  // ones.
  rig.feed(bytes({0xc1, 0x07, 0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00,   // one frame
                  0x41, 0x03, 0xf2, 0x48, 0xcd, 0x80, 0x04, 0xc9, 0xc9, 0x07, 0x00,  // two fragments
                  0xc1, 0x0b, 0x00, 0x05, 0x00, 0xfa, 0xff, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x00}));  // stored
  // Every framer event must be a frame, and each one is handed to the collector in arrival order.
  for (auto& event : rig.recorder->take()) {
    ASSERT_TRUE(event.frame());
    collector.add(*event.frame());
  }
  ASSERT_EQ(delegate->events.size(), 3u);
  // Each of the three messages must come out as a Text event reading "Hello".
  for (const auto& e : delegate->events) EXPECT_EQ(std::get<FrameCollector::Text>(e).text, "Hello");
}

}  // namespace
}  // namespace velmora
