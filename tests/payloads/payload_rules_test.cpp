/*
 * Pins the decoding rules of the payload types by changing one value of a known-good document at a
 * time and checking whether toModel still succeeds. check first requires the untouched document to
 * decode, so each mutation's outcome depends on that one change alone. Further tests cover
 * integers decoded only from their exact written value, the field-visibility helpers of a product,
 * encoding that round-trips and omits absent optionals, and PurchaseType travelling as its raw
 * string. The fixture's LogCapture keeps the logged decode failures out of the output.
 */
#include "support/log_capture.hpp"

#include <velmora/gateway/purchase.hpp>
#include <velmora/payloads/authority_info.hpp>
#include <velmora/payloads/json_extension.hpp>
#include <velmora/payloads/merchant.hpp>
#include <velmora/payloads/meta.hpp>
#include <velmora/payloads/product_info.hpp>
#include <velmora/payloads/strings.hpp>
#include <velmora/sdk/payment_delegate.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;

class PayloadRules : public ::testing::Test {
protected:
  testing::LogCapture decodeFailures_;  // documents that fail to decode log a line; kept out of the output
};

// The encoding test compares toJson output with exactly this document, so any key added here must
// survive a decode and encode unchanged; the four fields cover the statuses required, optional and
// hidden.
json productDocument() {
  return json::parse(R"({
    "data": {
      "price": 250000,
      "description": "Yearly plan",
      "merchant": {"name": "shop", "avatar": "//cdn.example/a.png", "title": "Shop"},
      "required_fields": {
        "name": {"status": "required", "placeholder": "Name"},
        "email": {"status": "optional", "placeholder": "E-mail"},
        "mobile": {"status": "hidden", "placeholder": "Mobile"},
        "description": {"status": "hidden", "placeholder": "Notes"}
      },
      "request": {"is_telegram": false, "is_new_system": true, "is_coupon_active": true, "referrer": "app"}
    }
  })");
}

json authorityInfoDocument() {
  return json::parse(R"({
    "meta": {"code": 100},
    "data": {
      "amount": 1000, "description": "d", "type": "normal",
      "payment_methods": [{"provider": "shaparak", "status": "active", "icon": "i", "title": "t", "description": "x"}],
      "merchant_info": {"avatar": "a", "name": "n"},
      "tracing_key": "k"
    }
  })");
}

// One change to a valid document and whether the result still decodes.
struct Mutation {
  // Used as the SCOPED_TRACE label, so a failing expectation names its mutation.
  std::string name;
  std::string pointer;  // JSON pointer of the value to change
  std::optional<json> value;  // absent: remove the key
  // The expected outcome of toModel on the changed document.
  bool decodes;
};

template <class T>
void check(const json& valid, const std::vector<Mutation>& mutations) {
  // ASSERT inside this void template returns only from check, skipping the mutations when the base
  // itself fails.
  ASSERT_TRUE(toModel<T>(std::optional<std::string>(valid.dump()))) << "the base document must decode";
  for (const auto& m : mutations) {
    SCOPED_TRACE(m.name);
    // Each mutation works on a fresh copy, so changes never accumulate across rows.
    json doc = valid;
    const json::json_pointer at(m.pointer);
    if (m.value) {
      // Assignment through a pointer replaces the value or creates the key, which is how the
      // "/data/extra" and "/meta" rows add members absent from the base.
      doc[at] = *m.value;
    } else {
      // Removal erases the last token from its parent object: "/data/price" erases key price from
      // the object at "/data".
      doc[at.parent_pointer()].erase(at.back());
    }
    EXPECT_EQ(toModel<T>(std::optional<std::string>(doc.dump())).has_value(), m.decodes);
  }
}

