#include <velmora/payloads/json_extension.hpp>

#include <velmora/platform/crypto.hpp>
#include <velmora/platform/log.hpp>
#include <velmora/platform/utf8.hpp>

#include <algorithm>
#include <array>

namespace velmora {
namespace {

// Keys whose values are card data or payment secrets and must never reach a console line.
constexpr std::array kSecretKeys = {std::string_view("pan"), std::string_view("card_pan"), std::string_view("cvv2"),
                                    std::string_view("pin"), std::string_view("secret"), std::string_view("password")};

void redact(nlohmann::json& j) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end() && !value.is_structured()) {
        value = "***";
      } else {
        redact(value);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) redact(v);
  }
}

constexpr std::size_t kMaxLoggedBytes = 4096;

}  // namespace

namespace detail {

void logEncodeFailure(const std::exception& error) { platform::log(std::string("exception : ") + error.what()); }

void logDecodeFailure(std::string_view typeName, const std::exception& error, std::span<const std::uint8_t> bytes) {
  platform::log(std::string(typeName) + " decode json catch : " + error.what() + " , value : " + redactedForLog(bytes));
}

std::string dumpJson(const nlohmann::json& document) {
  // Strict: a string that is not UTF-8 is an encoding failure, not silently altered output.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace detail

std::string redactedForLog(std::span<const std::uint8_t> bytes) {
  try {
    auto document = nlohmann::json::parse(bytes.begin(), bytes.end());
    redact(document);
    auto text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > kMaxLoggedBytes) text = text.substr(0, kMaxLoggedBytes) + "...";
    return text;
  } catch (const std::exception&) {
    // Not JSON: nothing can be told apart, so only a bounded, readable prefix is shown.
    auto text = platform::decodeUtf8Lossy(bytes.first(std::min(bytes.size(), kMaxLoggedBytes)));
    if (bytes.size() > kMaxLoggedBytes) text += "...";
    return text;
  }
}

std::optional<nlohmann::json> toDictionary(std::string_view text) {
  try {
    auto document = nlohmann::json::parse(text);
    if (!document.is_object()) return std::nullopt;
    return document;
  } catch (const std::exception&) {
    platform::log("Something went wrong");
    return std::nullopt;
  }
}

std::optional<std::string> basse64ToBaseURL(std::string_view text) {
  std::string padded(text);
  if (padded.find("==") == std::string::npos) padded += "==";
  const auto bytes = platform::crypto::base64DecodeLenient(padded);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(bytes.begin(), bytes.end());
    // Only a document (an object or an array) counts as JSON here, not a bare value.
    if (!document.is_structured()) throw std::invalid_argument("the top level is not an object or an array");
  } catch (const std::exception& e) {
    platform::log(std::string("exception : ") + e.what());
    return std::string();
  }
  if (!document.is_object()) return std::nullopt;
  for (const auto& [key, value] : document.items()) {
    if (!value.is_string()) return std::nullopt;
  }
  const auto it = document.find("base_url");
  if (it == document.end()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace velmora
