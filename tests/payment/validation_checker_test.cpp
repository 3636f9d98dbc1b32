/*
 * Tests each ValidationChecker method by table: a check returns its input unchanged when it passes
 * and nullopt when it fails or the input is absent. Lengths are counted in user-perceived
 * characters, so rows with Persian digits, combining marks and emoji separate characters from
 * bytes. Only the card number check looks at the digits themselves; the other checks test length
 * alone. A last test shows that failing checks write nothing to the log.
 */
#include <velmora/gateway/string_extension.hpp>
#include <velmora/payment/validation_checker.hpp>

#include "support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora {
namespace {

struct Case {
  std::optional<std::string> input;
  bool passes;
  const char* what;
};

using Check = std::optional<std::string> (ValidationChecker::*)(const std::optional<std::string>&) const;

// Builds one checker and calls the member through its pointer for each row. A passing row must
// return a value equal to its input.
void expectTable(Check check, const std::vector<Case>& cases) {
  const ValidationChecker checker;
  for (const Case& c : cases) {
    const std::optional<std::string> result = (checker.*check)(c.input);
    if (c.passes) {
      EXPECT_EQ(result, c.input) << c.what;
    } else {
      EXPECT_EQ(result, std::nullopt) << c.what;
    }
  }
}

TEST(ValidationChecker, CardNumber) {
  // Exactly 16 ASCII digits with no sign, space or separator, and the Luhn sum must hold, so
  // changing only the last digit fails.
  expectTable(&ValidationChecker::cardNumberChecker,
              {
                  {"4111111111111111", true, "valid Luhn sum (doubling from the left)"},
                  {"6037990000000006", true, "another valid number"},
                  {"5555555555554444", true, "valid"},
                  {"4111111111111112", false, "last digit changed"},
                  {"6037990000000007", false, "last digit changed"},
                  {"411111111111111", false, "15 digits"},
                  {"41111111111111110", false, "17 digits"},
                  {"4111-1111-1111-1111", false, "display separators still in"},
                  {clearPanFormat("4111-1111-1111-1111"), true, "separators removed"},
                  {"+411111111111111", false, "leading plus"},
                  {"-411111111111111", false, "leading minus"},
                  {"۴۱۱۱۱۱۱۱۱۱۱۱۱۱۱۱", false, "Persian digits"},
                  {"4111 111111111111", false, "a space"},
                  {"411111111111111\xCC\x81", false, "16 characters, one with a combining mark"},
                  {"", false, "empty"},
                  {std::nullopt, false, "absent"},
              });
}

TEST(ValidationChecker, Cvv2) {
  // 3 or 4 characters pass whatever they are; three accented letters are 9 bytes but only 3
  // characters.
  expectTable(&ValidationChecker::ccv2Checker,
              {
                  {"12", false, "2 characters"},
                  {"123", true, "3 digits"},
                  {"1234", true, "4 digits"},
                  {"12345", false, "5 characters"},
                  {"12a", true, "no digit test"},
                  {"۱۲۳", true, "3 Persian digits in 6 bytes"},
                  {"۱۲۳۴۵", false, "5 Persian digits in 10 bytes"},
                  {"e\xCC\x81" "e\xCC\x81" "e\xCC\x81", true, "3 accented letters in 9 bytes"},
                  {"", false, "empty"},
                  {std::nullopt, false, "absent"},
              });
}

TEST(ValidationChecker, Password) {
  // At least 4 characters with no upper bound; an emoji with its skin tone counts as one.
  expectTable(&ValidationChecker::passChecker,
              {
                  {"123", false, "3 characters"},
                  {"1234", true, "4 characters"},
                  {"12345678901234567890", true, "no upper bound"},
                  {"abc ", true, "any characters, space included"},
                  {"سلا", false, "3 Persian letters in 6 bytes"},
                  {"سلام", true, "4 Persian letters"},
                  {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" "12", false, "3 characters, one an emoji in 8 bytes"},
                  {std::nullopt, false, "absent"},
              });
}

TEST(ValidationChecker, Year) {
  // Exactly 4 characters, with neither digits nor range checked, and the month test below works
  // the same way with 2.
  expectTable(&ValidationChecker::yearChecker,
              {
                  {"1402", true, "4 digits"},
                  {"02", false, "2 digits"},
                  {"14020", false, "5 digits"},
                  {"۱۴۰۲", true, "4 Persian digits"},
                  {"abcd", true, "no digit test"},
                  {std::nullopt, false, "absent"},
              });
}

TEST(ValidationChecker, Month) {
  expectTable(&ValidationChecker::monthChecker,
              {
                  {"3", false, "1 character"},
                  {"03", true, "2 digits"},
                  {"13", true, "no range test"},
                  {"۰۳", true, "2 Persian digits"},
                  {"3\xCC\x81", false, "1 character with a combining mark"},
                  {"003", false, "3 characters"},
                  {std::nullopt, false, "absent"},
              });
}

TEST(ValidationChecker, WritesNothingToTheConsole) {
  // The capture holds the log sink for the whole test body, so any line from the failing checks
  // would show up here.
  testing::LogCapture log;
  const ValidationChecker checker;
  checker.cardNumberChecker("4111111111111112");
  checker.ccv2Checker("12");
  checker.passChecker("1");
  EXPECT_THAT(log.lines(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace velmora
