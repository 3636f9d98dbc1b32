#pragma once

#include <optional>
#include <string>

namespace velmora {

// The card-field checks. Each returns its input when it passes and nothing when it fails (an
// absent input always fails). Lengths count user-perceived characters; nothing is trimmed or
// converted, so display separators must be removed before the card number is checked.
class ValidationChecker {
public:
  // 16 digits 0-9 whose Luhn sum is a multiple of 10.
  std::optional<std::string> cardNumberChecker(const std::optional<std::string>& value) const;
  // 3 or 4 characters of any kind.
  std::optional<std::string> ccv2Checker(const std::optional<std::string>& value) const;
  // At least 4 characters of any kind.
  std::optional<std::string> passChecker(const std::optional<std::string>& value) const;
  // Exactly 4 characters.
  std::optional<std::string> yearChecker(const std::optional<std::string>& value) const;
  // Exactly 2 characters.
  std::optional<std::string> monthChecker(const std::optional<std::string>& value) const;
};

}  // namespace velmora
