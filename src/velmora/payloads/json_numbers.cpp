/*
 * Parses JSON into an nlohmann document, turning each float lexeme whose exact value is whole and
 * fits int64 or uint64 into that integer. exactWholeNumber works on the lexeme's text and never on
 * the rounded double. ExactNumbers forwards every SAX event to nlohmann's document builder, except
 * that number_float first tries exactWholeNumber. parseWithExactNumbers runs sax_parse with that
 * handler and returns what it built.
 */
#include <velmora/payloads/json_numbers.hpp>

#include <limits>
#include <string>

namespace velmora::payloads {
namespace detail {

std::optional<nlohmann::json> exactWholeNumber(std::string_view text) {
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  std::string digits;  // every significant digit, integer part then fraction
  long long scale = 0;  // the value is digits * 10^scale
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, any = true) digits.push_back(text[i]);
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, any = true) {
      digits.push_back(text[i]);
      --scale;
    }
  }
  // A lexeme with no digit on either side of the point, as in "-" or "-.e5", is not a number.
  if (!any) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    long long exponent = 0;
    bool expDigits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, expDigits = true) {
      if (exponent < 1'000'000) exponent = exponent * 10 + (text[i] - '0');  // far beyond any range already
    }
    if (!expDigits) return std::nullopt;
    scale += minus ? -exponent : exponent;
  }
  if (i != text.size()) return std::nullopt;

  const auto firstSignificant = digits.find_first_not_of('0');
  // All digits zero, as in "0.00" or "-0e3", gives zero: int64 when a minus was written, else
  // uint64.
  if (firstSignificant == std::string::npos) {
    return negative ? nlohmann::json(std::int64_t{0}) : nlohmann::json(std::uint64_t{0});
  }
  digits.erase(0, firstSignificant);
  if (scale < 0) {
    // Whole only when every digit after the point is zero.
    const auto fraction = static_cast<std::size_t>(-scale);
    // Example "0.5": after stripping, digits are "5" and the fraction is 1, so the value is below
    // one.
    if (fraction >= digits.size()) return std::nullopt;  // 0 < |value| < 1
    // Example "12.50": digits "1250", fraction 2, and the last two digits hold a 5, so the value
    // is not whole; "12.00" passes and resizes to "12".
    if (digits.find_first_not_of('0', digits.size() - fraction) != std::string::npos) return std::nullopt;
    digits.resize(digits.size() - fraction);
  } else {
    // Checked before appending, so a large scale never builds a long string; 20 digits is the
    // length of uint64's maximum.
    if (digits.size() + static_cast<std::size_t>(scale) > 20) return std::nullopt;  // beyond uint64
    digits.append(static_cast<std::size_t>(scale), '0');
  }
  if (digits.size() > 20) return std::nullopt;
  // At most 20 digits: accumulate with an overflow check against uint64.
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Twenty digits can still exceed uint64's maximum; this stops before magnitude * 10 + d wraps.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  if (!negative) return nlohmann::json(magnitude);
  // 2^63 is the magnitude of int64's minimum; it cannot be negated as int64, so it is mapped to
  // the minimum directly.
  constexpr auto minMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (magnitude > minMagnitude) return std::nullopt;
  return nlohmann::json(magnitude == minMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude));
}

}  // namespace detail

namespace {

using Json = nlohmann::json;

// nlohmann's own document builder, with float numbers read again from their text.
class ExactNumbers {
public:
  // True lets the builder throw parse_error on bad input rather than return false.
  explicit ExactNumbers(Json& result) : dom_(result, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  // The token's text comes with the double, so whole values are rebuilt exactly; all others keep
  // the parser's double.
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    if (auto whole = detail::exactWholeNumber(text)) {
      if (whole->is_number_unsigned()) return dom_.number_unsigned(whole->get<std::uint64_t>());
      return dom_.number_integer(whole->get<std::int64_t>());
    }
    return dom_.number_float(v, text);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);
  }

private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
};

}  // namespace

nlohmann::json parseWithExactNumbers(std::span<const std::uint8_t> bytes) {
  Json result;
  ExactNumbers builder(result);
  // Its return is unchecked, because errors arrive as exceptions from the builder.
  Json::sax_parse(bytes.begin(), bytes.end(), &builder);
  return result;
}

nlohmann::json parseWithExactNumbers(std::string_view text) {
  return parseWithExactNumbers(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace velmora::payloads
