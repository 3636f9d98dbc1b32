/*
 * Declares the answers of the direct payment request and of the authority checkout request as
 * plain structs, each listing its JSON keys once in fields() for the shared codec. Every member
 * not held in std::optional is required, which means all of them except Authority::Authority. A
 * missing, null or mistyped required member refuses the whole document. Data nests the payment
 * method list and the merchant record, decoded by the same rules. typeName is the name shown in
 * console lines.
 */
#pragma once

#include <velmora/payloads/meta.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The answer of the direct payment request. Status is decoded but not consulted.
struct Authority {
  // Required, and it must be a whole number within int64.
  std::int64_t Status = 0;
  // Absent when the key is missing or null; an empty string is still present.
  std::optional<std::string> Authority;

  static constexpr std::string_view typeName = "Authority";
  static constexpr auto fields() {
    // The member pointer is qualified because, inside this struct, the name Authority means the
    // data member, which hides the type's own name.
    return std::tuple{payloads::field("Status", &velmora::Authority::Status), payloads::field("Authority", &velmora::Authority::Authority)};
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
    return std::tuple{payloads::field("provider", &PaymentMethod::provider), payloads::field("status", &PaymentMethod::status),
                      payloads::field("icon", &PaymentMethod::icon), payloads::field("title", &PaymentMethod::title),
                      payloads::field("description", &PaymentMethod::description)};
  }
};

struct MerchantInfo {
  std::string avatar;
  std::string name;

  static constexpr std::string_view typeName = "MerchantInfo";
  static constexpr auto fields() { return std::tuple{payloads::field("avatar", &MerchantInfo::avatar), payloads::field("name", &MerchantInfo::name)}; }
};

// The answer of the checkout request for an existing authority.
struct AuthorityInfo {
  struct Data {
    // "12.0" decodes as 12, while "12.5" refuses the document.
    std::int64_t amount = 0;
    std::string description;
    std::string type;
    // An empty array is accepted, but every element must carry all five string keys.
    std::vector<PaymentMethod> payment_methods;
    MerchantInfo merchant_info;
    std::string tracing_key;

    static constexpr std::string_view typeName = "AuthorityInfo.Data";
    static constexpr auto fields() {
      // Fields are decoded in this listed order, so the first failing one here is the one the
      // error names.
      return std::tuple{payloads::field("amount", &Data::amount),         payloads::field("description", &Data::description),
                        payloads::field("type", &Data::type),             payloads::field("payment_methods", &Data::payment_methods),
                        payloads::field("merchant_info", &Data::merchant_info), payloads::field("tracing_key", &Data::tracing_key)};
    }
  };

  Meta meta;
  Data data;

  static constexpr std::string_view typeName = "AuthorityInfo";
  static constexpr auto fields() { return std::tuple{payloads::field("meta", &AuthorityInfo::meta), payloads::field("data", &AuthorityInfo::data)}; }
};

}  // namespace velmora
