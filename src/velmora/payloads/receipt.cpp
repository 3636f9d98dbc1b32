/*
 * Encodes a receipt to compact JSON text, and to a document by reading that text back.
 */
#include <velmora/payloads/receipt.hpp>

#include <velmora/payloads/json_extension.hpp>

namespace velmora {

std::optional<std::string> Receipt::toRaw() const { return toJson(*this); }

std::optional<nlohmann::json> Receipt::toDictionary() const {
  const auto raw = toRaw();
  if (!raw) return std::nullopt;
  // Qualified so that it reaches the free toDictionary, not this member.
  return velmora::toDictionary(*raw);
}

}  // namespace velmora
