#pragma once

#include <velmora/payloads/codec.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

struct User {
  std::optional<std::string> name;
  std::optional<std::string> avatar;
  std::optional<std::string> title;

  static constexpr std::string_view typeName = "User";
  static constexpr auto fields() {
    return std::tuple{payloads::field("name", &User::name), payloads::field("avatar", &User::avatar), payloads::field("title", &User::title)};
  }
};

struct ReceiptUser {
  std::optional<User> user;

  static constexpr std::string_view typeName = "ReceiptUser";
  static constexpr auto fields() { return std::tuple{payloads::field("user", &ReceiptUser::user)}; }
};

// The verified payment, the one document handed to the host. Every field is optional, so any JSON
// object is a receipt.
struct Receipt {
  std::optional<std::string> status;
  std::optional<std::int64_t> amount;
  std::optional<std::string> description;
  std::optional<std::string> date;
  std::optional<std::string> message;
  std::optional<std::string> provider;
  std::optional<std::string> redirect_url;
  std::optional<std::int64_t> ref_id;
  std::optional<ReceiptUser> receipt;

  // The receipt as compact JSON text; absent when it cannot be encoded.
  std::optional<std::string> toRaw() const;
  // The same JSON as an object; absent when it cannot be encoded.
  std::optional<nlohmann::json> toDictionary() const;

  static constexpr std::string_view typeName = "Receipt";
  static constexpr auto fields() {
    return std::tuple{payloads::field("status", &Receipt::status),         payloads::field("amount", &Receipt::amount),
                      payloads::field("description", &Receipt::description), payloads::field("date", &Receipt::date),
                      payloads::field("message", &Receipt::message),       payloads::field("provider", &Receipt::provider),
                      payloads::field("redirect_url", &Receipt::redirect_url), payloads::field("ref_id", &Receipt::ref_id),
                      payloads::field("receipt", &Receipt::receipt)};
  }
};

// The answer of the verification request.
struct ReceiptShaparakData {
  Receipt data;

  static constexpr std::string_view typeName = "ReceiptShaparakData";
  static constexpr auto fields() { return std::tuple{payloads::field("data", &ReceiptShaparakData::data)}; }
};

// The same receipt with every field but `receipt` required (no request decodes it).
struct ReceiptShaparakNotOk {
  std::string status;
  std::int64_t amount = 0;
  std::string description;
  std::string date;
  std::string message;
  std::int64_t ref_id = 0;
  std::optional<ReceiptUser> receipt;

  static constexpr std::string_view typeName = "ReceiptShaparakNotOk";
  static constexpr auto fields() {
    return std::tuple{payloads::field("status", &ReceiptShaparakNotOk::status),   payloads::field("amount", &ReceiptShaparakNotOk::amount),
                      payloads::field("description", &ReceiptShaparakNotOk::description),
                      payloads::field("date", &ReceiptShaparakNotOk::date),       payloads::field("message", &ReceiptShaparakNotOk::message),
                      payloads::field("ref_id", &ReceiptShaparakNotOk::ref_id),   payloads::field("receipt", &ReceiptShaparakNotOk::receipt)};
  }
};

}  // namespace velmora
