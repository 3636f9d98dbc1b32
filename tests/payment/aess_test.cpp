/*
 * Tests AESS and aesEncrypt, which encrypt text with AES-CBC and return the transport form
 * "Base64(ciphertext):Base64(IV)". Results are checked against the openssl command-line tool,
 * which decrypts a temporary file with the same key and IV, and against fixed known answers. Other
 * tests pin which key and IV lengths are refused and the exact lines logged, the padded ciphertext
 * sizes, the error statuses of crypt, UTF-8 checks on decryption, and the fresh IV drawn by every
 * aesEncrypt call. split and decryptWithOpensslTool are the shared path from a transport form back
 * to plaintext.
 */
#include <velmora/gateway/apis.hpp>
#include <velmora/platform/aess.hpp>
#include <velmora/platform/crypto.hpp>
#include <velmora/platform/encryption.hpp>

#include "support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace velmora {
namespace {

namespace crypto = platform::crypto;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A 16-byte key selects AES-128 and a 32-byte key AES-256.
const std::string kKey128 = "T4q9wLmZ2rBx7KdE";
const std::string kKey256 = "0123456789abcdefghijklmnopqrstuv";
// The characters an IV drawn by aesEncrypt may use, as checked on the IV it returns.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

struct TransportForm {
  std::vector<std::uint8_t> ciphertext;
  // Kept as a string so it compares directly with aes->iv() and converts to hex for openssl.
  std::string iv;
};

// Splits "Base64(ciphertext):Base64(IV)", failing the test on anything else.
TransportForm split(const std::string& form) {
  const auto colon = form.find(':');
  EXPECT_NE(colon, std::string::npos) << form;
  // Exactly one colon is allowed; a second would mean the parts were split wrongly.
  EXPECT_EQ(form.find(':', colon + 1), std::string::npos) << form;
  const auto ciphertext = crypto::base64Decode(form.substr(0, colon));
  const auto iv = crypto::base64Decode(form.substr(colon + 1));
  EXPECT_TRUE(ciphertext && iv) << form;
  // On a bad form an empty TransportForm is returned, so later checks fail instead of using
  // disengaged optionals.
  if (!ciphertext || !iv) return {};
  return {*ciphertext, std::string(iv->begin(), iv->end())};
}

// Decrypts with the openssl command-line tool, which shares no code path with ours beyond the
// library underneath.
std::string decryptWithOpensslTool(const TransportForm& form, const std::string& key) {
  // Chosen by byte length: 16 gives AES-128, any other length AES-256.
  const std::string cipher = key.size() == 16 ? "-aes-128-cbc" : "-aes-256-cbc";
  // A random name keeps concurrent test runs from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmora_card_" + generateRandomString(12) + ".bin");
  {
    // The inner scope closes the stream, flushing the bytes before openssl reads the file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(form.ciphertext.data()),
              static_cast<std::streamsize>(form.ciphertext.size()));
  }
  // -K and -iv take the raw key and IV bytes in hex; stderr is discarded, so a bad-padding failure
  // yields empty output and the comparison fails.
  const std::string command = "openssl enc -d " + cipher + " -K " + crypto::hexLower(crypto::bytes(key)) +
                              " -iv " + crypto::hexLower(crypto::bytes(form.iv)) + " -in " + path.string() +
                              " 2>/dev/null";
  std::string output;
  {
    // pclose as deleter closes the pipe and waits for openssl when the scope ends.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
      ADD_FAILURE() << "cannot run openssl";
    } else {
      std::array<char, 256> buffer{};
      std::size_t n = 0;
      while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) output.append(buffer.data(), n);
    }
  }
  // Removed only after the pipe closes, once openssl has finished reading.
  std::filesystem::remove(path);
  return output;
}

TEST(AESS, KeysOf16And32CharactersSelectAes128And256) {
  for (const std::string& key : {kKey128, kKey256}) {
    const auto aes = AESS::create(key);
    ASSERT_TRUE(aes.has_value()) << key;
    const TransportForm form = split(aes->encrypt("Hello, Velmora!"));
    EXPECT_EQ(decryptWithOpensslTool(form, key), "Hello, Velmora!") << key;
  }
}

