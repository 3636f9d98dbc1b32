#include <velmora/payloads/json_extension.hpp>

#include <velmora/platform/crypto.hpp>
#include <velmora/platform/log.hpp>

#include <algorithm>
#include <array>

namespace velmora {
namespace {

// Keys whose values are card data or payment secrets, written lowercase without '_' or '-': a key
// is compared in that form, so "Card_Pan", "cardPan" and "CARD-PAN" all match "cardpan".
constexpr std::array kSecretKeys = {
    std::string_view("pan"),         std::string_view("cardpan"),    std::string_view("cardnumber"),
    std::string_view("cvv2"),        std::string_view("cvv"),        std::string_view("ccv2"),
    std::string_view("pin"),         std::string_view("password"),   std::string_view("pass"),
    std::string_view("otp"),         std::string_view("secret"),     std::string_view("secretkey"),
    std::string_view("token"),       std::string_view("cardhash"),   std::string_view("expiremonth"),
    std::string_view("expireyear"),  std::string_view("expiry"),     std::string_view("expiredate"),
};

bool isSecretKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (const char c : key) {
    if (c == '_' || c == '-') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), folded) != kSecretKeys.end();
}

// Documents reaching here came through parseJson, so the recursion is bounded by kMaxJsonDepth.
void redact(nlohmann::json& j) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (isSecretKey(key)) {
        value = "***";
      } else {
        redact(value);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) redact(v);
  }
}

// Digit runs this long in a reason text may be card numbers (a value that did not fit a member);
// they are never shown.
constexpr std::size_t kLongestShownDigitRun = 11;

std::string withoutLongDigitRuns(std::string text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++run;
      continue;
    }
    if (run > kLongestShownDigitRun) text.replace(i - run, run, run, '*');
    run = 0;
  }
  return text;
}

// Why a body did not decode, in words that never quote the body: nlohmann's parse errors repeat
// the last bytes they read, which may be a card number.
std::string reasonFor(const std::exception& error) {
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
    return "dataCorrupted: not valid JSON (at byte " + std::to_string(parse->byte) + ")";
  }
  return withoutLongDigitRuns(error.what());
}

constexpr std::size_t kMaxLoggedBytes = 4096;

}  // namespace

void checkJsonDepth(std::span<const std::uint8_t> bytes) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const std::uint8_t c : bytes) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) throw JsonTooDeepError();
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

JsonTooDeepError::JsonTooDeepError()
    : std::runtime_error("dataCorrupted: the document is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels") {}

nlohmann::json parseJson(std::span<const std::uint8_t> bytes) {
  checkJsonDepth(bytes);
  return nlohmann::json::parse(bytes.begin(), bytes.end());
}

nlohmann::json parseJson(std::string_view text) {
  return parseJson(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace detail {

void logEncodeFailure(const std::exception& error) { platform::log("exception : " + reasonFor(error)); }

void logDecodeFailure(std::string_view typeName, const std::exception& error, std::span<const std::uint8_t> bytes) {
  platform::log(std::string(typeName) + " decode json catch : " + reasonFor(error) + " , value : " + redactedForLog(bytes));
}

namespace {

// Collects serialised text in a string that never leaves a copy behind: when it must grow, the
// old buffer is wiped before it is freed (request bodies hold card fields).
class WipingStringOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
  explicit WipingStringOutput(std::string& out) : out_(out) {}

  void write_character(char c) override {
    reserveFor(1);
    out_.push_back(c);
  }
  void write_characters(const char* s, std::size_t length) override {
    reserveFor(length);
    out_.append(s, length);
  }

private:
  void reserveFor(std::size_t more) {
    if (out_.size() + more <= out_.capacity()) return;
    std::string bigger;
    bigger.reserve(std::max(out_.capacity() * 2, out_.size() + more));
    bigger.append(out_);
    platform::crypto::wipe(out_);
    out_.swap(bigger);
  }

  std::string& out_;
};

}  // namespace

std::string dumpJson(const nlohmann::json& document) {
  std::string out;
  out.reserve(1024);
  try {
    // Strict: a string that is not UTF-8 is an encoding failure, not silently altered output.
    nlohmann::detail::serializer<nlohmann::json> serializer(std::make_shared<WipingStringOutput>(out), ' ',
                                                           nlohmann::json::error_handler_t::strict);
    serializer.dump(document, false, false, 0);
  } catch (...) {
    platform::crypto::wipe(out);
    throw;
  }
  return out;
}

}  // namespace detail

std::string redactedForLog(std::span<const std::uint8_t> bytes) {
  nlohmann::json document;
  try {
    document = parseJson(bytes);
  } catch (const std::exception&) {
    // Nothing in it can be told apart from card data, so none of it is shown.
    return "(not JSON, " + std::to_string(bytes.size()) + " bytes)";
  }
  redact(document);
  auto text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > kMaxLoggedBytes) text = text.substr(0, kMaxLoggedBytes) + "...";
  return text;
}

void wipeJson(nlohmann::json& document) {
  std::vector<nlohmann::json*> pending{&document};
  while (!pending.empty()) {
    nlohmann::json* j = pending.back();
    pending.pop_back();
    if (j->is_string()) {
      platform::crypto::wipe(j->get_ref<std::string&>());
    } else if (j->is_number_integer()) {
      *j = 0;
    } else if (j->is_number_float()) {
      *j = 0.0;
    } else if (j->is_structured()) {
      for (auto& child : *j) pending.push_back(&child);
    }
  }
  // Only now: destroying the containers frees what was just overwritten.
  document = nullptr;
}

std::optional<nlohmann::json> toDictionary(std::string_view text) {
  try {
    auto document = parseJson(text);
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
    document = parseJson(bytes);
    // Only a document (an object or an array) counts as JSON here, not a bare value.
    if (!document.is_structured()) throw std::invalid_argument("the top level is not an object or an array");
  } catch (const std::exception& e) {
    detail::logEncodeFailure(e);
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
