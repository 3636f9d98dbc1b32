#include <velmora/gateway/string_extension.hpp>
#include <velmora/platform/text.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace velmora {
namespace {

struct Case {
  std::string input;
  bool expected;
};

// Runs every row and tags a failure with the predicate's name and the quoted input, so one bad row
// does not hide the others.
void expectPredicate(bool (*predicate)(std::string_view), const char* name, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(predicate(c.input), c.expected) << name << "(\"" << c.input << "\")";
}

TEST(StringExtension, IsNumeric) {
  // An optional sign followed by ASCII digits passes only while the value fits a signed 64-bit
  // integer: 9223372036854775807 passes, and one step beyond either bound fails.
  expectPredicate(isNumeric, "isNumeric",
                  {
                      {"123", true},
                      {"+123", true},
                      {"-123", true},
                      {"00012", true},
                      {"9223372036854775807", true},
                      {"-9223372036854775808", true},
                      {"9223372036854775808", false},
                      {"-9223372036854775809", false},
                      {"99999999999999999999999", false},
                      {"", false},
                      {"+", false},
                      {"-", false},
                      {" 12", false},
                      {"12 ", false},
                      {"1.5", false},
                      {"0x10", false},
                      {"+-1", false},
                      {"۱۲۳", false},
                  });
}

TEST(StringExtension, IsEmail) {
  const std::string label64(64, 'a');
  // The final label must be 2 to 64 letters. label64 sits on the upper edge, and one letter more
  // fails.
  expectPredicate(isEmail, "isEmail",
                  {
                      {"user@example.com", true},
                      {"first.last+tag%x@mail.example.ir", true},
                      {"a_b-c@d-e.co", true},
                      {"user@example." + label64, true},
                      {"user@example." + label64 + "a", false},  // final label over 64 letters
                      {"user@localhost", false},                  // domain without a dot
                      {"user@example.c", false},                  // final label of one letter
                      {"user@example.c0m", false},
                      {"userexample.com", false},
                      {"user@@example.com", false},
                      {"user@example.com ", false},  // the whole text must match
                      {" user@example.com", false},
                      {"کاربر@example.com", false},
                      {"", false},
                  });
}

TEST(StringExtension, IsPhone) {
  // A phone is 11 user-perceived characters starting with 09. A combining mark after the last
  // digit joins that digit, so 13 bytes still count as 11.
  expectPredicate(isPhone, "isPhone",
                  {
                      {"09123456789", true},
                      {"9123456789", false},    // leading 0 missing
                      {"091234567890", false},  // one digit more
                      {"08123456789", false},
                      {"19123456789", false},
                      {"", false},
                      {"09۱۲۳۴۵۶۷۸۹", true},  // 11 characters; digits are not checked
                      {"09123456789\xCC\x81", true},  // 11 characters in 13 bytes
                      {"09\xCC\x81" "123456789", false},  // the 9 carries an accent
                  });
}

TEST(StringExtension, ValidURL) {
  expectPredicate(validURL, "validURL",
                  {
                      {"ab.cd/cb", true},
                      {"example.com", true},
                      {"www.example.com", true},
                      {"https://www.example.com", true},
                      {"http://example.ir/callback", true},
                      {"https://example.com/", true},
                      {"https://shop.example.com/pay/back.php", false},  // only one name before the suffix
                      {"https://example.co.uk/a/b", true},
                      {"https://my-shop_1.ir/a-b/c_d.html", true},
                      {"مثال.com", true},  // \w takes letters of any script
                      {"example", false},
                      {"example.comm", false},
                      {"example.c", false},
                      {"ftp://example.com", false},
                      {"https://example.com/a b", false},
                      {"example.com/path?x=1", false},
                      {"http://localhost:8080", false},
                      {" example.com", false},
                      {"", false},
                  });
}

TEST(StringExtension, IsOrv) {
  expectPredicate(isOrv, "isOrv",
                  {
                      {"vexo://payment?authority=A1", true},
                      {"vexo://", true},
                      {"vexo:/", false},
                      {"VEXO://x", false},
                      {"https://vexo.ir", false},
                      {"", false},
                  });
}

TEST(StringExtension, PanFormatGroupsFourCharactersAndClearsBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"6", "6"},
      {"6037", "6037"},
      {"603799", "6037-99"},
      {"60379912", "6037-9912"},
      {"6037991234567893", "6037-9912-3456-7893"},
      {"۶۰۳۷۹۹", "۶۰۳۷-۹۹"},  // characters, not bytes
      {"e\xCC\x81" "bcde", "e\xCC\x81" "bcd-e"},
  };
  // Both directions are checked on each row, so formatting and clearing must stay exact inverses
  // for these inputs.
  for (const auto& [plain, formatted] : cases) {
    EXPECT_EQ(toPanFormat(plain), formatted);
    EXPECT_EQ(clearPanFormat(formatted), plain);
  }
  // Sixteen digits gain three dashes, one after each full group of four but none at the end: 19
  // characters.
  EXPECT_EQ(toPanFormat("6037991234567893").size(), 19u);
  // clearPanFormat drops every dash wherever it stands, not only those at group boundaries.
  EXPECT_EQ(clearPanFormat("-6-0-"), "60");
}