// A fixed IV makes the ciphertext deterministic: 3 bytes pad to one block, and 16 bytes to two, so
// the second answer holds 32 bytes, 44 Base64 characters.
TEST(AESS, KnownAnswersWithAFixedIV) {
  // Reference ciphertexts produced by the openssl command-line tool.
  const auto aes128 = AESS::create(kKey128, "abcdefghijklmnop");
  ASSERT_TRUE(aes128);
  EXPECT_EQ(aes128->encrypt("123"), "rZWwRbPuGqiVjdJ6tCJe0g==:YWJjZGVmZ2hpamtsbW5vcA==");

  const auto aes256 = AESS::create(kKey256, "abcdefghijklmnop");
  ASSERT_TRUE(aes256);
  EXPECT_EQ(aes256->encrypt("Hello, Velmora!!"),
            "hrahULKBSwRKTNu/1fa/trWhzKZ9oD9c/yBSmMe9Ld8=:YWJjZGVmZ2hpamtsbW5vcA==");
}

// Acceptance follows the UTF-8 byte length: 16 Persian letters take 32 bytes and pass, while 8
// Persian letters plus 8 ASCII take 24 bytes and fail.
TEST(AESS, RefusesKeysOfOtherLengthsWithTheKeyMessage) {
  // 16 Persian letters are 16 characters in 32 bytes: a valid AES-256 key.
  const std::string persian16 = "ابپتثجچحخدذرزژسش";
  ASSERT_EQ(persian16.size(), 32u);
  EXPECT_TRUE(AESS::create(persian16).has_value());

  struct Case {
    std::string key;
    const char* why;
  };
  const std::vector<Case> refused = {
      {std::string(15, 'k'), "15 characters"},
      {std::string(17, 'k'), "17 characters"},
      {std::string(24, 'k'), "24 characters (an AES-192 length)"},
      {"", "empty"},
      {"ابپتثجچحkkkkkkkk", "16 characters in 24 bytes: no AES key"},
      {"\xff\xfe" + std::string(14, 'k'), "not UTF-8"},
  };
  for (const Case& c : refused) {
    testing::LogCapture log;
    EXPECT_FALSE(AESS::create(c.key).has_value()) << c.why;
    EXPECT_FALSE(aesEncrypt("123", c.key).has_value()) << c.why;
    // The key is refused by AESS::create and by aesEncrypt alike, each logging the same line once,
    // hence two identical lines.
    EXPECT_THAT(log.lines(), ElementsAre("Error: Failed to set a key.", "Error: Failed to set a key.")) << c.why;
  }
}

TEST(AESS, RefusesAnIVThatIsNot16Characters) {
  // The IV needs 16 bytes: 15, 17 and 0 are refused, and so are 16 Persian letters, which take 32
  // bytes.
  for (const std::string iv : {"abcdefghijklmno", "abcdefghijklmnopq", "", "ابپتثجچحخدذرزژسش"}) {
    testing::LogCapture log;
    EXPECT_FALSE(AESS::create(kKey128, iv).has_value()) << iv;
    EXPECT_THAT(log.lines(), ElementsAre("Error: Failed to set an initial vector.")) << iv;
  }
}

TEST(AESS, RoundTripsAndPadsToWholeBlocks) {
  const auto aes = AESS::create(kKey256);
  ASSERT_TRUE(aes);
  struct Case {
    std::string plaintext;
    std::size_t cipherBytes;
  };
  // Padding always adds at least one byte: 15 bytes give 16, 16 give 32, and 100 give 112, seven
  // blocks. The Persian phrase is 10 two-byte letters plus 2 spaces, 22 bytes, so it gives 32.
  for (const Case& c : std::vector<Case>{{"", 16},
                                         {"123", 16},
                                         {std::string(15, 'x'), 16},
                                         {std::string(16, 'x'), 32},  // a full block of padding
                                         {"رمز دوم پویا", 32},
                                         {std::string(100, 'y'), 112}}) {
    const TransportForm form = split(aes->encrypt(c.plaintext));
    EXPECT_EQ(form.ciphertext.size(), c.cipherBytes) << c.plaintext;
    // encrypt uses the IV stored in the instance, as the IV in the transport form shows.
    EXPECT_EQ(form.iv, std::string(aes->iv().begin(), aes->iv().end()));
    EXPECT_EQ(aes->decrypt(form.ciphertext), c.plaintext);
  }
}

