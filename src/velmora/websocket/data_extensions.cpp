#include <velmora/websocket/data_extensions.hpp>

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace velmora {

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELMORA_MASK_AVX2 1
constexpr std::size_t kStreamingThreshold = 4u << 20;

// Masks the whole range: bytes up to a 32-byte boundary of the output one at a time, then 128
// bytes per step with aligned stores (stores that straddle cache lines are what slows a copy
// down), then the rest one at a time.
__attribute__((target("avx2"))) void maskAVX2(const std::uint8_t* in, std::uint8_t* out, std::size_t length,
                                              const std::uint8_t key[4]) {
  std::size_t i = 0;
  const auto misalignment = reinterpret_cast<std::uintptr_t>(out) & 31;
  const std::size_t head = misalignment == 0 ? 0 : std::min<std::size_t>(32 - misalignment, length);
  for (; i < head; ++i) out[i] = in[i] ^ key[i & 3];
  std::uint8_t rotated[4];
  for (std::size_t k = 0; k < 4; ++k) rotated[k] = key[(head + k) & 3];
  std::uint32_t word;
  std::memcpy(&word, rotated, 4);
  const __m256i pattern = _mm256_set1_epi32(static_cast<int>(word));
  if (length >= kStreamingThreshold) {
    // Far beyond the caches: streaming stores skip reading each destination line first.
    for (; i + 64 <= length; i += 64) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32));
      _mm256_stream_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(a, pattern));
      _mm256_stream_si256(reinterpret_cast<__m256i*>(out + i + 32), _mm256_xor_si256(b, pattern));
    }
    _mm_sfence();
  }
  for (; i + 128 <= length; i += 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 64));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 96));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(a, pattern));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + i + 32), _mm256_xor_si256(b, pattern));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + i + 64), _mm256_xor_si256(c, pattern));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + i + 96), _mm256_xor_si256(d, pattern));
  }
  for (; i + 32 <= length; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(a, pattern));
  }
  for (; i < length; ++i) out[i] = in[i] ^ key[i & 3];
}

// The same with 64-byte vectors: one store per cache line.
__attribute__((target("avx512f,avx512bw"))) void maskAVX512(const std::uint8_t* in, std::uint8_t* out,
                                                            std::size_t length, const std::uint8_t key[4]) {
  std::size_t i = 0;
  const auto misalignment = reinterpret_cast<std::uintptr_t>(out) & 63;
  const std::size_t head = misalignment == 0 ? 0 : std::min<std::size_t>(64 - misalignment, length);
  for (; i < head; ++i) out[i] = in[i] ^ key[i & 3];
  std::uint8_t rotated[4];
  for (std::size_t k = 0; k < 4; ++k) rotated[k] = key[(head + k) & 3];
  std::uint32_t word;
  std::memcpy(&word, rotated, 4);
  const __m512i pattern = _mm512_set1_epi32(static_cast<int>(word));
  if (length >= kStreamingThreshold) {
    // Far beyond the caches: streaming stores skip reading each destination line first.
    for (; i + 256 <= length; i += 256) {
      _mm512_stream_si512(reinterpret_cast<__m512i*>(out + i), _mm512_xor_si512(_mm512_loadu_si512(in + i), pattern));
      _mm512_stream_si512(reinterpret_cast<__m512i*>(out + i + 64),
                          _mm512_xor_si512(_mm512_loadu_si512(in + i + 64), pattern));
      _mm512_stream_si512(reinterpret_cast<__m512i*>(out + i + 128),
                          _mm512_xor_si512(_mm512_loadu_si512(in + i + 128), pattern));
      _mm512_stream_si512(reinterpret_cast<__m512i*>(out + i + 192),
                          _mm512_xor_si512(_mm512_loadu_si512(in + i + 192), pattern));
    }
    _mm_sfence();
  }
  for (; i + 256 <= length; i += 256) {
    const __m512i a = _mm512_loadu_si512(in + i);
    const __m512i b = _mm512_loadu_si512(in + i + 64);
    const __m512i c = _mm512_loadu_si512(in + i + 128);
    const __m512i d = _mm512_loadu_si512(in + i + 192);
    _mm512_store_si512(out + i, _mm512_xor_si512(a, pattern));
    _mm512_store_si512(out + i + 64, _mm512_xor_si512(b, pattern));
    _mm512_store_si512(out + i + 128, _mm512_xor_si512(c, pattern));
    _mm512_store_si512(out + i + 192, _mm512_xor_si512(d, pattern));
  }
  for (; i + 64 <= length; i += 64) {
    _mm512_store_si512(out + i, _mm512_xor_si512(_mm512_loadu_si512(in + i), pattern));
  }
  for (; i < length; ++i) out[i] = in[i] ^ key[i & 3];
}

