/*
 * Implements the header's text checks and conversions. The two regular expressions are built once,
 * on first use. Numbers and digit runs are checked with plain ASCII and byte scans. Character
 * counts, prefixes and locale number formatting are left to platform::text. The functions are
 * independent and keep no state beyond the two cached patterns.
 */
#include <velmora/gateway/string_extension.hpp>

#include <velmora/platform/text.hpp>

#include <charconv>
#include <cstdio>
#include <limits>

namespace velmora {
namespace {

// The pattern is compiled on the first call and reused afterwards; C++ runs that initialisation
// once even when threads reach it together.
const platform::text::Regex& emailPattern() {
  static const platform::text::Regex pattern(R"([A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,64})");
  return pattern;
}

const platform::text::Regex& urlPattern() {
  static const platform::text::Regex pattern(
      R"(((?:http|https)://)?(?:www\.)?[\w\d\-_]+\.\w{2,3}(\.\w{2})?(/(?<=/)(?:[\w\d\-./_]+)?)?)");
  return pattern;
}

std::string removeAll(std::string_view text, char removed) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != removed) out.push_back(c);
  }
  return out;
}

std::string twoDigits(std::uint64_t value) {
  char digits[24];
  // %02llu pads to at least two digits and never truncates: 5 gives "05", 100 gives "100". The
  // buffer holds the 20 digits of the largest uint64 plus the terminator.
  std::snprintf(digits, sizeof digits, "%02llu", static_cast<unsigned long long>(value));
  return digits;
}

}  // namespace

bool isNumeric(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign or empty text fails here: "-" leaves nothing to scan.
  if (digits.empty()) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // Range check on the magnitude: -9223372036854775808 is in range, +9223372036854775808 is not.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars reports out of range above 18446744073709551615, so such magnitudes fail before the
  // int64 limit is checked.
  if (error != std::errc{} || end != digits.data() + digits.size()) return false;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return magnitude <= (negative ? limit + 1 : limit);
}

std::string toPanFormat(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  std::size_t index = 0;
  for (const std::string_view character : platform::text::characters(text)) {
    // A dash goes before every character whose index is a nonzero multiple of four, so there is
    // never a trailing dash: "1234567890" gives "1234-5678-90".
    if (index != 0 && index % 4 == 0) out.push_back('-');
    out.append(character);
    ++index;
  }
  return out;
}

std::string clearPanFormat(std::string_view text) { return removeAll(text, '-'); }

bool isEmail(std::string_view text) { return emailPattern().matches(text); }

bool isPhone(std::string_view text) {
  return !text.empty() && platform::text::hasPrefix(text, "09") && platform::text::length(text) == 11;
}

bool validURL(std::string_view text) { return urlPattern().matches(text); }

std::string currrency(std::string_view text) {
  const std::optional<std::string> number = platform::text::parseNumber(text);
  // Text the locale cannot read as a number is returned as given, and so is a number the formatter
  // refuses.
  if (!number) return std::string(text);
  const std::optional<std::string> formatted =
      platform::text::formatCurrency(*number, {.symbol = "", .minimumFractionDigits = 0, .maximumFractionDigits = 0});
  if (!formatted) return std::string(text);
  // The emptied symbol leaves the spaces that stood beside it in the locale's pattern.
  return platform::text::trimWhitespace(*formatted);
}

std::string toAvatar(std::string_view text) {
  if (platform::text::hasPrefix(text, "http")) return std::string(text);
  return "https:" + std::string(text);
}

// "A00012B0" loses its zeros to "A12B", then its "A" to "12B".
std::string trimAuthority(std::string_view text) { return removeAll(removeAll(text, '0'), 'A'); }

bool isOrv(std::string_view text) { return platform::text::hasPrefix(text, "vexo://"); }

std::string timeFormat(std::int64_t seconds) {
  // Work on the magnitude in unsigned arithmetic so that the most negative value has one.
  const bool negative = seconds < 0;
  const std::uint64_t magnitude =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
  std::string out(negative ? "-" : "");
  out += twoDigits(magnitude / 60);
  out += ':';
  out += twoDigits(magnitude % 60);
  return out;
}

}  // namespace velmora

namespace velmora {

std::string toLatinDigits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // At the last byte, next is 0, which fits neither range, so a trailing lead byte is copied
    // alone.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    // U+06F0..U+06F9 is DB B0..DB B9 in UTF-8, U+0660..U+0669 is D9 A0..D9 A9.
    if (lead == 0xDB && next >= 0xB0 && next <= 0xB9) {
      out += static_cast<char>('0' + (next - 0xB0));
      // Skips the continuation byte already consumed: DB B1 DB B2 gives "12".
      ++i;
    } else if (lead == 0xD9 && next >= 0xA0 && next <= 0xA9) {
      out += static_cast<char>('0' + (next - 0xA0));
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace velmora
