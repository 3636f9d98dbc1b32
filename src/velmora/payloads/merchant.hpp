#pragma once

#include <velmora/payloads/codec.hpp>

#include <string>

namespace velmora {

// The payee as the card-payment details describe it. Its id is a string, unlike the payment's own.
struct Merchant {
  std::string id;
  std::string name;
  std::string domain;
  std::string logo;

  static constexpr std::string_view typeName = "Merchant";
  static constexpr auto fields() {
    return std::tuple{payloads::field("id", &Merchant::id), payloads::field("name", &Merchant::name), payloads::field("domain", &Merchant::domain),
                      payloads::field("logo", &Merchant::logo)};
  }
};

}  // namespace velmora
