#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velmora {

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF). Runs of ASCII
// are skipped a word at a time, so mostly-ASCII text costs little more than a scan.
bool isValidUTF8(std::span<const std::uint8_t> bytes);

inline bool isValidUTF8(std::string_view text) {
  return isValidUTF8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace velmora
