#pragma once

// Non-throwing JSON helpers: a failure is written to the console as one line and becomes an
// absent result.

#include <velmora/payloads/codec.hpp>
#include <velmora/payloads/json_numbers.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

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
// name, " decode json catch : ", the reason and the document (card data blanked out).
template <class T>
std::optional<T> toModel(std::span<const std::uint8_t> data) {
  try {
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

// A copy of a JSON text that is safe for a console line: values under card-data keys are blanked.
std::string redactedForLog(std::span<const std::uint8_t> bytes);

}  // namespace velmora
