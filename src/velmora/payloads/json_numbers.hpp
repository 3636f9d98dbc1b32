#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmora::payloads {

// JSON text to a document, like nlohmann::json::parse, but reading numbers exactly. A number
// written with a fraction or an exponent whose exact value is a whole number within the range of
// int64 or uint64 ("12.0", "1.2e1", "12345678901234567.0") becomes that integer; any other such
// number stays a float, and a float is never accepted where the codec wants an integer. So no
// number is rounded on its way into an integer member. Throws nlohmann's parse_error.
nlohmann::json parseWithExactNumbers(std::span<const std::uint8_t> bytes);
nlohmann::json parseWithExactNumbers(std::string_view text);

namespace detail {
// The integer that the text of a JSON number denotes exactly, when it is whole and within int64
// (negative) or uint64 (zero or positive); absent otherwise.
std::optional<nlohmann::json> exactWholeNumber(std::string_view lexeme);
}  // namespace detail

}  // namespace velmora::payloads
