#pragma once

#include <velmora/payloads/codec.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// The answer of a coupon check for a product.
struct SKUCouponMeta {
  struct SKUCoupon {
    std::int64_t discount_amount = 0;
    // On the way from the coupon screen to the product screen it carries the typed coupon code.
    std::optional<std::string> message;

    static constexpr std::string_view typeName = "SKUCouponMeta.SKUCoupon";
    static constexpr auto fields() {
      return std::tuple{payloads::field("discount_amount", &SKUCoupon::discount_amount), payloads::field("message", &SKUCoupon::message)};
    }
  };

  SKUCoupon meta;

  static constexpr std::string_view typeName = "SKUCouponMeta";
  static constexpr auto fields() { return std::tuple{payloads::field("meta", &SKUCouponMeta::meta)}; }
};

}  // namespace velmora
