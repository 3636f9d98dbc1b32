#pragma once

#include <velmora/payloads/codec.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// One past purchase of a product. Its amount is 32-bit, unlike every other amount of the gateway.
struct SkuPurchased {
  std::string product_id;
  std::string authority;
  std::int32_t amount = 0;
  std::string date;

  static constexpr std::string_view typeName = "SkuPurchased";
  static constexpr auto fields() {
    return std::tuple{payloads::field("product_id", &SkuPurchased::product_id), payloads::field("authority", &SkuPurchased::authority),
                      payloads::field("amount", &SkuPurchased::amount), payloads::field("date", &SkuPurchased::date)};
  }
};

// The answer of the purchase-history query.
struct SkuPurchasedData {
  std::optional<std::vector<SkuPurchased>> data;

  static constexpr std::string_view typeName = "SkuPurchasedData";
  static constexpr auto fields() { return std::tuple{payloads::field("data", &SkuPurchasedData::data)}; }
};

}  // namespace velmora
