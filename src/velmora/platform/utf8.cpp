#include <velmora/platform/utf8.hpp>

namespace velmora::platform {

std::string decodeUtf8Lossy(std::span<const std::uint8_t> in) {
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
