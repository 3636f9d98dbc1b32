/*
 * Tests the platform text layer: counting and slicing text into user-perceived characters, prefix
 * tests on character boundaries, whole-text regex matching in ICU syntax, and choosing the locale
 * from an override or the environment. It also covers locale-aware number parsing, currency
 * formatting and whitespace trimming. length and characters are checked to agree. LocaleTest
 * unsets the locale variables before each test and restores them after, so results do not depend
 * on the shell running the tests.
 */
#include <velmora/platform/text.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace velmora::platform::text {
namespace {

using ::testing::ElementsAre;

TEST(TextLength, CountsUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::size_t length;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"", 0, "empty"},
      {"4111", 4, "ASCII"},
      {"\r\n", 1, "CR LF is one character"},
      {"a\n\r", 3, "LF CR is two"},
      {"سلام", 4, "Persian letters, two bytes each"},
      {"۱۴۰۲", 4, "Persian digits"},
      {"e\xCC\x81", 1, "e with a combining acute accent"},
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1, "thumbs up with a skin tone"},
      {"\xF0\x9F\x87\xAE\xF0\x9F\x87\xB7", 1, "a flag of two regional indicators"},
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1, "a family joined by ZWJ"},
      {"\xff\xfe", 2, "ill-formed bytes count one each"},
  };
  // Counts extended grapheme clusters. CR LF, a base with its marks, an emoji with a modifier or
  // joiners, and a flag pair each count once, while each ill-formed byte counts alone.
  for (const Case& c : cases) EXPECT_EQ(length(c.text), c.length) << c.what;
}

TEST(TextLength, AgreesWithTheCharacterSlices) {
  const std::string text = "a\xCC\x81" "b\r\nسلام\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  EXPECT_THAT(characters(text),
              ElementsAre("a\xCC\x81", "b", "\r\n", "س", "ل", "ا", "م", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"));
  // length must equal the number of slices, so the two functions cannot split text differently.
  EXPECT_EQ(length(text), characters(text).size());
  EXPECT_TRUE(characters("").empty());
}

// A prefix matches only if it ends where a character of the text ends, so a byte match inside one
// character is not enough.
TEST(HasPrefix, RequiresTheprefixToEndOnACharacterBoundary) {
  EXPECT_TRUE(hasPrefix("09123", "09"));
  EXPECT_TRUE(hasPrefix("09", "09"));
  EXPECT_TRUE(hasPrefix("abc", ""));
  EXPECT_FALSE(hasPrefix("0", "09"));
  EXPECT_FALSE(hasPrefix("19", "09"));
  EXPECT_FALSE(hasPrefix("09\xCC\x81" "12", "09"));  // the 9 carries an accent
  EXPECT_FALSE(hasPrefix("a\r\nb", "a\r"));           // CR LF is one character
  EXPECT_TRUE(hasPrefix("سلام", "سل"));
}

TEST(Regex, MatchesTheWholeTextOnly) {
  const Regex digits("[0-9]+");
  EXPECT_TRUE(digits.matches("123"));
  EXPECT_FALSE(digits.matches("a123"));
  EXPECT_FALSE(digits.matches("123a"));
  EXPECT_FALSE(digits.matches(""));
  // Text with ill-formed UTF-8 never matches, even when the valid part would.
  EXPECT_FALSE(digits.matches("12\xff"));
}

TEST(Regex, SpeaksICUSyntax) {
  // Lookbehind, and \w taking letters of any script.
  const Regex afterSlash("a/(?<=/)b");
  EXPECT_TRUE(afterSlash.matches("a/b"));
  const Regex word("\\w+");
  EXPECT_TRUE(word.matches("سلام"));
  EXPECT_FALSE(word.matches("a b"));
  // A pattern that cannot be compiled throws std::invalid_argument from the constructor.
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
}

// Restores the environment and the locale choice that a test changes.
class LocaleTest : public ::testing::Test {
protected:
  // Saves each variable and unsets it, so every test starts from an empty environment, whose
  // locale is en_US_POSIX.
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    // Clears the override first, then puts each variable back, or leaves it unset if it was
    // absent.
    setCurrentLocale(std::nullopt);
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  static constexpr const char* kNames[] = {"LC_ALL", "LC_NUMERIC", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(LocaleTest, ComesFromTheEnvironmentInPosixOrder) {
  // LC_ALL beats LC_NUMERIC, which beats LANG. The encoding and the @ modifier are cut off, and C
  // maps to en_US_POSIX.
  EXPECT_EQ(currentLocale(), "en_US_POSIX");
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(currentLocale(), "de_DE");
  setenv("LC_NUMERIC", "fa_IR.UTF-8", 1);
  EXPECT_EQ(currentLocale(), "fa_IR");
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(currentLocale(), "en_US_POSIX");
  setenv("LC_ALL", "en_GB.UTF-8@euro", 1);
  EXPECT_EQ(currentLocale(), "en_GB");
}

TEST_F(LocaleTest, AnOverrideWinsUntilCleared) {
  setenv("LANG", "de_DE.UTF-8", 1);
  setCurrentLocale("fa_IR");
  EXPECT_EQ(currentLocale(), "fa_IR");
  setCurrentLocale(std::nullopt);
  EXPECT_EQ(currentLocale(), "de_DE");
}

TEST_F(LocaleTest, ParsesWholeNumbersWithoutLosingDigits) {
  setCurrentLocale("en_US");
  EXPECT_EQ(parseNumber("1234567"), "1234567");
  // The digits come back as text, so a 19-digit value keeps every digit. Trailing letters, or text
  // with no number at all, give nullopt.
  EXPECT_EQ(parseNumber("9223372036854775807"), "9223372036854775807");
  EXPECT_EQ(parseNumber("-12.5"), "-12.5");
  EXPECT_EQ(parseNumber("12abc"), std::nullopt);
  EXPECT_EQ(parseNumber("abc"), std::nullopt);
  EXPECT_EQ(parseNumber(""), std::nullopt);
}

TEST_F(LocaleTest, FormatsCurrencyWithAnotherSymbol) {
  setCurrentLocale("en_US");
  EXPECT_EQ(formatCurrency("1234.5", {.symbol = "R", .minimumFractionDigits = 2, .maximumFractionDigits = 2}),
            "R\u00A01,234.50");  // ICU spaces a letter symbol off the digits
  EXPECT_EQ(formatCurrency("1234567", {}), "1,234,567");
  // Text that does not parse gives nullopt instead of a formatted string.
  EXPECT_EQ(formatCurrency("not a number", {}), std::nullopt);
}

TEST(TrimWhitespace, RemovesEveryKindOfSpaceAtTheEndsOnly) {
  // A no-break space, a narrow no-break space and a tab are stripped from the ends, while the
  // inner space stays.
  EXPECT_EQ(trimWhitespace(" \xC2\xA0" "1 234\xE2\x80\xAF\t"), "1 234");
  EXPECT_EQ(trimWhitespace(""), "");
  EXPECT_EQ(trimWhitespace("\xC2\xA0"), "");
}

}  // namespace
}  // namespace velmora::platform::text
