#pragma once

// Non-throwing JSON helpers: a failure is written to the console as one line and becomes an
// absent result.

#include <velmora/payloads/codec.hpp>
#include <velmora/payloads/json_numbers.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Documents nested deeper than this are refused before they are parsed: nothing that walks a
// document (redaction, dumping, decoding) then needs more than this many levels of recursion.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Thrown for a document nested deeper than kMaxJsonDepth.
class JsonTooDeepError : public std::runtime_error {
public:
  JsonTooDeepError();
};

// Throws JsonTooDeepError when the text nests arrays and objects deeper than kMaxJsonDepth (a
// linear scan, no recursion; brackets inside strings do not count).
void checkJsonDepth(std::span<const std::uint8_t> bytes);

// nlohmann::json::parse with the depth limit checked first.
// Throws JsonTooDeepError or nlohmann's parse_error.
nlohmann::json parseJson(std::span<const std::uint8_t> bytes);
nlohmann::json parseJson(std::string_view text);

namespace detail {
void logEncodeFailure(const std::exception& error);
void logDecodeFailure(std::string_view typeName, const std::exception& error, std::span<const std::uint8_t> bytes);
// Compact JSON text; throws when a string in the document is not UTF-8.
std::string dumpJson(const nlohmann::json& document);
}  // namespace detail

// Encodes a payload (or string enumeration) as compact JSON text.
template <class T>
std::optional<std::string> toJson(const T& value) {
  try {
    return detail::dumpJson(payloads::encode(value));
  } catch (const std::exception& e) {
    detail::logEncodeFailure(e);
    return std::nullopt;
  }
}

// Decodes a payload from JSON bytes: absent bytes give absent; a failure is logged with the type's
// name, " decode json catch : ", the reason and the document as redactedForLog shows it.
template <class T>
std::optional<T> toModel(std::span<const std::uint8_t> data) {
  try {
    checkJsonDepth(data);
    return payloads::decode<T>(payloads::parseWithExactNumbers(data));
  } catch (const std::exception& e) {
    detail::logDecodeFailure(payloads::typeName<T>(), e, data);
    return std::nullopt;
  }
}

template <class T>
std::optional<T> toModel(const std::optional<std::vector<std::uint8_t>>& data) {
  if (!data) return std::nullopt;
  return toModel<T>(std::span<const std::uint8_t>(*data));
}

template <class T>
std::optional<T> toModel(const std::optional<std::string>& str) {
  if (!str) return std::nullopt;
  return toModel<T>(std::span(reinterpret_cast<const std::uint8_t*>(str->data()), str->size()));
}

// The text parsed as JSON when it is an object; absent otherwise ("Something went wrong" is logged
// when it does not parse at all).
std::optional<nlohmann::json> toDictionary(std::string_view text);

// Reads the gateway's Base64-wrapped address document {"base_url": "..."}: "==" is appended unless
// the text already holds it, characters outside the Base64 alphabet are ignored. Text that is not
// JSON gives "" (and a console line); JSON that is not an object of strings gives absent.
std::optional<std::string> basse64ToBaseURL(std::string_view text);

// Overwrites every string and number in the document, at any depth (no recursion), and leaves it
// null: for request bodies that carried card data.
void wipeJson(nlohmann::json& document);

// What a console line may show of a body. A JSON document is shown with the whole value under any
// card-data or secret key (pan, card_pan, cvv2, pin, password, secret, token, otp, card_hash,
// expire_month, expire_year and their kin, in any letter case and with or without '_' or '-', at
// any depth, arrays and objects included) replaced by "***", cut at 4 KiB. Anything else
// (not JSON, too deep) is never shown: only its length.
std::string redactedForLog(std::span<const std::uint8_t> bytes);

}  // namespace velmora
