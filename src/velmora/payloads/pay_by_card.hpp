#pragma once

#include <velmora/payloads/meta.hpp>

#include <optional>
#include <string>

namespace velmora {

// The answer of the pay-by-card start for an authority.
struct PayByCard {
  struct Data {
    struct Params {
      std::optional<std::string> otp;     // address of the dynamic-password request
      std::optional<std::string> token;   // card-payment session token
      std::optional<std::string> params;  // Base64 address document of the card-payment host

      static constexpr std::string_view typeName = "PayByCard.Data.Params";
      static constexpr auto fields() {
        return std::tuple{payloads::field("otp", &Params::otp), payloads::field("token", &Params::token), payloads::field("params", &Params::params)};
      }
    };

    std::string method;
    std::string endpoint;
    std::optional<Params> params;

    static constexpr std::string_view typeName = "PayByCard.Data";
    static constexpr auto fields() {
      return std::tuple{payloads::field("method", &Data::method), payloads::field("endpoint", &Data::endpoint), payloads::field("params", &Data::params)};
    }
  };

  Meta meta;
  Data data;

  static constexpr std::string_view typeName = "PayByCard";
  static constexpr auto fields() { return std::tuple{payloads::field("meta", &PayByCard::meta), payloads::field("data", &PayByCard::data)}; }
};

// The document inside PayByCard.Data.Params.params.
struct Params {
  std::string base_url;

  static constexpr std::string_view typeName = "Params";
  static constexpr auto fields() { return std::tuple{payloads::field("base_url", &Params::base_url)}; }
};

// Shape of the dynamic-password request body.
struct OTP {
  std::string pan;
  std::string token;

  static constexpr std::string_view typeName = "OTP";
  static constexpr auto fields() { return std::tuple{payloads::field("pan", &OTP::pan), payloads::field("token", &OTP::token)}; }
};

}  // namespace velmora
