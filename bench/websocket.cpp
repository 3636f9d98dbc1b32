// Throughput of the WebSocket codec pieces, each beside a baseline measured in the same run:
// frame parsing, client frame building (against a plain copy of the same bytes), UTF-8
// validation, and permessage-deflate round trips (against direct zlib calls).
#include <velmora/platform/utf8.hpp>
#include <velmora/websocket/ws_compression.hpp>
#include <velmora/websocket/ws_framer.hpp>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace velmora;
using Bytes = std::vector<std::uint8_t>;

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

void BM_BuildClientFrame(benchmark::State& state) {
  const auto payload = payloadOf(static_cast<std::size_t>(state.range(0)));
  WSFramer client(false);
  for (auto _ : state) {
    auto frame = client.createWriteFrame(FrameOpCode::binaryFrame, payload, false);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_BuildClientFrame)->Arg(16)->Arg(1024)->Arg(1 << 20);

// Baseline: a new buffer holding a plain copy of the same payload.
void BM_CopyPayload(benchmark::State& state) {
  const auto payload = payloadOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes copy(payload.size());
    std::memcpy(copy.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_CopyPayload)->Arg(16)->Arg(1024)->Arg(1 << 20);

std::string repeatTo(const std::string& unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  return out;
}

void BM_UTF8_ASCII(benchmark::State& state) {
  const auto text = repeatTo("The quick brown fox jumps over the lazy dog. ", 1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(platform::isValidUTF8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UTF8_ASCII);

void BM_UTF8_Persian(benchmark::State& state) {
  const auto text = repeatTo("پرداخت شما با موفقیت انجام شد و رسید برای شما ارسال می‌شود. ", 1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(platform::isValidUTF8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UTF8_Persian);

Bytes jsonLike(std::size_t size) {
  std::string out;
  for (int i = 0; out.size() < size; ++i) {
    out += R"({"id":)" + std::to_string(i) + R"(,"amount":)" + std::to_string(10000 + i * 37) +
           R"(,"status":"verified","description":"پرداخت سفارش )" + std::to_string(i) + "\"},";
  }
  out.resize(size);
  return Bytes(out.begin(), out.end());
}

void BM_CompressionRoundTrip(benchmark::State& state) {
  const auto message = jsonLike(static_cast<std::size_t>(state.range(0)));
  WSCompression client, server;
  client.load({{"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits=15"}});
  server.load({{"Sec-WebSocket-Extensions", "permessage-deflate; server_max_window_bits=15"}});
  for (auto _ : state) {
    auto deflated = client.compress(message);
    auto inflated = server.decompress(*deflated, true);
    benchmark::DoNotOptimize(inflated->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_CompressionRoundTrip)->Arg(1024)->Arg(64 * 1024);

// Baseline: the same deflate (sync flush) and inflate calls made directly into preallocated
// buffers, with no tail handling and no copies.
void BM_ZlibRoundTrip(benchmark::State& state) {
  const auto message = jsonLike(static_cast<std::size_t>(state.range(0)));
  z_stream def{}, inf{};
  deflateInit2(&def, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  inflateInit2(&inf, -15);
  Bytes deflated(message.size() * 2 + 64), inflated(message.size() + 64);
  for (auto _ : state) {
    def.next_in = const_cast<Bytef*>(message.data());
    def.avail_in = static_cast<uInt>(message.size());
    def.next_out = deflated.data();
    def.avail_out = static_cast<uInt>(deflated.size());
    deflate(&def, Z_SYNC_FLUSH);
    inf.next_in = deflated.data();
    inf.avail_in = static_cast<uInt>(deflated.size() - def.avail_out);
    inf.next_out = inflated.data();
    inf.avail_out = static_cast<uInt>(inflated.size());
    inflate(&inf, Z_SYNC_FLUSH);
    benchmark::DoNotOptimize(inflated.data());
  }
  deflateEnd(&def);
  inflateEnd(&inf);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_ZlibRoundTrip)->Arg(1024)->Arg(64 * 1024);

}  // namespace
