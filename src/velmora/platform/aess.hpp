#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// AES in CBC mode with PKCS#7 padding, keyed by a 16-character (AES-128) or 32-character
// (AES-256) key. A value exists only when its key and IV are usable; both are wiped when it
// is destroyed or replaced.
class AESS {
public:
  // Operation codes of crypt.
  static constexpr std::uint32_t encryptOperation = 0;
  static constexpr std::uint32_t decryptOperation = 1;

  // Nothing when the key is not 16 or 32 characters (or not 16 or 32 bytes), or when the IV is
  // not 16 characters of 16 bytes; the reason goes to the console. Without an IV a fresh random
  // one is drawn.
  static std::optional<AESS> create(std::string_view key,
                                    std::optional<std::string_view> iv = std::nullopt);

  // Not copyable: a copy of the key would outlive this value unwiped.
  AESS(const AESS&) = delete;
  AESS& operator=(const AESS&) = delete;
  AESS(AESS&&) noexcept = default;
  AESS& operator=(AESS&& other) noexcept;
  ~AESS();

  // The transport form: Base64(ciphertext) ":" Base64(IV). Empty when the cipher fails.
  std::string encrypt(std::string_view string) const;
  // The UTF-8 plaintext of raw ciphertext; nothing when the cipher fails or the plaintext is not
  // UTF-8.
  std::optional<std::string> decrypt(const std::optional<std::vector<std::uint8_t>>& data) const;
  // Runs the cipher (option 0 encrypts, 1 decrypts); nothing when data is absent or the cipher
  // fails.
  std::optional<std::vector<std::uint8_t>> crypt(const std::optional<std::vector<std::uint8_t>>& data,
                                                 std::uint32_t option) const;

  const std::vector<std::uint8_t>& key() const { return key_; }
  const std::vector<std::uint8_t>& iv() const { return iv_; }

private:
  AESS(std::vector<std::uint8_t> key, std::vector<std::uint8_t> iv);

  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> iv_;
};

}  // namespace velmora
