#include <velmora/payloads/receipt.hpp>

#include <velmora/gateway/json_extension.hpp>
#include <velmora/platform/log.hpp>

namespace velmora {

std::optional<std::string> Receipt::toRaw() const { return toJson(*this); }

std::optional<nlohmann::json> Receipt::toDictionary() const {
  const auto raw = toRaw();
  if (!raw) return std::nullopt;
  try {
    auto document = nlohmann::json::parse(*raw);
    if (!document.is_object()) return std::nullopt;
    return document;
  } catch (const std::exception&) {
    platform::log("Something went wrong");
    return std::nullopt;
  }
}

}  // namespace velmora
