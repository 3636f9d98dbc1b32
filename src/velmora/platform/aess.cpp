/*
 * Wraps the AES-CBC primitive for text. create checks that the key and IV are well-formed UTF-8 of
 * the right size, then copies their bytes into the value. encrypt turns text into the transport
 * form, and decrypt turns raw ciphertext back into UTF-8 text. Both go through crypt, which logs
 * any cipher failure. Every buffer that held the key, the IV or plaintext is wiped on the way out.
 */
#include <velmora/platform/aess.hpp>

#include <velmora/platform/crypto.hpp>
#include <velmora/platform/encryption.hpp>
#include <velmora/platform/log.hpp>
#include <velmora/platform/text.hpp>
#include <velmora/platform/utf8.hpp>

#include <string>
#include <utility>

namespace velmora {
namespace crypto = platform::crypto;

namespace {

// Copies the bytes as they are, with no encoding step, so a key's bytes are its UTF-8 bytes.
std::vector<std::uint8_t> copyBytes(std::string_view text) {
  const auto view = crypto::bytes(text);
  return {view.begin(), view.end()};
}

// The cipher takes the key's bytes, so a key of the right character count whose bytes do not
// make an AES key (non-ASCII letters) is refused here rather than failing at every use.
bool usableKey(std::string_view key) {
  if (!platform::isValidUTF8(key)) return false;
  const std::size_t characters = platform::text::length(key);
  // The character count and the byte count are each checked against 16 and 32. Invalid UTF-8 is
  // refused before any counting is done.
  return (characters == 16 || characters == 32) && (key.size() == 16 || key.size() == 32);
}

bool usableIV(std::string_view iv) {
  return platform::isValidUTF8(iv) && platform::text::length(iv) == 16 && iv.size() == 16;
}

}  // namespace

std::optional<AESS> AESS::create(std::string_view key, std::optional<std::string_view> iv) {
  std::string drawn;
  if (!iv) {
    // drawn lives until the end of create because iv only views it; a temporary here would leave
    // the view dangling. The IV is drawn even when the key is then refused.
    drawn = generateRandomString(16);
    iv = drawn;
  }
  if (!usableKey(key)) {
    platform::log("Error: Failed to set a key.");
    return std::nullopt;
  }
  if (!usableIV(*iv)) {
    platform::log("Error: Failed to set an initial vector.");
    return std::nullopt;
  }
  // Only the checked views are copied, so the value never refers to the caller's memory.
  return AESS(copyBytes(key), copyBytes(*iv));
}

AESS::AESS(std::vector<std::uint8_t> key, std::vector<std::uint8_t> iv)
    : key_(std::move(key)), iv_(std::move(iv)) {}

AESS::~AESS() {
  crypto::cleanse(key_);
  crypto::cleanse(iv_);
}

// The IV and key held so far are wiped before the other value's are taken. A self-move is skipped,
// since wiping first would destroy the very bytes being taken.
AESS& AESS::operator=(AESS&& other) noexcept {
  if (this != &other) {
    crypto::cleanse(key_);
    crypto::cleanse(iv_);
    key_ = std::move(other.key_);
    iv_ = std::move(other.iv_);
  }
  return *this;
}

std::optional<std::vector<std::uint8_t>> AESS::crypt(const std::optional<std::vector<std::uint8_t>>& data,
                                                     std::uint32_t option) const {
  // option is cast without a check; aesCbc refuses a code other than 0 or 1 as paramError, and
  // that refusal is logged below like any other failure.
  if (!data) return std::nullopt;
  crypto::CipherResult result =
      crypto::aesCbc(static_cast<crypto::Operation>(option), key_, iv_, *data);
  if (result.status != crypto::CipherStatus::success) {
    platform::log("Error: Failed to crypt data. Status " +
                  std::to_string(static_cast<std::int32_t>(result.status)));
    return std::nullopt;
  }
  return std::move(result.bytes);
}

std::string AESS::encrypt(std::string_view string) const {
  std::optional<std::vector<std::uint8_t>> plaintext = copyBytes(string);
  const std::optional<std::vector<std::uint8_t>> ciphertext = crypt(plaintext, encryptOperation);
  // The plaintext copy is wiped whether or not the cipher succeeded.
  crypto::cleanse(*plaintext);
  if (!ciphertext) return {};
  // Example: 4 bytes of text pad to one 16-byte block, giving 24 Base64 characters; the 16-byte IV
  // also gives 24, so the result is 49 characters long.
  return crypto::base64Encode(*ciphertext) + ":" + crypto::base64Encode(iv_);
}

std::optional<std::string> AESS::decrypt(const std::optional<std::vector<std::uint8_t>>& data) const {
  std::optional<std::vector<std::uint8_t>> plaintext = crypt(data, decryptOperation);
  if (!plaintext) return std::nullopt;
  // The decrypted bytes are wiped on every return path. The string copy is wiped only when it is
  // refused; on success it belongs to the caller.
  crypto::CleanseOnExit wipe(*plaintext);
  std::string text(plaintext->begin(), plaintext->end());
  if (!platform::isValidUTF8(text)) {
    crypto::cleanse(text);
    return std::nullopt;
  }
  return text;
}

}  // namespace velmora
