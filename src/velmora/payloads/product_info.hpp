/*
 * Declares the product answer and the tables the codec reads it with: an input status enum with
 * its JSON strings, the product with its merchant, four buyer inputs and request flags, and two
 * wrappers whose only member is data. The four inputs share one template and are told apart by an
 * int tag that only picks their typeName. The isShow helpers decide from a status whether the form
 * shows an input, and title gives the mark beside it.
 */
#pragma once

#include <velmora/payloads/codec.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// Whether the product form shows a buyer input, and how it is marked.
enum class RequiredFieldPlaceHolderEnum { optional, required, hidden };

// The mark shown beside an input: "(اختیاری)", "(اجباری)" or nothing for a hidden one.
const std::string& title(RequiredFieldPlaceHolderEnum status);
// Forwards to title and returns the same reference.
inline const std::string& statusTitle(RequiredFieldPlaceHolderEnum status) { return title(status); }

}  // namespace velmora

// Pairs each status with its JSON string, e.g. "required" with
// RequiredFieldPlaceHolderEnum::required; it is specialised in velmora::payloads, so it sits
// outside namespace velmora.
template <>
struct velmora::payloads::EnumStrings<velmora::RequiredFieldPlaceHolderEnum> {
  using E = velmora::RequiredFieldPlaceHolderEnum;
  static constexpr std::string_view typeName = "RequiredFieldPlaceHolderEnum";
  static constexpr std::array values{std::pair{E::optional, std::string_view("optional")},
                                     std::pair{E::required, std::string_view("required")},
                                     std::pair{E::hidden, std::string_view("hidden")}};
};

namespace velmora {

// One purchasable product, as the merchant configured it.
struct ProductInfo {
  // A separate type from velmora::Merchant, with avatar and title in place of id, domain and logo.
  struct Merchant {
    std::string name;
    std::string avatar;  // may lack a scheme; the product screen then puts "https:" in front
    std::string title;

    static constexpr std::string_view typeName = "ProductInfo.Merchant";
    static constexpr auto fields() {
      return std::tuple{payloads::field("name", &Merchant::name), payloads::field("avatar", &Merchant::avatar), payloads::field("title", &Merchant::title)};
    }
  };

  // The four buyer inputs of the product form: four distinct types of one shape.
  template <int Tag>
  struct Input {
    // A default-constructed input is hidden, so its isShow helper reports false.
    RequiredFieldPlaceHolderEnum status = RequiredFieldPlaceHolderEnum::hidden;
    std::string placeholder;

    // Tag picks the name only; 3 and any tag other than 0, 1 or 2 yield the Description name.
    static constexpr std::string_view typeName = Tag == 0   ? "ProductInfo.RequiredField.Name"
                                                 : Tag == 1 ? "ProductInfo.RequiredField.Email"
                                                 : Tag == 2 ? "ProductInfo.RequiredField.Mobile"
                                                            : "ProductInfo.RequiredField.Description";
    static constexpr auto fields() {
      return std::tuple{payloads::field("status", &Input::status), payloads::field("placeholder", &Input::placeholder)};
    }
  };

  // The aliases make name, email, mobile and description four distinct types, so each carries its
  // own typeName.
  struct RequiredField {
    using Name = Input<0>;
    using Email = Input<1>;
    using Mobile = Input<2>;
    using Description = Input<3>;

    Name name;
    Email email;
    Mobile mobile;
    Description description;

    static constexpr std::string_view typeName = "ProductInfo.RequiredField";
    static constexpr auto fields() {
      return std::tuple{payloads::field("name", &RequiredField::name), payloads::field("email", &RequiredField::email),
                        payloads::field("mobile", &RequiredField::mobile), payloads::field("description", &RequiredField::description)};
    }
  };

  struct Request {
    // In a default-constructed Request all three flags are false, and referrer is the only member
    // that may be absent.
    bool is_telegram = false;
    bool is_new_system = false;
    bool is_coupon_active = false;
    std::optional<std::string> referrer;

    static constexpr std::string_view typeName = "ProductInfo.Request";
    static constexpr auto fields() {
      return std::tuple{payloads::field("is_telegram", &Request::is_telegram), payloads::field("is_new_system", &Request::is_new_system),
                        payloads::field("is_coupon_active", &Request::is_coupon_active), payloads::field("referrer", &Request::referrer)};
    }
  };

  std::int64_t price = 0;
  std::optional<std::string> description;
  Merchant merchant;
  RequiredField required_fields;
  Request request;

  // Only hidden hides an input; optional and required both show it and differ just in the mark
  // from title.
  bool isShowNameField() const { return required_fields.name.status != RequiredFieldPlaceHolderEnum::hidden; }
  bool isShowEmailField() const { return required_fields.email.status != RequiredFieldPlaceHolderEnum::hidden; }
  bool isShowMobileField() const { return required_fields.mobile.status != RequiredFieldPlaceHolderEnum::hidden; }
  bool isShowDescriptionField() const { return required_fields.description.status != RequiredFieldPlaceHolderEnum::hidden; }

  static constexpr std::string_view typeName = "ProductInfo";
  static constexpr auto fields() {
    return std::tuple{payloads::field("price", &ProductInfo::price), payloads::field("description", &ProductInfo::description),
                      payloads::field("merchant", &ProductInfo::merchant), payloads::field("required_fields", &ProductInfo::required_fields),
                      payloads::field("request", &ProductInfo::request)};
  }
};

// The whole answer of the product request.
struct ProductInfoData {
  // The product sits under a "data" key in the answer.
  ProductInfo data;

  static constexpr std::string_view typeName = "ProductInfoData";
  static constexpr auto fields() { return std::tuple{payloads::field("data", &ProductInfoData::data)}; }
};

// The answer of the product authority request.
struct AuthorityProduct {
  struct Data {
    std::string authority;

    static constexpr std::string_view typeName = "AuthorityProduct.Data";
    static constexpr auto fields() { return std::tuple{payloads::field("authority", &Data::authority)}; }
  };

  Data data;

  static constexpr std::string_view typeName = "AuthorityProduct";
  static constexpr auto fields() { return std::tuple{payloads::field("data", &AuthorityProduct::data)}; }
};

}  // namespace velmora
