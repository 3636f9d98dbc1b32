#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Symmetric cipher, digests, Base64 and the secure random source, on OpenSSL.
namespace velmora::platform::crypto {

// Views the bytes of a text without copying.
inline std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class Operation : std::uint32_t { encrypt = 0, decrypt = 1 };

// Outcome codes of the cipher; they are what a failed cipher call writes to the console.
enum class CipherStatus : std::int32_t {
  success = 0,
  paramError = -1,     // key or IV of an unusable size, or an unknown operation
  decodeError = -2,    // the ciphertext is not whole blocks or its padding is wrong
  internalError = -3,  // the cipher library itself failed
};

struct CipherResult {
  CipherStatus status = CipherStatus::internalError;
  std::vector<std::uint8_t> bytes;  // empty unless status is success
};

// AES in CBC mode with PKCS#7 padding. A 16-byte key selects AES-128, a 32-byte key AES-256;
// the IV must be 16 bytes. Every intermediate buffer that held plaintext is wiped.
CipherResult aesCbc(Operation operation, std::span<const std::uint8_t> key,
                    std::span<const std::uint8_t> iv, std::span<const std::uint8_t> input);

using MD5Digest = std::array<std::uint8_t, 16>;
using SHA1Digest = std::array<std::uint8_t, 20>;
using SHA256Digest = std::array<std::uint8_t, 32>;

MD5Digest md5(std::span<const std::uint8_t> data);
SHA1Digest sha1(std::span<const std::uint8_t> data);
SHA256Digest sha256(std::span<const std::uint8_t> data);

// Two lowercase hexadecimal digits per byte, no separator.
std::string hexLower(std::span<const std::uint8_t> data);

// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string base64Encode(std::span<const std::uint8_t> data);
// Strict decoding: the text must be whole, correctly padded quads of the standard alphabet.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);
// Skips every character outside the alphabet (padding included) and decodes what is left;
// a final lone character, which cannot carry a whole byte, is dropped.
std::vector<std::uint8_t> base64DecodeLenient(std::string_view text);

// Fills `out` from the operating system's cryptographically secure generator.
// Throws std::runtime_error if the generator cannot deliver, which never happens on a sane system.
void randomBytes(std::span<std::uint8_t> out);

// A value drawn uniformly from [0, bound) without modulo bias. `bound` must be positive.
std::uint32_t randomBelow(std::uint32_t bound);

// Overwrites memory so that the compiler cannot drop the write. wipe() overwrites every byte a
// string owns (its whole capacity, so that text left behind by a shorter value or a move is gone
// too) and leaves it empty.
void cleanse(void* data, std::size_t size);
inline void cleanse(std::string& text) { cleanse(text.data(), text.size()); }
inline void cleanse(std::vector<std::uint8_t>& data) { cleanse(data.data(), data.size()); }
void wipe(std::string& text);
inline void cleanse(std::optional<std::string>& text) {
  if (text) wipe(*text);
}


// Wipes a buffer when it goes out of scope.
template <typename Buffer>
class CleanseOnExit {
public:
  explicit CleanseOnExit(Buffer& buffer) : buffer_(buffer) {}
  ~CleanseOnExit() { cleanse(buffer_); }
  CleanseOnExit(const CleanseOnExit&) = delete;
  CleanseOnExit& operator=(const CleanseOnExit&) = delete;

private:
  Buffer& buffer_;
};

// A secret text (a key, a card field) that is wiped whenever it is replaced or destroyed. Not
// copyable, so that no unwiped copy of it can be made by accident.
class SecretString {
public:
  SecretString() = default;
  explicit SecretString(std::string text) : text_(std::move(text)) { wipe(text); }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { wipe(text_); }

  // Wipes the text held so far, then takes the new one (the argument's own buffer is wiped too).
  SecretString& operator=(std::string text) {
    wipe(text_);
    text_ = std::move(text);
    wipe(text);
    return *this;
  }

  const std::string& value() const { return text_; }
  bool empty() const { return text_.empty(); }

private:
  std::string text_;
};

}  // namespace velmora::platform::crypto
