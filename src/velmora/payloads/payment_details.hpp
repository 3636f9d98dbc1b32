#pragma once

#include <velmora/payloads/merchant.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// Payment service provider; its logo is shown on the card screen.
struct PSP {
  std::string logo;
  std::string name;

  static constexpr std::string_view typeName = "PSP";
  static constexpr auto fields() { return std::tuple{payloads::field("logo", &PSP::logo), payloads::field("name", &PSP::name)}; }
};

// The answer of the payment-details request at the card-payment host.
struct PaymentDetails {
  struct Data {
    std::int64_t id = 0;          // payment number shown to the payer
    std::int64_t amount = 0;      // rials
    std::string description;
    std::string secret;           // key of the second encryption stage of the card fields
    std::optional<Merchant> merchant;
    std::optional<PSP> psp;
    std::int64_t remaining_time = 0;

    static constexpr std::string_view typeName = "PaymentDetails.Data";
    static constexpr auto fields() {
      return std::tuple{payloads::field("id", &Data::id),         payloads::field("amount", &Data::amount),
                        payloads::field("description", &Data::description), payloads::field("secret", &Data::secret),
                        payloads::field("merchant", &Data::merchant), payloads::field("psp", &Data::psp),
                        payloads::field("remaining_time", &Data::remaining_time)};
    }
  };

  std::optional<Data> data;

  static constexpr std::string_view typeName = "PaymentDetails";
  static constexpr auto fields() { return std::tuple{payloads::field("data", &PaymentDetails::data)}; }
};

}  // namespace velmora
