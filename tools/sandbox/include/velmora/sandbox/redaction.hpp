#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <velmora/sandbox/exchange.hpp>

namespace velmora::sandbox {

// What replaces a value that is not kept at all.
inline constexpr std::string_view kRedactedMarker = "[redacted]";

// Documents nested deeper than this are refused before they are parsed.
inline constexpr std::size_t kMaxJsonDepth = 64;

// "603799******4455": the first six and last four digits of a card number; a value too short to
// keep ten digits of (fewer than 13 characters) becomes the marker.
std::string maskPan(std::string_view pan);

// Masks card numbers and drops expiry, CVV2, passwords and secrets of one exchange in place: its
// query, headers, request body and response body. JSON bodies are judged by member name at any
// depth (names compared without regard to case); form bodies, queries and headers by parameter or
// header name; and in any text, a run of 13 to 19 digits that passes the Luhn check is masked as a
// card number.
void redact(Exchange& exchange);

// True when no array or object of the JSON text (valid or not) nests deeper than `limit`.
bool jsonDepthWithin(std::string_view text, std::size_t limit = kMaxJsonDepth);

}  // namespace velmora::sandbox
