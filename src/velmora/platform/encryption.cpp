/*
 * Wraps the AESS cipher and the crypto helpers in string-in, string-out calls: encryption and its
 * inverse for the colon-joined Base64 transport form, an MD5 hex digest, and random alphanumeric
 * strings drawn by rejection sampling from the secure random source.
 */
#include <velmora/platform/encryption.hpp>

#include <velmora/platform/aess.hpp>
#include <velmora/platform/crypto.hpp>

#include <array>
#include <stdexcept>

namespace velmora {
namespace crypto = platform::crypto;

std::optional<std::string> aesEncrypt(std::string_view plaintext, std::string_view key) {
  const std::optional<AESS> aes = AESS::create(key);
  if (!aes) return std::nullopt;
  return aes->encrypt(plaintext);
}

std::optional<std::string> aesDecrypt(std::string_view transportForm, std::string_view key) {
  // The first colon splits the form into ciphertext and IV, since standard Base64 never contains
  // one; a form without a colon is refused before anything is decoded.
  const auto colon = transportForm.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ciphertext = crypto::base64Decode(transportForm.substr(0, colon));
  const auto iv = crypto::base64Decode(transportForm.substr(colon + 1));
  if (!ciphertext || !iv) return std::nullopt;
  const std::string ivText(iv->begin(), iv->end());
  const std::optional<AESS> aes = AESS::create(key, ivText);
  if (!aes) return std::nullopt;
  return aes->decrypt(ciphertext);
}

std::string md5(std::string_view text) {
  const crypto::MD5Digest digest = crypto::md5(crypto::bytes(text));
  return crypto::hexLower(digest);
}

std::string generateRandomString(std::int64_t length) {
  static constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // 248 = 4 * 62: bytes from 248 up are thrown away so that every letter is equally likely.
  static constexpr std::uint8_t acceptBelow = 248;
  if (length < 0) {
    throw std::invalid_argument("generateRandomString: length must not be negative");
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(length));
  std::array<std::uint8_t, 64> pool{};
  // Each round draws 64 bytes and keeps those below 248, on average 62 of them; a length of 0
  // skips the loop and returns an empty string without drawing.
  while (out.size() < static_cast<std::size_t>(length)) {
    crypto::randomBytes(pool);
    for (const std::uint8_t byte : pool) {
      if (byte >= acceptBelow) continue;
      // Byte 130 maps to alphabet[130 % 62] = alphabet[6], which is 'g'; each of the 62 characters
      // is hit by exactly 4 accepted byte values.
      out.push_back(alphabet[byte % alphabet.size()]);
      if (out.size() == static_cast<std::size_t>(length)) break;
    }
  }
  // The pool is wiped so that the unused random bytes do not stay in memory after the return.
  crypto::cleanse(pool.data(), pool.size());
  return out;
}

}  // namespace velmora
