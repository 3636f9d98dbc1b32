// Throughput of the WebSocket codec pieces. Where a piece has a natural peer (a plain copy for
// frame building, the scalar validator for UTF-8, direct zlib calls for inflation), both run in
// the same benchmark, alternating iteration by iteration, and the benchmark reports
// `ratio` = our throughput / the peer's, so that noise from a shared machine hits both alike.
#include <velmora/platform/utf8.hpp>
#include <velmora/websocket/frame_collector.hpp>
#include <velmora/websocket/ws_compression.hpp>
#include <velmora/websocket/ws_framer.hpp>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace velmora;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Runs `ours` and `peer` alternately (each first on every other iteration), timing each, and
// reports both throughputs over `bytes` per call and their ratio.
template <class Ours, class Peer>
void compare(benchmark::State& state, std::size_t bytes, Ours&& ours, Peer&& peer) {
  std::chrono::nanoseconds oursTime{0}, peerTime{0};
  bool oursFirst = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (oursFirst) ours(); else peer();
    const auto t1 = Clock::now();
    if (oursFirst) peer(); else ours();
    const auto t2 = Clock::now();
    (oursFirst ? oursTime : peerTime) += t1 - t0;
    (oursFirst ? peerTime : oursTime) += t2 - t1;
    oursFirst = !oursFirst;
  }
  const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.counters["ours_GBps"] = total / static_cast<double>(oursTime.count());
  state.counters["peer_GBps"] = total / static_cast<double>(peerTime.count());
  state.counters["ratio"] = static_cast<double>(peerTime.count()) / static_cast<double>(oursTime.count());
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

