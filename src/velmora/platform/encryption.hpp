#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The transport form of `plaintext` encrypted under `key` with a fresh random IV; nothing when
// the key is not usable (see AESS::create). The plaintext copies made on the way are wiped.
std::optional<std::string> aesEncrypt(std::string_view plaintext, std::string_view key);

// The MD5 digest of the text as 32 lowercase hexadecimal digits.
// The inverse of aesEncrypt, as the receiving side runs it: the plaintext of a transport form
// Base64(ciphertext) ":" Base64(IV) under `key`; nothing when the form, the key or the padding is
// unusable.
std::optional<std::string> aesDecrypt(std::string_view transportForm, std::string_view key);

std::string md5(std::string_view text);

// `length` characters drawn uniformly and independently from a-z, A-Z and 0-9 with the secure
// random source. A negative length is a programming error: std::invalid_argument.
std::string generateRandomString(std::int64_t length = 16);

}  // namespace velmora
