#pragma once

#include <velmora/payloads/meta.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

using payloads::field;

// The answer of the direct payment request. Status is decoded but not consulted.
struct Authority {
  std::int64_t Status = 0;
  std::optional<std::string> Authority;

  static constexpr std::string_view typeName = "Authority";
  static constexpr auto fields() {
    return std::tuple{field("Status", &velmora::Authority::Status), field("Authority", &velmora::Authority::Authority)};
  }
};

struct PaymentMethod {
  std::string provider;
  std::string status;
  std::string icon;
  std::string title;
  std::string description;

  static constexpr std::string_view typeName = "PaymentMethod";
  static constexpr auto fields() {
    return std::tuple{field("provider", &PaymentMethod::provider), field("status", &PaymentMethod::status),
                      field("icon", &PaymentMethod::icon), field("title", &PaymentMethod::title),
                      field("description", &PaymentMethod::description)};
  }
};

struct MerchantInfo {
  std::string avatar;
  std::string name;

  static constexpr std::string_view typeName = "MerchantInfo";
  static constexpr auto fields() { return std::tuple{field("avatar", &MerchantInfo::avatar), field("name", &MerchantInfo::name)}; }
};

// The answer of the checkout request for an existing authority.
struct AuthorityInfo {
  struct Data {
    std::int64_t amount = 0;
    std::string description;
    std::string type;
    std::vector<PaymentMethod> payment_methods;
    MerchantInfo merchant_info;
    std::string tracing_key;

    static constexpr std::string_view typeName = "AuthorityInfo.Data";
    static constexpr auto fields() {
      return std::tuple{field("amount", &Data::amount),         field("description", &Data::description),
                        field("type", &Data::type),             field("payment_methods", &Data::payment_methods),
                        field("merchant_info", &Data::merchant_info), field("tracing_key", &Data::tracing_key)};
    }
  };

  Meta meta;
  Data data;

  static constexpr std::string_view typeName = "AuthorityInfo";
  static constexpr auto fields() { return std::tuple{field("meta", &AuthorityInfo::meta), field("data", &AuthorityInfo::data)}; }
};

}  // namespace velmora
