/*
 * Checks the platform crypto layer against fixed answers: AES-CBC with padding and its refusal of
 * bad parameters or damaged input, MD5, SHA-1 and SHA-256 digests, strict and lenient base64, the
 * random source, and the wiping of secrets. Reference values are written as hex and turned into
 * bytes by fromHex. Results go through hexLower, so each digest and ciphertext comparison is
 * between lowercase hex strings. The AES suite runs once per key size, and both runs share one IV
 * and one plaintext.
 */
#include <velmora/platform/crypto.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velmora::platform::crypto {
namespace {

// Reads two hex digits at a time with stoi in base 16. The loop needs i + 1 < size, so an odd
// trailing digit is dropped: "0a1" gives {0x0a}.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// NIST SP 800-38A, F.2: four blocks in CBC mode under the IV 000102...0f.
const std::string kNistIV = "000102030405060708090a0b0c0d0e0f";
// 64 bytes, exactly four 16-byte blocks, which is why the padded output is 80 bytes.
const std::string kNistPlaintext =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// name becomes the instance suffix through the lambda in the instantiation. ciphertext holds only
// the four reference blocks, 128 hex digits, without the padding block.
struct NistVector {
  const char* name;
  std::string key;
  std::string ciphertext;
};

class AesCbcKnownAnswer : public ::testing::TestWithParam<NistVector> {};

TEST_P(AesCbcKnownAnswer, MatchesTheNistBlocksAndRoundTrips) {
  const NistVector& v = GetParam();
  const auto key = fromHex(v.key);
  const auto iv = fromHex(kNistIV);
  const auto plaintext = fromHex(kNistPlaintext);

  const CipherResult encrypted = aesCbc(Operation::encrypt, key, iv, plaintext);
  ASSERT_EQ(encrypted.status, CipherStatus::success);
  // Whole-block input gains one full block of padding after the four reference blocks.
  ASSERT_EQ(encrypted.bytes.size(), 80u);
  // Only the first 64 bytes are compared, since the padding block that follows is not part of the
  // reference output.
  EXPECT_EQ(hexLower(std::span(encrypted.bytes).first(64)), v.ciphertext);

  // All 80 bytes go back in, so decryption must strip the padding block to return exactly the 64
  // plaintext bytes.
  const CipherResult decrypted = aesCbc(Operation::decrypt, key, iv, encrypted.bytes);
  ASSERT_EQ(decrypted.status, CipherStatus::success);
  EXPECT_EQ(decrypted.bytes, plaintext);
}

// Each vector becomes one instance named after its name field, for example
// Nist/AesCbcKnownAnswer.MatchesTheNistBlocksAndRoundTrips/aes128.
INSTANTIATE_TEST_SUITE_P(
    Nist, AesCbcKnownAnswer,
    ::testing::Values(
        NistVector{"aes128", "2b7e151628aed2a6abf7158809cf4f3c",
                   "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                   "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        NistVector{"aes256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                   "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                   "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AesCbc, RefusesUnusableParametersAndDamagedCiphertext) {
  const std::vector<std::uint8_t> key16(16, 'k'), key24(24, 'k'), iv16(16, 'i'), iv15(15, 'i');
  const std::vector<std::uint8_t> data{'a', 'b', 'c'};
  // A 24-byte key is expected to be refused with paramError, while the suite above shows 16- and
  // 32-byte keys accepted.
  EXPECT_EQ(aesCbc(Operation::encrypt, key24, iv16, data).status, CipherStatus::paramError);
  // The IV must be exactly one 16-byte block, so 15 bytes is refused.
  EXPECT_EQ(aesCbc(Operation::encrypt, key16, iv15, data).status, CipherStatus::paramError);
  // An Operation value outside its named ones must be refused rather than taken as either
  // direction.
  EXPECT_EQ(aesCbc(static_cast<Operation>(7), key16, iv16, data).status, CipherStatus::paramError);
  // Not whole blocks.
  EXPECT_EQ(aesCbc(Operation::decrypt, key16, iv16, data).status, CipherStatus::decodeError);

  // Bad padding: a ciphertext decrypted under another key.
  const CipherResult encrypted = aesCbc(Operation::encrypt, key16, iv16, data);
  ASSERT_EQ(encrypted.status, CipherStatus::success);
  const std::vector<std::uint8_t> otherKey(16, 'x');
  const CipherResult wrong = aesCbc(Operation::decrypt, otherKey, iv16, encrypted.bytes);
  if (wrong.status == CipherStatus::success) {
    // One key in 256 or so still ends in valid padding; it must not give the plaintext back.
    EXPECT_NE(wrong.bytes, data);
  } else {
    // A failed decryption returns no bytes at all rather than a partial plaintext.
    EXPECT_EQ(wrong.status, CipherStatus::decodeError);
    EXPECT_TRUE(wrong.bytes.empty());
  }
}

TEST(Digest, MeetsPublishedVectors) {
  EXPECT_EQ(hexLower(md5(bytes(""))), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hexLower(sha1(bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hexLower(sha256(bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The WebSocket accept value of RFC 6455's example handshake.
  EXPECT_EQ(base64Encode(sha1(bytes("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11"))),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  // Each vector runs through three paths: encode, strict decode (which yields an optional) and
  // lenient decode (which yields the bytes directly).
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(bytes(plain)), encoded) << plain;
    const auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    const auto lenient = base64DecodeLenient(encoded);
    EXPECT_EQ(std::string(lenient.begin(), lenient.end()), plain);
  }
  // Every byte value survives, including the two characters outside letters and digits.
  std::vector<std::uint8_t> all;
  // 256 bytes are 85 full three-byte groups plus one byte, so the encoding is 344 characters
  // ending in ==.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(Base64, StrictDecodingRefusesMalformedText) {
  // Each text breaks one rule. Zm9 and Zm9vY are not a multiple of four long, Zm=v has padding
  // inside a group, and Zm9v==== adds a whole group of padding. Zh== leaves nonzero bits after its
  // one byte. The last three hold a newline, a space or a minus.
  for (const char* text : {"Zm9", "Zm9vY", "Zm=v", "Zm9v====", "Zh==", "Zm9v\n", "Zm 9v", "Zm9-"}) {
    EXPECT_FALSE(base64Decode(text).has_value()) << text;
  }
}

TEST(Base64, LenientDecodingSkipsForeignCharacters) {
  const auto text = [](std::string_view encoded) {
    const auto decoded = base64DecodeLenient(encoded);
    return std::string(decoded.begin(), decoded.end());
  };
  EXPECT_EQ(text("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(text("Zm9vYg"), "foob");      // padding missing
  EXPECT_EQ(text("Zm9vYmE=="), "fooba");  // padding doubled
  EXPECT_EQ(text("Zm9vY"), "foo");        // a lone final character carries no whole byte
  EXPECT_EQ(text("*#!"), "");
}

TEST(SecureRandom, FillsBuffersAndDrawsBelowTheBound) {
  std::vector<std::uint8_t> a(32), b(32);
  randomBytes(a);
  randomBytes(b);
  EXPECT_NE(a, b);

  std::set<std::uint32_t> seen;
  // With 2000 draws, the chance that any of the 7 values never appears is at most 7 × (6/7)^2000,
  // far too small for the size check to fail.
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t value = randomBelow(7);
    ASSERT_LT(value, 7u);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 7u);
  // A bound of 1 leaves only 0 to draw, and a bound of 0 leaves nothing, so it throws.
  EXPECT_EQ(randomBelow(1), 0u);
  EXPECT_THROW(randomBelow(0), std::invalid_argument);
}

TEST(Cleanse, ZeroesTheWholeBuffer) {
  std::string secret = "4111111111111111";
  {
    // The string is wiped when the guard leaves this scope. Its length stays 16 and only the
    // contents become zero bytes.
    CleanseOnExit wipe(secret);
  }
  EXPECT_EQ(secret, std::string(16, '\0'));

  std::vector<std::uint8_t> data{1, 2, 3};
  cleanse(data);
  EXPECT_EQ(data, (std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace
}  // namespace velmora::platform::crypto