TEST_F(PayloadRules, ProductInfoData) {
  // Integer rows show that 250000.0 decodes while 2.5 does not, and that 9223372036854775808, one
  // past the largest int64, fails; enumeration strings must match exactly in letter case, a bool
  // never comes from a number, and unknown keys at any level are ignored.
  check<ProductInfoData>(productDocument(), {
      {"missing required key", "/data/price", std::nullopt, false},
      {"null required value", "/data/merchant", json(nullptr), false},
      {"string where int64 stands", "/data/price", "250000", false},
      {"fraction where int64 stands", "/data/price", 2.5, false},
      {"whole number written with a fraction", "/data/price", 250000.0, true},
      {"number beyond int64", "/data/price", json::parse("9223372036854775808"), false},
      {"largest int64", "/data/price", json::parse("9223372036854775807"), true},
      {"beyond the 32-bit range", "/data/price", 5000000000LL, true},
      {"negative", "/data/price", -1, true},
      {"optional missing", "/data/description", std::nullopt, true},
      {"optional null", "/data/description", json(nullptr), true},
      {"optional of the wrong type", "/data/description", 5, false},
      {"nested optional missing", "/data/request/referrer", std::nullopt, true},
      {"bool as number", "/data/request/is_telegram", 0, false},
      {"unknown enumeration string", "/data/required_fields/email/status", "mandatory", false},
      {"enumeration in other letter case", "/data/required_fields/email/status", "Hidden", false},
      {"extra keys are ignored", "/data/extra", json({{"x", 1}}), true},
      {"extra top-level key", "/meta", json({{"code", 1}}), true},
      {"nested object of the wrong type", "/data/required_fields", json::array(), false},
      {"missing nested required key", "/data/merchant/title", std::nullopt, false},
  });
}

// Integer members take a number only when its exact value, as written, is a whole number in range:
// none may arrive rounded, clamped or cut.
TEST_F(PayloadRules, IntegersDecodeOnlyFromTheirExactWrittenValue) {
  // Accepted texts evaluate exactly to a whole number in the int64 range, whatever their notation:
  // 1200E-2 is 12, -0.0 is 0. 12345678901234567 is odd and above 2^53, so no double holds it;
  // keeping it proves the text is read exactly. 1e19 exceeds the int64 maximum of about 9.22e18,
  // and -1e-400 fails because it is a non-zero fraction, however small.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"12", 12},
      {"12.0", 12},
      {"1.2e1", 12},
      {"1200E-2", 12},
      {"-0.0", 0},
      {"0e5", 0},
      {"12345678901234567.0", 12345678901234567},
      {"12345678901234567", 12345678901234567},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775807.000", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775808.0", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"9007199254740993.5", std::nullopt},
      {"3000000000000000.2", std::nullopt},
      {"1.00000000000000000001", std::nullopt},
      {"12.5", std::nullopt},
      {"0.5", std::nullopt},
      {"1e19", std::nullopt},
      {"1e400", std::nullopt},
      {"-1e-400", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // The text is spliced into the document verbatim, so the decoder sees the number exactly as
    // written.
    const auto meta = toModel<Meta>(std::optional<std::string>(R"({"code": )" + text + "}"));
    // ASSERT stops the iteration on a presence mismatch, so meta is never dereferenced when empty.
    ASSERT_EQ(meta.has_value(), expected.has_value());
    if (meta) {
      EXPECT_EQ(meta->code, *expected);
    }
  }
  // Elsewhere in a document numbers keep their value as nlohmann reads them.
  EXPECT_EQ(payloads::parseWithExactNumbers(std::string_view(R"({"x": 0.25, "y": 2.0})")), json::parse(R"({"x": 0.25, "y": 2})"));
}

