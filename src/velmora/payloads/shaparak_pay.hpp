/*
 * Declares the three documents of a card payment for the codec: the success answer under data, the
 * error document with its data and meta parts, and the request body that carries the card fields.
 * Each type lists its JSON keys in fields(), named after its members, and the nested types carry
 * dotted typeNames.
 */
#pragma once

#include <velmora/payloads/codec.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The answer of a card payment that went through (HTTP 200).
struct ShaparakPayData {
  // No member is optional here, while both parts of the error document are.
  struct ShaparakPay {
    std::string identifier;  // session identifier of the verification request
    std::string token;
    std::string message;
    std::int64_t amount = 0;
    std::string card_hash;
    std::string card_pan;
    std::int64_t remaining_time = 0;
    // The rrn is held as an int64 number, here and in the error data, not as text.
    std::int64_t rrn = 0;

    static constexpr std::string_view typeName = "ShaparakPayData.ShaparakPay";
    static constexpr auto fields() {
      return std::tuple{payloads::field("identifier", &ShaparakPay::identifier), payloads::field("token", &ShaparakPay::token),
                        payloads::field("message", &ShaparakPay::message),       payloads::field("amount", &ShaparakPay::amount),
                        payloads::field("card_hash", &ShaparakPay::card_hash),   payloads::field("card_pan", &ShaparakPay::card_pan),
                        payloads::field("remaining_time", &ShaparakPay::remaining_time), payloads::field("rrn", &ShaparakPay::rrn)};
    }
  };

  ShaparakPay data;

  static constexpr std::string_view typeName = "ShaparakPayData";
  static constexpr auto fields() { return std::tuple{payloads::field("data", &ShaparakPayData::data)}; }
};

// The error document of a card payment that did not go through.
struct ShaparakPayErrorMeta {
  struct ShaparakPayErrorData {
    std::string message;  // shown to the payer
    std::int64_t switch_code = 0;
    std::int64_t rrn = 0;

    static constexpr std::string_view typeName = "ShaparakPayErrorMeta.ShaparakPayErrorData";
    static constexpr auto fields() {
      return std::tuple{payloads::field("message", &ShaparakPayErrorData::message),
                        payloads::field("switch_code", &ShaparakPayErrorData::switch_code), payloads::field("rrn", &ShaparakPayErrorData::rrn)};
    }
  };

  // code defaults to 0, and the other three members may be absent.
  struct ShaparakPayError {
    std::int64_t code = 0;
    std::optional<std::string> error_type;
    std::optional<std::string> error_message;
    // errors may be absent; when present, it is a list of strings.
    std::optional<std::vector<std::string>> errors;

    static constexpr std::string_view typeName = "ShaparakPayErrorMeta.ShaparakPayError";
    static constexpr auto fields() {
      return std::tuple{payloads::field("code", &ShaparakPayError::code), payloads::field("error_type", &ShaparakPayError::error_type),
                        payloads::field("error_message", &ShaparakPayError::error_message), payloads::field("errors", &ShaparakPayError::errors)};
    }
  };

  // Both parts are optional, so an error body that carries only one of them still fits this type.
  std::optional<ShaparakPayErrorData> data;
  std::optional<ShaparakPayError> meta;

  static constexpr std::string_view typeName = "ShaparakPayErrorMeta";
  static constexpr auto fields() {
    return std::tuple{payloads::field("data", &ShaparakPayErrorMeta::data), payloads::field("meta", &ShaparakPayErrorMeta::meta)};
  }
};

// Shape of the card-payment request body.
struct ShaparakParams {
  // Every card field is a string, so a value such as expire_month "05" keeps its leading zero.
  std::string token;
  std::string pan;
  std::string pin;
  std::string cvv2;
  std::string expire_month;
  std::string expire_year;
  std::string captcha;

  static constexpr std::string_view typeName = "ShaparakParams";
  // The key strings, not the member names, are what appear in the JSON, so changing a key changes
  // the body that is sent.
  static constexpr auto fields() {
    return std::tuple{payloads::field("token", &ShaparakParams::token), payloads::field("pan", &ShaparakParams::pan),
                      payloads::field("pin", &ShaparakParams::pin),     payloads::field("cvv2", &ShaparakParams::cvv2),
                      payloads::field("expire_month", &ShaparakParams::expire_month),
                      payloads::field("expire_year", &ShaparakParams::expire_year), payloads::field("captcha", &ShaparakParams::captcha)};
  }
};

}  // namespace velmora
