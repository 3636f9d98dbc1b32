/*
 * Checks the card screen's fields by length in characters; the card number is also checked for
 * digits and the Luhn rule. Each checker goes through checked, which returns the value unchanged
 * when it passes and nullopt when it is absent or fails.
 */
#include <velmora/payment/validation_checker.hpp>

#include <velmora/gateway/string_extension.hpp>
#include <velmora/platform/text.hpp>

namespace velmora {
namespace {

template <typename Passes>
std::optional<std::string> checked(const std::optional<std::string>& value, Passes passes) {
  // An absent value never reaches the predicate.
  if (value && passes(*value)) return value;
  return std::nullopt;
}

bool luhnValid(const std::string& digits) {
  int sum = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Relies on ASCII digits, which cardNumberChecker ensures before calling. For
    // "4111111111111111", the even indexes give 8 + 7×2 = 22 and the odd ones give 8, so the sum
    // is 30, which is valid.
    int digit = digits[i] - '0';
    // Positions counted from 1 on the left: the odd ones of a 16-digit number are the ones that
    // the Luhn rule doubles.
    if (i % 2 == 0) {
      digit *= 2;
      // Replaces a two-digit product by its digit sum: 7 doubled is 14, which becomes 5.
      if (digit > 9) digit -= 9;
    }
    sum += digit;
  }
  return sum % 10 == 0;
}

}  // namespace

std::optional<std::string> ValidationChecker::cardNumberChecker(const std::optional<std::string>& value) const {
  return checked(value, [](const std::string& text) {
    // The character count and the byte range check must both pass, so only 16 ASCII digits reach
    // luhnValid.
    if (platform::text::length(text) != 16 || !isNumeric(text)) return false;
    for (const char c : text) {
      if (c < '0' || c > '9') return false;
    }
    return text.size() == 16 && luhnValid(text);
  });
}

std::optional<std::string> ValidationChecker::ccv2Checker(const std::optional<std::string>& value) const {
  return checked(value, [](const std::string& text) {
    const std::size_t length = platform::text::length(text);
    return length == 3 || length == 4;
  });
}

std::optional<std::string> ValidationChecker::passChecker(const std::optional<std::string>& value) const {
  // Four characters or more; no upper bound is set here.
  return checked(value, [](const std::string& text) { return platform::text::length(text) >= 4; });
}

std::optional<std::string> ValidationChecker::yearChecker(const std::optional<std::string>& value) const {
  // Only the length is checked here: "2027" passes, and so would any other four characters.
  return checked(value, [](const std::string& text) { return platform::text::length(text) == 4; });
}

std::optional<std::string> ValidationChecker::monthChecker(const std::optional<std::string>& value) const {
  return checked(value, [](const std::string& text) { return platform::text::length(text) == 2; });
}

}  // namespace velmora
