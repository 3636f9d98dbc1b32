#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text services on ICU: regular expressions, user-perceived characters, and numbers in the
// current locale. All texts are UTF-8.
namespace velmora::platform::text {

// The number of user-perceived characters (extended grapheme clusters): three Persian letters
// count three, an emoji with a skin tone counts one, and CR LF counts one. Ill-formed bytes
// count one each.
std::size_t length(std::string_view utf8);

// The user-perceived characters of the text, as slices of it, in order.
std::vector<std::string_view> characters(std::string_view utf8);

// True when the text begins with `prefix` and the prefix ends on a character boundary, so that
// "e" is not a prefix of "e" followed by a combining accent.
bool hasPrefix(std::string_view text, std::string_view prefix);

// An ICU regular expression, compiled once. Safe to use from several threads at once.
class Regex {
public:
  // Throws std::invalid_argument when ICU refuses the pattern.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // True when the pattern matches the whole text (not just a part of it). Ill-formed UTF-8
  // never matches.
  bool matches(std::string_view text) const;

private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// The current locale, as an ICU locale identifier such as "fa_IR" or "en_US". It comes from the
// process environment (LC_ALL, then LC_NUMERIC, then LANG); "C", "POSIX" or nothing at all
// give "en_US_POSIX". Tests replace it with setCurrentLocale; nullopt goes back to the
// environment.
std::string currentLocale();
void setCurrentLocale(std::optional<std::string> locale);

// Reads the whole text with the current locale's default number format. Returns the number as
// a canonical decimal string ("1234567", "-12.5"), every digit kept; nothing when the text is
// not entirely a number.
std::optional<std::string> parseNumber(std::string_view text);

struct CurrencyStyle {
  // Replaces the locale's currency symbol. When empty, the spaces and direction marks that stood
  // beside the symbol go with it.
  std::string symbol;
  int minimumFractionDigits = 0;
  int maximumFractionDigits = 0;
};

// Formats a canonical decimal string (as parseNumber gives) in the current locale's currency
// style. Nothing when the decimal string is not a number.
std::optional<std::string> formatCurrency(std::string_view decimal, const CurrencyStyle& style);

// Removes white space (including no-break spaces) from both ends.
std::string trimWhitespace(std::string_view text);

}  // namespace velmora::platform::text
