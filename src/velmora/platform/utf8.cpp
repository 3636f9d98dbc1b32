#include <velmora/platform/utf8.hpp>

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELMORA_UTF8_AVX2 1
#endif

namespace velmora::platform {

bool isValidUTF8Scalar(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (p < end) {
    // ASCII fast path: 16 bytes per step while nothing has its high bit set.
    while (end - p >= 16) {
      std::uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      if (((a | b) & kHighBits) != 0) break;
      p += 16;
    }
    if (p == end) break;
    const std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    if (c < 0xC2) return false;  // continuation byte or overlong two-byte lead
    if (c < 0xE0) {
      if (end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
      // Arabic-script, Cyrillic, Greek and similar text is runs of two-byte sequences.
      while (end - p >= 2 && p[0] >= 0xC2 && p[0] < 0xE0 && (p[1] & 0xC0) == 0x80) p += 2;
      continue;
    }
    if (c < 0xF0) {
      if (end - p < 3) return false;
      const std::uint8_t c1 = p[1];
      // E0 needs A0..BF (no overlong), ED needs 80..9F (no surrogates).
      const std::uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;
      const std::uint8_t hi = c == 0xED ? 0x9F : 0xBF;
      if (c1 < lo || c1 > hi || (p[2] & 0xC0) != 0x80) return false;
      p += 3;
      continue;
    }
    if (c > 0xF4 || end - p < 4) return false;
    const std::uint8_t c1 = p[1];
    const std::uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return false;
    p += 4;
  }
  return true;
}

namespace {

#ifdef VELMORA_UTF8_AVX2
// The classification-table method: every byte is judged together with the three before it by
// three 16-entry table lookups (high nibble of the previous byte, its low nibble, high nibble of
// this byte) whose AND leaves one bit per kind of error; lengths of three- and four-byte forms are
// checked by where lead bytes two and three places back require continuations.
constexpr std::uint8_t kTooShort = 1 << 0;     // lead (or ASCII) followed by a lead or ASCII where a continuation belongs
constexpr std::uint8_t kTooLong = 1 << 1;      // ASCII followed by a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;    // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;     // F4 90..BF, F5.. 90..BF
constexpr std::uint8_t kSurrogate = 1 << 4;    // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;    // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6; // F5.. 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;    // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;     // continuation after a continuation (legal only where a length says so)
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

#define VELMORA_TABLE(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)

template <int N>
__attribute__((target("avx2"))) inline __m256i previousBytes(__m256i input, __m256i prior) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prior, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline __m256i highNibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

__attribute__((target("avx2"))) inline __m256i blockErrors(__m256i input, __m256i prior) {
  const __m256i byte1High = VELMORA_TABLE(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
      kTwoConts, kTwoConts, kTwoConts, kTwoConts,
      static_cast<char>(kTooShort | kOverlong2), kTooShort,
      static_cast<char>(kTooShort | kOverlong3 | kSurrogate),
      static_cast<char>(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
  const __m256i byte1Low = VELMORA_TABLE(
      static_cast<char>(kCarry | kOverlong3 | kOverlong2 | kOverlong4), static_cast<char>(kCarry | kOverlong2),
      static_cast<char>(kCarry), static_cast<char>(kCarry), static_cast<char>(kCarry | kTooLarge),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000 | kSurrogate),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000));
  const __m256i byte2High = VELMORA_TABLE(
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
      kTooShort, kTooShort, kTooShort, kTooShort);

  const __m256i prev1 = previousBytes<1>(input, prior);
  const __m256i special = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(byte1High, highNibbles(prev1)),
                       _mm256_shuffle_epi8(byte1Low, _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
      _mm256_shuffle_epi8(byte2High, highNibbles(input)));
  // Where the byte two back is E0.. or three back is F0.., this byte must be a continuation:
  // those places, and only those, must carry exactly the two-continuations bit.
  const __m256i third = _mm256_subs_epu8(previousBytes<2>(input, prior), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(previousBytes<3>(input, prior), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must, special);
}

// Non-zero where the block ends inside a sequence that the next block must finish.
__attribute__((target("avx2"))) inline __m256i endsIncomplete(__m256i input) {
  const __m256i limits = _mm256_setr_epi8(
      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
      -1, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  return _mm256_subs_epu8(input, limits);
}

#undef VELMORA_TABLE

__attribute__((target("avx2"))) bool validateAVX2(const std::uint8_t* data, std::size_t length) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i prior = zero, error = zero, incomplete = zero;
  std::size_t i = 0;
  for (; i + 64 <= length; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
      // ASCII: only a sequence left open by the block before can be wrong.
      error = _mm256_or_si256(error, incomplete);
      incomplete = zero;
      prior = b;
      continue;
    }
    error = _mm256_or_si256(error, blockErrors(a, prior));
    error = _mm256_or_si256(error, blockErrors(b, a));
    incomplete = endsIncomplete(b);
    prior = b;
  }
  for (; i + 32 <= length; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    error = _mm256_or_si256(error, blockErrors(a, prior));
    incomplete = endsIncomplete(a);
    prior = a;
  }
  if (i < length) {
    // The rest, padded with zero bytes: ASCII, which also exposes a sequence cut at the end.
    alignas(32) std::uint8_t tail[32] = {};
    std::memcpy(tail, data + i, length - i);
    const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
    error = _mm256_or_si256(error, blockErrors(a, prior));
  } else {
    error = _mm256_or_si256(error, incomplete);
  }
  return _mm256_testz_si256(error, error) != 0;
}

bool haveAVX2() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
#endif

// Length of the sequence a lead byte starts (1 for bytes that cannot lead one: the full check
// refuses those), and whether `n` bytes from `p` can still begin a valid sequence.
std::size_t sequenceLength(std::uint8_t lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 1;
}

bool isValidSequencePrefix(const std::uint8_t* p, std::size_t n) {
  const std::uint8_t lead = p[0];
  if (lead < 0xC2 || lead > 0xF4) return false;
  for (std::size_t k = 1; k < n; ++k) {
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (k == 1) {
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (p[k] < lo || p[k] > hi) return false;
  }
  return true;
}

}  // namespace

bool isValidUTF8(std::span<const std::uint8_t> bytes) {
#ifdef VELMORA_UTF8_AVX2
  if (bytes.size() >= 32 && haveAVX2()) return validateAVX2(bytes.data(), bytes.size());
#endif
  return isValidUTF8Scalar(bytes);
}

bool UTF8StreamValidator::feed(std::span<const std::uint8_t> bytes) {
  if (failed_) return false;
  std::size_t i = 0;
  if (pendingLength_ > 0) {
    const std::size_t need = sequenceLength(pending_[0]);
    while (pendingLength_ < need && i < bytes.size()) pending_[pendingLength_++] = bytes[i++];
    if (!isValidSequencePrefix(pending_, pendingLength_)) return fail();
    if (pendingLength_ < need) return true;
    pendingLength_ = 0;
  }
  const auto rest = bytes.subspan(i);
  // A sequence cut at the end starts within the last three bytes; everything before it is whole.
  std::size_t whole = rest.size();
  for (std::size_t back = 1; back <= 3 && back <= rest.size(); ++back) {
    const std::uint8_t b = rest[rest.size() - back];
    if ((b & 0xC0) == 0x80) continue;
    if (b >= 0xC0 && sequenceLength(b) > back) whole = rest.size() - back;
    break;
  }
  if (!isValidUTF8(rest.first(whole))) return fail();
  const std::size_t cut = rest.size() - whole;
  if (cut > 0) {
    std::memcpy(pending_, rest.data() + whole, cut);
    pendingLength_ = static_cast<std::uint8_t>(cut);
    if (!isValidSequencePrefix(pending_, pendingLength_)) return fail();
  }
  return true;
}

std::string decodeUtf8Lossy(std::span<const std::uint8_t> in) {
  // Well-formed text, the usual case, is copied as it is.
  if (isValidUTF8(in)) return std::string(reinterpret_cast<const char*>(in.data()), in.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t b = in[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Expected length and the allowed range of the second byte (which rules out overlong forms,
    // surrogates and values above U+10FFFF).
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) need = 2;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    std::size_t good = 0;  // continuation bytes that fit
    if (need > 0) {
      for (std::size_t k = 1; k <= need && i + k < in.size(); ++k) {
        const std::uint8_t c = in[i + k];
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
        ++good;
      }
    }
    if (need > 0 && good == need) {
      out.append(reinterpret_cast<const char*>(&in[i]), need + 1);
      i += need + 1;
    } else {
      out.append(kReplacement);
      i += 1 + good;
    }
  }
  return out;
}

}  // namespace velmora::platform