TEST(StringExtension, ToAvatar) {
  // A text starting with // or with no http scheme gets https: put in front, while http and https
  // URLs stay as they are.
  EXPECT_EQ(toAvatar("//cdn.example.com/logo.png"), "https://cdn.example.com/logo.png");
  EXPECT_EQ(toAvatar("http://cdn.example.com/logo.png"), "http://cdn.example.com/logo.png");
  EXPECT_EQ(toAvatar("https://cdn.example.com/logo.png"), "https://cdn.example.com/logo.png");
  EXPECT_EQ(toAvatar("cdn.example.com/logo.png"), "https:cdn.example.com/logo.png");
  EXPECT_EQ(toAvatar(""), "https:");
}

TEST(StringExtension, TrimAuthority) {
  // Every uppercase A and every 0 are removed wherever they occur: A0B0A1 keeps only B and 1.
  EXPECT_EQ(trimAuthority("A00000000000000000000000000123456789"), "123456789");
  EXPECT_EQ(trimAuthority("A0B0A1"), "B1");
  EXPECT_EQ(trimAuthority("a0"), "a");  // lowercase a stays
  EXPECT_EQ(trimAuthority(""), "");
}

TEST(StringExtension, TimeFormat) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "00:00"},   {9, "00:09"},    {59, "00:59"},     {60, "01:00"},
      {125, "02:05"}, {600, "10:00"},  {900, "15:00"},    {3599, "59:59"},
      {3600, "60:00"}, {6000, "100:00"}, {-5, "-00:05"},  {-125, "-02:05"},
  };
  // Minutes are not folded into hours, so 6000 seconds give 100:00, and a negative count puts the
  // sign before the minutes.
  for (const auto& [seconds, text] : cases) EXPECT_EQ(timeFormat(seconds), text) << seconds;
  // The most negative value is formatted without overflow: its magnitude 9223372036854775808
  // splits into 153722867280912930 minutes and 8 seconds.
  EXPECT_EQ(timeFormat(INT64_MIN), "-153722867280912930:08");
}

class Currrency : public ::testing::Test {
protected:
  // Clears the locale override so the next test reads the locale from the environment again.
  void TearDown() override { platform::text::setCurrentLocale(std::nullopt); }
};

TEST_F(Currrency, EnglishGroupsInThreesWithCommas) {
  platform::text::setCurrentLocale("en_US");
  EXPECT_EQ(currrency("1234567"), "1,234,567");
  EXPECT_EQ(currrency("1234"), "1,234");
  EXPECT_EQ(currrency("999"), "999");
  EXPECT_EQ(currrency("0"), "0");
  EXPECT_EQ(currrency("-1500"), "-1,500");
  EXPECT_EQ(currrency("9223372036854775807"), "9,223,372,036,854,775,807");  // every digit kept
  EXPECT_EQ(currrency("1234.4"), "1,234");                                   // no fraction digits
}

TEST_F(Currrency, PersianUsesItsDigitsAndSeparatorWithNothingAround) {
  platform::text::setCurrentLocale("fa_IR");
  EXPECT_EQ(currrency("1234567"), "۱٬۲۳۴٬۵۶۷");
  EXPECT_EQ(currrency("1000"), "۱٬۰۰۰");
  // Input already written in Persian digits is read as a number too.
  EXPECT_EQ(currrency("۲۵۰۰۰"), "۲۵٬۰۰۰");
}

TEST_F(Currrency, LeavesNoSpaceWhereTheSymbolStood) {
  // French puts the symbol after the number behind a no-break space.
  platform::text::setCurrentLocale("fr_FR");
  // French groups with a narrow no-break space, U+202F, and the trailing symbol and its space are
  // gone.
  EXPECT_EQ(currrency("1234567"), "1\u202F234\u202F567");
  platform::text::setCurrentLocale("de_DE");
  EXPECT_EQ(currrency("1234567"), "1.234.567");
  // The POSIX locale writes "- " between the sign and the symbol.
  platform::text::setCurrentLocale("en_US_POSIX");
  // There is no grouping here, and the space after the minus goes away together with the symbol.
  EXPECT_EQ(currrency("-1500"), "-1500");
}

TEST_F(Currrency, ReturnsTextThatIsNotANumberUnchanged) {
  for (const char* locale : {"en_US", "fa_IR"}) {
    platform::text::setCurrentLocale(locale);
    // Text that is not a whole number, including empty and spaced text, comes back exactly as
    // given in both locales.
    for (const char* text : {"abc", "", "12abc", " ", "1 2"}) EXPECT_EQ(currrency(text), text) << locale;
  }
}

}  // namespace
}  // namespace velmora