TEST(AESS, CryptReportsFailuresAsAbsentWithTheStatus) {
  const auto aes = AESS::create(kKey128, "abcdefghijklmnop");
  ASSERT_TRUE(aes);
  testing::LogCapture log;
  // Absent input gives an absent result without logging, so it is not reported as a cipher
  // failure.
  EXPECT_FALSE(aes->crypt(std::nullopt, AESS::encryptOperation).has_value());
  EXPECT_FALSE(aes->decrypt(std::nullopt).has_value());
  EXPECT_THAT(log.lines(), IsEmpty());  // absent data is no cipher failure

  // An operation of 7 is neither encrypt nor decrypt and logs status -1; 15 bytes, short of one
  // block, fail decryption with status -2.
  EXPECT_FALSE(aes->crypt(std::vector<std::uint8_t>{1, 2, 3}, 7).has_value());
  EXPECT_FALSE(aes->decrypt(std::vector<std::uint8_t>(15, 0)).has_value());
  EXPECT_THAT(log.lines(), ElementsAre("Error: Failed to crypt data. Status -1",
                                       "Error: Failed to crypt data. Status -2"));
}

TEST(AESS, DecryptRefusesPlaintextThatIsNotUTF8) {
  const auto aes = AESS::create(kKey128);
  ASSERT_TRUE(aes);
  // crypt works on raw bytes with no text rules, so bytes that are not UTF-8 encrypt and decrypt
  // back intact.
  const auto ciphertext = aes->crypt(std::vector<std::uint8_t>{0xff, 0xfe, 'a'}, AESS::encryptOperation);
  ASSERT_TRUE(ciphertext);
  EXPECT_EQ(aes->crypt(ciphertext, AESS::decryptOperation), (std::vector<std::uint8_t>{0xff, 0xfe, 'a'}));
  // decrypt adds a UTF-8 check on the result and returns empty for these bytes.
  EXPECT_FALSE(aes->decrypt(ciphertext).has_value());
}

TEST(AesEncrypt, ThreeCharacterCvv2GivesThe49CharacterTransportForm) {
  testing::LogCapture log;
  const auto form = aesEncrypt("123", Config::key);
  ASSERT_TRUE(form);
  // 49 characters: 24 Base64 characters for the 16-byte ciphertext, the colon at index 24, and 24
  // more for the 16-byte IV.
  ASSERT_EQ(form->size(), 49u);
  EXPECT_EQ((*form)[24], ':');
  const TransportForm parts = split(*form);
  EXPECT_EQ(parts.ciphertext.size(), 16u);
  ASSERT_EQ(parts.iv.size(), 16u);
  // The drawn IV uses only letters and digits from kAlphabet.
  EXPECT_EQ(parts.iv.find_first_not_of(kAlphabet), std::string::npos) << parts.iv;
  EXPECT_EQ(decryptWithOpensslTool(parts, Config::key), "123");
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(AesEncrypt, DrawsAFreshIVOnEveryCall) {
  const auto first = aesEncrypt("1234", kKey128);
  const auto second = aesEncrypt("1234", kKey128);
  ASSERT_TRUE(first && second);
  // Equal plaintext and key still give different forms, because each call draws its own IV; both
  // still decrypt.
  EXPECT_NE(*first, *second);
  const TransportForm a = split(*first), b = split(*second);
  EXPECT_NE(a.iv, b.iv);
  EXPECT_EQ(decryptWithOpensslTool(a, kKey128), "1234");
  EXPECT_EQ(decryptWithOpensslTool(b, kKey128), "1234");
}

TEST(AesEncrypt, TwoStagesAsTheCardPaymentSendsThem) {
  // The library key first, then the payment's 32-character secret over the whole first form.
  const auto inner = aesEncrypt("987654", Config::key);
  ASSERT_TRUE(inner);
  // The 49-character inner form is itself the plaintext of the second stage, so the outer
  // ciphertext pads to 64 bytes.
  const auto outer = aesEncrypt(*inner, kKey256);
  ASSERT_TRUE(outer);
  const std::string recovered = decryptWithOpensslTool(split(*outer), kKey256);
  EXPECT_EQ(recovered, *inner);
  // Recovering the inner form first, then decrypting it with the library key, undoes the two
  // stages in reverse order.
  EXPECT_EQ(decryptWithOpensslTool(split(recovered), Config::key), "987654");
}

}  // namespace
}  // namespace velmora
