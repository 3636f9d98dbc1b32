#include <velmora/websocket/utf8.hpp>

#include <cstring>

namespace velmora {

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

}  // namespace velmora
