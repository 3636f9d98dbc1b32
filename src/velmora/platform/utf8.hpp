#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::platform {

// Strict UTF-8 validation (no overlong forms, surrogates or values above U+10FFFF). Used on every
// received WebSocket text message, so it stays free of ICU and runs 32 bytes per step with AVX2
// where the processor has it, with a word-at-a-time ASCII fast path otherwise.
bool isValidUTF8(std::span<const std::uint8_t> bytes);
inline bool isValidUTF8(std::string_view text) {
  return isValidUTF8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The portable validator behind isValidUTF8, kept callable so that tests and benchmarks can hold
// the vector code against it.
bool isValidUTF8Scalar(std::span<const std::uint8_t> bytes);

// UTF-8 text that arrives in pieces, such as the fragments of one WebSocket text message: a code
// point may be cut anywhere between pieces, and the text is refused as soon as what has arrived
// can no longer be the start of valid UTF-8 (fail fast), not only once it is complete.
class UTF8StreamValidator {
public:
  // Checks the next piece. False once the bytes seen so far cannot begin valid UTF-8; it then
  // stays false until reset().
  bool feed(std::span<const std::uint8_t> bytes);
  // True when everything fed is valid and ends on a whole code point: a text may end here.
  bool complete() const { return !failed_ && pendingLength_ == 0; }
  bool failed() const { return failed_; }
  void reset() {
    pendingLength_ = 0;
    failed_ = false;
  }

private:
  bool fail() {
    failed_ = true;
    return false;
  }
  // The start of a code point cut at the end of the last piece.
  std::uint8_t pending_[4] = {};
  std::uint8_t pendingLength_ = 0;
  bool failed_ = false;
};

// The bytes as UTF-8 text, with every ill-formed sequence replaced by U+FFFD (one replacement per
// maximal ill-formed subpart, as Unicode recommends). Well-formed input comes back unchanged.
std::string decodeUtf8Lossy(std::span<const std::uint8_t> bytes);
inline std::string decodeUtf8Lossy(std::string_view bytes) {
  return decodeUtf8Lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace velmora::platform
