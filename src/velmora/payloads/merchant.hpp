#pragma once

#include <velmora/payloads/codec.hpp>

#include <string>

namespace velmora {

using payloads::field;

// The payee as the card-payment details describe it. Its id is a string, unlike the payment's own.
struct Merchant {
  std::string id;
  std::string name;
  std::string domain;
  std::string logo;

  static constexpr std::string_view typeName = "Merchant";
  static constexpr auto fields() {
    return std::tuple{field("id", &Merchant::id), field("name", &Merchant::name), field("domain", &Merchant::domain),
                      field("logo", &Merchant::logo)};
  }
};

}  // namespace velmora