TEST_F(PayloadRules, AuthorityDocuments) {
  // An empty methods array decodes, but one malformed element fails the whole document, and meta
  // must carry code.
  check<AuthorityInfo>(authorityInfoDocument(), {
      {"empty payment methods", "/data/payment_methods", json::array(), true},
      {"one malformed method", "/data/payment_methods/0/icon", 3, false},
      {"methods not an array", "/data/payment_methods", json::object(), false},
      {"meta without code", "/meta/code", std::nullopt, false},
  });
  // In Authority the Authority key is optional and Status takes any integer, but removing Status
  // fails the decode.
  check<Authority>(json{{"Status", 100}, {"Authority", "A0000000000000000000000000000012345"}}, {
      {"no Authority", "/Authority", std::nullopt, true},
      {"any Status", "/Status", -11, true},
      {"keys are case-sensitive", "/Status", std::nullopt, false},
  });
  check<AuthorityProduct>(json{{"data", {{"authority", "A1"}}}}, {
      {"authority missing", "/data/authority", std::nullopt, false},
  });
  // Merchant's id must be a string; the integer 12 is refused.
  check<Merchant>(json{{"id", "12"}, {"name", "n"}, {"domain", "d"}, {"logo", "l"}}, {
      {"integer id", "/id", 12, false},
  });
  // OrvException requires rrn.
  check<OrvException>(json{{"message", "m"}, {"switch_code", 51}, {"rrn", "r"}}, {
      {"without rrn", "/rrn", std::nullopt, false},
  });
}

TEST_F(PayloadRules, DerivedValuesOfAProduct) {
  // Name (required) and email (optional) are shown while mobile and description (hidden) are not,
  // so a field is shown for any status but hidden.
  const auto info = toModel<ProductInfoData>(std::optional<std::string>(productDocument().dump()))->data;
  EXPECT_TRUE(info.isShowNameField());
  EXPECT_TRUE(info.isShowEmailField());
  EXPECT_FALSE(info.isShowMobileField());
  EXPECT_FALSE(info.isShowDescriptionField());
  EXPECT_EQ(title(info.required_fields.name.status), Strings::REQUIRED);
  EXPECT_EQ(statusTitle(info.required_fields.email.status), "(اختیاری)");
  // A hidden field has an empty title.
  EXPECT_EQ(title(RequiredFieldPlaceHolderEnum::hidden), "");
  EXPECT_EQ(payloads::fromRawValue<RequiredFieldPlaceHolderEnum>("hidden"), RequiredFieldPlaceHolderEnum::hidden);
  // fromRawValue matches the raw string case-sensitively and returns empty on no match.
  EXPECT_EQ(payloads::fromRawValue<RequiredFieldPlaceHolderEnum>("HIDDEN"), std::nullopt);
}

TEST_F(PayloadRules, EncodingRoundTripsAndLeavesOutAbsentOptionals) {
  auto info = toModel<ProductInfoData>(std::optional<std::string>(productDocument().dump())).value();
  // Re-encoding the decoded document reproduces it exactly, including the nested objects and the
  // placeholders.
  EXPECT_EQ(json::parse(toJson(info).value()), productDocument());

  // Resetting optionals makes the encoder omit their keys rather than write null.
  info.data.description.reset();
  info.data.request.referrer.reset();
  const auto encoded = json::parse(toJson(info).value());
  EXPECT_FALSE(encoded["data"].contains("description"));
  EXPECT_FALSE(encoded["data"]["request"].contains("referrer"));
  EXPECT_TRUE(encoded["data"]["price"].is_number_integer());

  // With Authority absent, encoding writes only Status.
  const auto authority = toModel<Authority>(std::optional<std::string>(R"({"Status":-11})")).value();
  EXPECT_EQ(json::parse(toJson(authority).value()), json({{"Status", -11}}));
  EXPECT_EQ(json::parse(toJson(OrvException{"m", 51, "r"}).value()),
            json({{"message", "m"}, {"switch_code", 51}, {"rrn", "r"}}));
}

TEST_F(PayloadRules, PurchaseTypeTravelsAsItsRawString) {
  // The enumeration encodes as its quoted raw string; decode is case-sensitive and throws
  // DecodeError on an unknown value rather than returning empty.
  EXPECT_EQ(toJson(PurchaseType::SHETAB), "\"SHETAB\"");
  EXPECT_EQ(payloads::decode<PurchaseType>(json("SHETAB")), PurchaseType::SHETAB);
  EXPECT_THROW(payloads::decode<PurchaseType>(json("shetab")), payloads::DecodeError);
  EXPECT_EQ(payloads::fromRawValue<PurchaseType>("ALL"), PurchaseType::ALL);
}

}  // namespace
}  // namespace velmora
