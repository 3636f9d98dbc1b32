#include <velmora/platform/encryption.hpp>

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>

namespace velmora {
namespace {

TEST(Md5, MeetsTheRfc1321Vectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : vectors) EXPECT_EQ(md5(text), digest) << text;
}

TEST(Md5, KeepsLeadingZerosAndHashesUTF8Bytes) {
  EXPECT_EQ(md5("v787"), "0003ec0d0c76934ba8a8b39809c825b3");
  EXPECT_EQ(md5("سلام"), "78903c575b0dda53c4a7644a2dd36d0e");
}

TEST(GenerateRandomString, HasTheAskedLengthFromTheAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  EXPECT_EQ(generateRandomString(0), "");
  EXPECT_EQ(generateRandomString().size(), 16u);
  const std::string long_ = generateRandomString(1000);
  EXPECT_EQ(long_.size(), 1000u);
  EXPECT_EQ(long_.find_first_not_of(alphabet), std::string::npos);
  EXPECT_NE(generateRandomString(), generateRandomString());
}

TEST(GenerateRandomString, NegativeLengthIsAProgrammingError) {
  EXPECT_THROW(generateRandomString(-1), std::invalid_argument);
  EXPECT_THROW(generateRandomString(INT64_MIN), std::invalid_argument);
}

TEST(GenerateRandomString, UsesEveryCharacterEvenly) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr int kExpected = 1000;  // per character
  const std::string sample = generateRandomString(62 * kExpected);
  std::array<int, 256> counts{};
  for (const char c : sample) ++counts[static_cast<unsigned char>(c)];

  double chiSquare = 0;
  for (const char c : alphabet) {
    const double d = counts[static_cast<unsigned char>(c)] - kExpected;
    chiSquare += d * d / kExpected;
  }
  // 61 degrees of freedom: the mean is 61 and 200 lies so far out (p far below 1e-15) that a
  // fair source never reaches it, while the bias of taking a random byte modulo 62 (the first
  // eight characters a quarter more likely) gives about 400.
  EXPECT_LT(chiSquare, 200.0);
}

}  // namespace
}  // namespace velmora
