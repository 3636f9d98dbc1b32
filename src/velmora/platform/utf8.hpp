#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::platform {

// Strict UTF-8 validation (no overlong forms, surrogates or values above U+10FFFF), fast on
// ASCII and on runs of two-byte characters such as Persian text. Used on every received
// WebSocket text message, so it stays free of ICU.
bool isValidUTF8(std::span<const std::uint8_t> bytes);
inline bool isValidUTF8(std::string_view text) {
  return isValidUTF8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The bytes as UTF-8 text, with every ill-formed sequence replaced by U+FFFD (one replacement per
// maximal ill-formed subpart, as Unicode recommends). Well-formed input comes back unchanged.
std::string decodeUtf8Lossy(std::span<const std::uint8_t> bytes);
inline std::string decodeUtf8Lossy(std::string_view bytes) {
  return decodeUtf8Lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace velmora::platform
