#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <velmora/payloads/product_info.hpp>

namespace velmora::sandbox {

// The merchant the sandbox serves. Image values that begin with a single "/" name a file of the
// sandbox itself and are answered as absolute addresses on it.
struct SeedMerchant {
  std::string id;  // 36 characters, the form of the gateway's merchant identifiers
  std::string name;
  std::string title;
  std::string avatar;
  std::string domain;
  std::string logo;
};

// A product sold under an SKU id. `info.merchant` is always the seed's merchant.
struct SeedProduct {
  std::string id;
  ProductInfo info;
};

// A discount code; `product_id` empty means any product whose coupons are active.
struct SeedCoupon {
  std::string code;
  std::string product_id;
  std::int64_t discount_amount = 0;
};

// A card the card switch knows. The expiry is solar (year "1405", month "07").
struct TestCard {
  std::string label;  // how tests and the README name it, e.g. "approved"
  std::string pan;
  std::string cvv2;
  std::string expire_year;
  std::string expire_month;
  std::int64_t balance = 0;  // rials; a payment above it is declined for insufficient funds
  bool expired = false;      // the issuer declines it as expired whatever date is typed
  std::string mobile;        // where its dynamic passwords would be sent
};

// A completed SKU purchase made before the sandbox started.
struct SeedPurchase {
  std::string product_id;
  std::string authority;
  std::int32_t amount = 0;
  std::string date;
  std::string card_pan;
  std::string mobile;
  std::string email;
};

// Everything the gateway knows when it starts. The JSON form (toJson/fromJson) is the shape of
// a --seed file: {"merchant", "products", "coupons", "cards", "purchases"}.
struct Seed {
  SeedMerchant merchant;
  std::vector<SeedProduct> products;
  std::vector<SeedCoupon> coupons;
  std::vector<TestCard> cards;
  std::vector<SeedPurchase> purchases;

  // The compiled-in test world (listed in tools/sandbox/README.md).
  static Seed builtIn();
  // Throws std::invalid_argument naming what does not fit.
  static Seed fromJson(const nlohmann::json& document);
  // Reads and parses a seed file; throws std::invalid_argument (also when it cannot be read).
  static Seed load(const std::string& path);
  nlohmann::json toJson() const;

  // Lookups; they throw std::out_of_range for an unknown name.
  const TestCard& card(std::string_view label) const;
  const SeedProduct& product(std::string_view id) const;
  const SeedCoupon& coupon(std::string_view code) const;
};

}  // namespace velmora::sandbox
