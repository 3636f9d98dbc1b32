#include <velmora/platform/utf8.hpp>

#include <cstring>

namespace velmora::platform {

bool isValidUTF8(std::span<const std::uint8_t> bytes) {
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