// Short ranges: unaligned 32-byte steps over whole multiples of 32; returns how many bytes it
// did (a multiple of 4, so the key stays in phase for the rest).
__attribute__((target("avx2"))) std::size_t maskAVX2Short(const std::uint8_t* in, std::uint8_t* out,
                                                          std::size_t length, const std::uint8_t key[4]) {
  std::uint32_t word;
  std::memcpy(&word, key, 4);
  const __m256i pattern = _mm256_set1_epi32(static_cast<int>(word));
  std::size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(a, pattern));
  }
  return i;
}

bool haveAVX512() {
  static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return available;
}

bool haveAVX2() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
#endif

}  // namespace

void applyMask(const std::uint8_t* in, std::uint8_t* out, std::size_t length, const std::uint8_t key[4]) {
#ifdef VELMORA_MASK_AVX2
  // Aligning the stores pays off once the range is well past the first-level cache's easy reach.
  if (length >= 4096 && haveAVX512()) return maskAVX512(in, out, length, key);
  if (length >= 4096 && haveAVX2()) return maskAVX2(in, out, length, key);
  if (length >= 64 && haveAVX2()) {
    const std::size_t done = maskAVX2Short(in, out, length, key);
    in += done;
    out += done;
    length -= done;
  }
#endif
  std::uint8_t pattern[8];
  for (int i = 0; i < 8; ++i) pattern[i] = key[i & 3];
  std::uint64_t word;
  std::memcpy(&word, pattern, 8);
  std::size_t i = 0;
  // memcpy keeps the word access free of alignment and aliasing assumptions; compilers turn
  // this loop into plain (often vector) loads and stores.
  for (; i + 32 <= length; i += 32) {
    std::uint64_t a, b, c, d;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, in + i + 8, 8);
    std::memcpy(&c, in + i + 16, 8);
    std::memcpy(&d, in + i + 24, 8);
    a ^= word;
    b ^= word;
    c ^= word;
    d ^= word;
    std::memcpy(out + i, &a, 8);
    std::memcpy(out + i + 8, &b, 8);
    std::memcpy(out + i + 16, &c, 8);
    std::memcpy(out + i + 24, &d, 8);
  }
  for (; i + 8 <= length; i += 8) {
    std::uint64_t a;
    std::memcpy(&a, in + i, 8);
    a ^= word;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < length; ++i) out[i] = in[i] ^ key[i & 3];
}

void appendMasked(std::vector<std::uint8_t>& out, const std::uint8_t* in, std::size_t length,
                  const std::uint8_t* key) {
  if (length == 0) return;
  const std::size_t need = out.size() + length;
  if (need > out.capacity()) out.reserve(std::max(need, out.capacity() + out.capacity() / 2));
  if (!key) {
    out.insert(out.end(), in, in + length);
    return;
  }
  // Filled by copying rather than sized first (sizing zeroes the range, a pass as costly as the
  // masking), and each piece masked right after it is copied, while it is still in the first-level
  // cache. A piece a multiple of 4 long keeps the key in phase.
  constexpr std::size_t kPiece = 16 * 1024;
  for (std::size_t at = 0; at < length; at += kPiece) {
    const std::size_t n = std::min(kPiece, length - at);
    const std::size_t from = out.size();
    out.insert(out.end(), in + at, in + at + n);
    applyMask(out.data() + from, out.data() + from, n, key);
  }
}

std::vector<std::uint8_t> unmaskData(std::span<const std::uint8_t> buffer, std::size_t keyOffset,
                                     std::size_t dataOffset, std::size_t length) {
  std::vector<std::uint8_t> out;
  appendMasked(out, buffer.data() + dataOffset, length, buffer.data() + keyOffset);
  return out;
}

}  // namespace velmora
