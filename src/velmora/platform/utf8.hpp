#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::platform {

// The bytes as UTF-8 text, with every ill-formed sequence replaced by U+FFFD (one replacement per
// maximal ill-formed subpart, as Unicode recommends). Well-formed input comes back unchanged.
std::string decodeUtf8Lossy(std::span<const std::uint8_t> bytes);
inline std::string decodeUtf8Lossy(std::string_view bytes) {
  return decodeUtf8Lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace velmora::platform