class Counter : public FramerEventClient {
public:
  void frameProcessed(FrameEvent event) override {
    if (event.frame()) frames.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<std::int64_t> frames{0};
};

Bytes payloadOf(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>('a' + i % 26);
  return out;
}

// Many frames of one size in one read (about 4 MiB, at least one frame), as a server sends them.
void BM_ParseFrames(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  WSFramer server(true);
  const auto frame = server.createWriteFrame(FrameOpCode::binaryFrame, payloadOf(size), false);
  const std::size_t count = std::max<std::size_t>(1, (4u << 20) / frame.size());
  Bytes stream;
  for (std::size_t i = 0; i < count; ++i) stream.insert(stream.end(), frame.begin(), frame.end());

  auto framer = std::make_shared<WSFramer>(false);
  auto counter = std::make_shared<Counter>();
  framer->registerDelegate(counter);
  for (auto _ : state) {
    framer->add(stream);
    framer->queue().sync([] {});
  }
  if (counter->frames != static_cast<std::int64_t>(state.iterations() * count)) state.SkipWithError("frames lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ParseFrames)->Arg(16)->Arg(1024)->Arg(1 << 20)->UseRealTime();

// A client frame (a new buffer, masked with a fresh key) against a new buffer holding a plain
// copy of the same payload.
void BM_MaskedFrameVsCopy(benchmark::State& state) {
  const auto payload = payloadOf(static_cast<std::size_t>(state.range(0)));
  WSFramer client(false);
  compare(
      state, payload.size(),
      [&] {
        auto frame = client.createWriteFrame(FrameOpCode::binaryFrame, payload, false);
        benchmark::DoNotOptimize(frame.data());
      },
      [&] {
        Bytes copy(payload.begin(), payload.end());
        benchmark::DoNotOptimize(copy.data());
      });
}
BENCHMARK(BM_MaskedFrameVsCopy)->Arg(16)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

// The single-pass encoder into a buffer the caller owns (as a connection's write buffer), against
// memcpy of the payload into such a buffer.
void BM_EncodeFrameVsMemcpy(benchmark::State& state) {
  const auto payload = payloadOf(static_cast<std::size_t>(state.range(0)));
  WSFramer client(false);
  auto ours = std::make_unique_for_overwrite<std::uint8_t[]>(client.frameSize(payload.size()));
  auto peer = std::make_unique_for_overwrite<std::uint8_t[]>(payload.size());
  compare(
      state, payload.size(),
      [&] {
        benchmark::DoNotOptimize(client.encodeFrame(FrameOpCode::binaryFrame, payload, false, ours.get()));
        benchmark::ClobberMemory();
      },
      [&] {
        std::memcpy(peer.get(), payload.data(), payload.size());
        benchmark::DoNotOptimize(peer.get());
        benchmark::ClobberMemory();
      });
}
BENCHMARK(BM_EncodeFrameVsMemcpy)->Arg(16)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

// What the client engine does with a payload it was given: the header written apart and the
// payload masked where it lies (the transport sends the two together), against memcpy of the
// payload into a buffer of the caller's.
void BM_EncodeInPlaceVsMemcpy(benchmark::State& state) {
  auto payload = payloadOf(static_cast<std::size_t>(state.range(0)));
  WSFramer client(false);
  auto peer = std::make_unique_for_overwrite<std::uint8_t[]>(payload.size());
  compare(
      state, payload.size(),
      [&] {
        benchmark::DoNotOptimize(client.encodeInPlace(FrameOpCode::binaryFrame, payload, false));
        benchmark::ClobberMemory();
      },
      [&] {
        std::memcpy(peer.get(), payload.data(), payload.size());
        benchmark::DoNotOptimize(peer.get());
        benchmark::ClobberMemory();
      });
}
BENCHMARK(BM_EncodeInPlaceVsMemcpy)->Arg(16)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

std::string repeatTo(const std::string& unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  // Cut back to a whole character.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

// Mixed text: ASCII markup and digits between Persian, Greek, CJK and emoji.
const std::string kMixedUnit =
    R"({"merchant":"فروشگاه نمونه","note":"Καλημέρα κόσμε","city":"東京","mood":"😀👍","amount":125000},)";

void utf8VsScalar(benchmark::State& state, const std::string& text) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!platform::isValidUTF8(bytes) || !platform::isValidUTF8Scalar(bytes)) state.SkipWithError("invalid text");
  compare(
      state, text.size(), [&] { benchmark::DoNotOptimize(platform::isValidUTF8(bytes)); },
      [&] { benchmark::DoNotOptimize(platform::isValidUTF8Scalar(bytes)); });
}

void BM_UTF8_Mixed(benchmark::State& state) { utf8VsScalar(state, repeatTo(kMixedUnit, 1 << 20)); }
BENCHMARK(BM_UTF8_Mixed);

void BM_UTF8_Persian(benchmark::State& state) {
  utf8VsScalar(state, repeatTo("پرداخت شما با موفقیت انجام شد و رسید برای شما ارسال می‌شود. ", 1 << 20));
}
BENCHMARK(BM_UTF8_Persian);

void BM_UTF8_ASCII(benchmark::State& state) {
  utf8VsScalar(state, repeatTo("The quick brown fox jumps over the lazy dog. ", 1 << 20));
}
BENCHMARK(BM_UTF8_ASCII);

// The same text fed to the streaming validator in 4 KiB reads, as the framer does.
void BM_UTF8_MixedStreamed(benchmark::State& state) {
  const auto text = repeatTo(kMixedUnit, 1 << 20);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  compare(
      state, text.size(),
      [&] {
        platform::UTF8StreamValidator v;
        for (std::size_t at = 0; at < bytes.size(); at += 4096) v.feed(bytes.subspan(at, std::min<std::size_t>(4096, bytes.size() - at)));
        benchmark::DoNotOptimize(v.complete());
      },
      [&] { benchmark::DoNotOptimize(platform::isValidUTF8Scalar(bytes)); });
}
BENCHMARK(BM_UTF8_MixedStreamed);

Bytes jsonLike(std::size_t size) {
  std::string out;
  for (int i = 0; out.size() < size; ++i) {
    out += R"({"id":)" + std::to_string(i) + R"(,"amount":)" + std::to_string(10000 + i * 37) +
           R"(,"status":"verified","description":"پرداخت سفارش )" + std::to_string(i) + "\"},";
  }
  out.resize(size);
  return Bytes(out.begin(), out.end());
}

// Deflated as a peer sends it: sync flush, tail stripped, a fresh stream per message.
Bytes peerDeflated(const Bytes& message) {
  auto compressor = Compressor::make(15);
  return compressor->compress(message);
}

// zlib inflating the same payload (tail appended) into a buffer allocated once.
struct RawInflater {
  RawInflater(const Bytes& deflated, std::size_t outputSize) : input(deflated), output(outputSize + 64) {
    input.insert(input.end(), {0x00, 0x00, 0xFF, 0xFF});
    inflateInit2(&stream, -15);
  }
  ~RawInflater() { inflateEnd(&stream); }
  std::size_t run() {
    inflateReset(&stream);
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    inflate(&stream, Z_SYNC_FLUSH);
    return output.size() - stream.avail_out;
  }
  Bytes input, output;
  z_stream stream{};
};

// Bytes that deflate cannot shrink: zlib sends them as stored blocks, and inflating them should
// cost about a copy.
Bytes incompressible(std::size_t size) {
  Bytes out(size);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// One compressed message inflated into the message buffer being assembled (kept from message to
// message, as a connection's would be), against zlib into a buffer of the right size.
void inflateVsZlib(benchmark::State& state, const Bytes& message) {
  const auto deflated = peerDeflated(message);
  WSCompression receiver;
  receiver.load({{"Sec-WebSocket-Extensions", "permessage-deflate; server_no_context_takeover"}});
  RawInflater raw(deflated, message.size());
  Bytes assembled;
  if (!receiver.decompressInto(deflated, true, assembled, kDefaultMaxMessageSize) || assembled != message ||
      raw.run() != message.size()) {
    state.SkipWithError("inflation differs");
  }
  compare(
      state, message.size(),
      [&] {
        assembled.clear();
        receiver.decompressInto(deflated, true, assembled, kDefaultMaxMessageSize);
        benchmark::DoNotOptimize(assembled.data());
      },
      [&] { benchmark::DoNotOptimize(raw.run()); });
}

void BM_InflateVsZlib(benchmark::State& state) {
  inflateVsZlib(state, jsonLike(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_InflateVsZlib)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20);

void BM_InflateStoredVsZlib(benchmark::State& state) {
  inflateVsZlib(state, incompressible(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_InflateStoredVsZlib)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20);

class Sink : public FrameCollectorDelegate {
public:
  void didForm(FrameCollector::Event event) override {
    if (auto* b = std::get_if<FrameCollector::Binary>(&event)) received += b->data.size();
  }
  std::optional<Bytes> decompress(std::span<const std::uint8_t> data, bool isFinal) override {
    return compression.decompress(data, isFinal);
  }
  bool decompressInto(std::span<const std::uint8_t> data, bool isFinal, Bytes& message, std::uint64_t maxSize) override {
    return compression.decompressInto(data, isFinal, message, maxSize);
  }
  WSCompression compression;
  std::size_t received = 0;
};

// The whole receive side of a compressed binary message: the collector inflating it into a
// new message that is handed on, against zlib into a new buffer of the message's size.
void compressedMessageVsZlib(benchmark::State& state, const Bytes& message) {
  const auto deflated = peerDeflated(message);
  auto sink = std::make_shared<Sink>();
  sink->compression.load({{"Sec-WebSocket-Extensions", "permessage-deflate; server_no_context_takeover"}});
  FrameCollector collector;
  collector.registerDelegate(sink);
  Frame frame;
  frame.isFin = true;
  frame.opcode = FrameOpCode::binaryFrame;
  frame.needsDecompression = true;
  RawInflater raw(deflated, message.size());
  compare(
      state, message.size(),
      [&] {
        frame.payload = deflated;
        collector.add(frame);
      },
      [&] {
        raw.output = Bytes();
        raw.output.reserve(message.size() + 64);
        raw.output.resize(message.size() + 64);
        benchmark::DoNotOptimize(raw.run());
      });
  if (sink->received != message.size() * static_cast<std::size_t>(state.iterations())) state.SkipWithError("lost");
}

void BM_CompressedMessageVsZlib(benchmark::State& state) {
  compressedMessageVsZlib(state, jsonLike(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_CompressedMessageVsZlib)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20);

void BM_CompressedStoredMessageVsZlib(benchmark::State& state) {
  compressedMessageVsZlib(state, incompressible(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_CompressedStoredMessageVsZlib)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20);

void BM_CompressionRoundTrip(benchmark::State& state) {
  const auto message = jsonLike(static_cast<std::size_t>(state.range(0)));
  WSCompression client, server;
  client.load({{"Sec-WebSocket-Extensions", "permessage-deflate"}});
  server.acceptOffer({{"Sec-WebSocket-Extensions", "permessage-deflate"}});
  for (auto _ : state) {
    auto deflated = client.compress(message);
    auto inflated = server.decompress(*deflated, true);
    benchmark::DoNotOptimize(inflated->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_CompressionRoundTrip)->Arg(1024)->Arg(64 * 1024);

}  // namespace
