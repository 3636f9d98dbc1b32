/*
 * Puts the OpenSSL primitives behind plain byte spans. aesCbc drives one EVP cipher context
 * through init, update and final, and wipes any buffer that held plaintext. The digests share one
 * template that throws on failure. Base64 is done by hand, with a strict and a lenient decoder
 * built on the same sextet table. The secure random source feeds randomBelow. cleanse and wipe are
 * the wiping steps that the rest of the platform code uses.
 */
#include <velmora/platform/crypto.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

namespace velmora::platform::crypto {
namespace {

// The unique_ptr deleter frees the EVP context on every return path of aesCbc, including the early
// failures.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* type, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  // The length is checked too, so a digest type whose size is not N throws rather than returning a
  // partly filled array.
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, type, nullptr) != 1 || length != N) {
    throw std::runtime_error("digest computation failed");
  }
  return out;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextet value of a Base64 character, or -1 outside the alphabet.
constexpr int sextet(char c) {
  // The checks depend on A-Z, a-z and 0-9 each being consecutive, as they are in ASCII. '=' gives
  // -1, so each decoder treats padding on its own terms.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

CipherResult aesCbc(Operation operation, std::span<const std::uint8_t> key,
                    std::span<const std::uint8_t> iv, std::span<const std::uint8_t> input) {
  CipherResult result;
  const EVP_CIPHER* cipher = nullptr;
  if (key.size() == 16) {
    cipher = EVP_aes_128_cbc();
  } else if (key.size() == 32) {
    cipher = EVP_aes_256_cbc();
  }
  const bool knownOperation = operation == Operation::encrypt || operation == Operation::decrypt;
  // Capping input at INT_MAX - 32 keeps the later int cast, and the output size with its extra
  // block, within what the EVP calls accept.
  if (cipher == nullptr || iv.size() != 16 || !knownOperation || input.size() > INT_MAX - 32) {
    result.status = CipherStatus::paramError;
    return result;
  }
  const bool encrypting = operation == Operation::encrypt;
  // CBC ciphertext is whole 16-byte blocks, so any other length is refused before the context is
  // built. Example: 20 bytes gives decodeError.
  if (!encrypting && input.size() % 16 != 0) {
    result.status = CipherStatus::decodeError;
    return result;
  }

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context ||
      EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), iv.data(), encrypting ? 1 : 0) != 1) {
    result.status = CipherStatus::internalError;
    return result;
  }

  // One block of headroom: encryption adds up to a block of padding.
  std::vector<std::uint8_t> out(input.size() + 16, 0);
  int written = 0;
  int finalWritten = 0;
  const bool updated = EVP_CipherUpdate(context.get(), out.data(), &written, input.data(),
                                        static_cast<int>(input.size())) == 1;
  // Final is reached only after a successful update. When decrypting, it checks and strips the
  // PKCS#7 padding, so a wrong key or damaged data fails here.
  const bool finished =
      updated && EVP_CipherFinal_ex(context.get(), out.data() + written, &finalWritten) == 1;
  if (!finished) {
    cleanse(out);
    // A failure while decrypting means bad input; a failure while encrypting can only come from
    // the library.
    result.status = encrypting ? CipherStatus::internalError : CipherStatus::decodeError;
    return result;
  }
  // Example: encrypting 16 bytes adds a full block of padding, so total is 32. Decrypting those 32
  // bytes gives total 16.
  const auto total = static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten);
  // The tail past the result may still hold plaintext of the last block (padding removal).
  cleanse(out.data() + total, out.size() - total);
  out.resize(total);
  result.status = CipherStatus::success;
  result.bytes = std::move(out);
  return result;
}

MD5Digest md5(std::span<const std::uint8_t> data) { return digest<16>(EVP_md5(), data); }
SHA1Digest sha1(std::span<const std::uint8_t> data) { return digest<20>(EVP_sha1(), data); }
SHA256Digest sha256(std::span<const std::uint8_t> data) { return digest<32>(EVP_sha256(), data); }

std::string hexLower(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t byte : data) {
    // Example: byte 0xAB yields 'a' then 'b'.
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Every started group of 3 bytes gives 4 characters. Example: 4 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each whole group of 3 bytes is packed into 24 bits and split into four 6-bit indexes.
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = data.size() - i;
  // Example: the single byte 0xFF packs to 0xFF0000, whose sextets 63 and 48 give "/w==".
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  // Strict decoding takes only whole quads, so 5 characters are refused at once.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    // Padding is honoured only in the last quad. An '=' earlier, or in the third slot alone,
    // reaches sextet and yields -1.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // The padded slots count as zero, so the quad decodes like an unpadded one and only the
      // bytes it carries are kept.
      const int value = k >= 4 - static_cast<std::size_t>(padding) ? 0 : sextet(text[i + k]);
      if (value < 0) return std::nullopt;
      n = (n << 6) | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
    // Bits that padding drops must be zero, or two texts would decode to the same bytes.
    if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

std::vector<std::uint8_t> base64DecodeLenient(std::string_view text) {
  std::vector<std::uint8_t> out;
  // The two extra bytes of room allow for a text whose length is not a multiple of 4.
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = sextet(c);
    if (value < 0) continue;
    // Only 24 bits are kept, which is enough, since at most 12 bits ever wait for output.
    accumulator = ((accumulator << 6) | static_cast<std::uint32_t>(value)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Example: "QQ" gives 12 bits after its second character, and the top 8 of them form the
      // byte 'A'. The 4 bits left over never make a byte.
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
    }
  }
  return out;
}

void randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int count, so large buffers are filled in chunks of at most INT_MAX.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      throw std::runtime_error("secure random source failed");
    }
    done += chunk;
  }
}

std::uint32_t randomBelow(std::uint32_t bound) {
  if (bound == 0) {
    throw std::invalid_argument("randomBelow: bound must be positive");
  }
  // Reject the top values that would make some results more likely than others.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound + 1) % bound;
  for (;;) {
    std::uint32_t value = 0;
    // Example: bound 3 gives limit 4294967294, so 4294967295 values are accepted, a multiple of 3.
    // Bound 4 gives limit UINT32_MAX and rejects nothing.
    randomBytes({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
    if (value <= limit) return value % bound;
  }
}

void cleanse(void* data, std::size_t size) {
  // A null pointer or a zero size is a no-op, which makes empty strings and vectors fine to pass.
  if (data != nullptr && size != 0) {
    OPENSSL_cleanse(data, size);
  }
}

void wipe(std::string& text) {
  // Growing to the capacity makes the bytes past the end part of the string, so they may be written.
  text.resize(text.capacity());
  cleanse(text.data(), text.size());
  // clear() leaves the capacity as it is, so the wiped buffer stays with the string.
  text.clear();
}

}  // namespace velmora::platform::crypto
