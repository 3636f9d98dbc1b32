/*
 * Checks which JSON documents the payload types accept, and how a decoded receipt converts back to
 * text and to a json dictionary. The table test decodes one document per case through toModel and
 * compares success with the expected flag, so each row pins one acceptance rule. The remaining
 * tests cover default-constructed payloads, the card host derived from an empty URL, and a
 * SkuQueryParams whose builder still reflects changes made after build(). Each fixture test holds
 * a LogCapture, so expected decode failures do not reach the output.
 */
#include "support/log_capture.hpp"

#include <velmora/gateway/apis.hpp>
#include <velmora/gateway/sku_query_params.hpp>
#include <velmora/payloads/json_extension.hpp>
#include <velmora/payloads/pay_by_card.hpp>
#include <velmora/payloads/payment_details.hpp>
#include <velmora/payloads/receipt.hpp>
#include <velmora/payloads/shaparak_pay.hpp>
#include <velmora/payloads/sku_coupon.hpp>
#include <velmora/payloads/sku_purchased.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;

class Payloads : public ::testing::Test {
protected:
  testing::LogCapture decodeFailures_;  // documents that fail to decode log a line; kept out of the output
};

// Wraps the text in an engaged optional, so toModel always receives a document; an empty result
// means only that this text failed to decode.
template <class T>
std::optional<T> decode(const std::string& text) {
  return toModel<T>(std::optional<std::string>(text));
}

TEST_F(Payloads, WhichDocumentsDecode) {
  // actual is computed while the table is built, so every decode runs before any expectation, and
  // name labels the row whose comparison fails.
  struct Case {
    std::string name;
    bool decodes;
    bool actual;
  };
  // Together the rows show that a missing data object is accepted but a present one must carry
  // secret, that a null merchant passes while a merchant without domain fails, and that
  // 2147483648, one past the largest signed 32-bit value, is too large for a purchase amount.
  const std::vector<Case> cases = {
      {"pay-by-card without params", true, decode<PayByCard>(R"({"meta":{"code":100},"data":{"method":"POST","endpoint":"e"}})").has_value()},
      {"pay-by-card params without token", true,
       decode<PayByCard>(R"({"meta":{"code":100},"data":{"method":"POST","endpoint":"e","params":{"otp":"o"}}})").has_value()},
      {"pay-by-card without meta", false, decode<PayByCard>(R"({"data":{"method":"POST","endpoint":"e"}})").has_value()},
      {"payment details {}", true, decode<PaymentDetails>("{}").has_value()},
      {"payment details without secret", false,
       decode<PaymentDetails>(R"({"data":{"id":1,"amount":1,"description":"d","remaining_time":1}})").has_value()},
      {"payment details with null merchant and psp", true,
       decode<PaymentDetails>(R"({"data":{"id":1,"amount":1,"description":"d","secret":"s","remaining_time":1,"merchant":null}})").has_value()},
      {"merchant without domain", false,
       decode<PaymentDetails>(R"({"data":{"id":1,"amount":1,"description":"d","secret":"s","remaining_time":1,
          "merchant":{"id":"1","name":"n","logo":"l"}}})").has_value()},
      {"rrn as text", false,
       decode<ShaparakPayErrorMeta>(R"({"data":{"message":"m","switch_code":51,"rrn":"12"}})").has_value()},
      {"error document with only meta", true, decode<ShaparakPayErrorMeta>(R"({"meta":{"code":-51,"errors":["x"]}})").has_value()},
      {"receipt data {}", true, decode<ReceiptShaparakData>(R"({"data":{}})").has_value()},
      {"verification without data", false, decode<ReceiptShaparakData>(R"({"status":"OK"})").has_value()},
      {"receipt with any status", true, decode<ReceiptShaparakData>(R"({"data":{"status":"whatever"}})").has_value()},
      {"not-ok receipt missing ref_id", false,
       decode<ReceiptShaparakNotOk>(R"({"status":"s","amount":1,"description":"d","date":"d","message":"m"})").has_value()},
      {"coupon with only a discount", true, decode<SKUCouponMeta>(R"({"meta":{"discount_amount":5000}})").has_value()},
      {"coupon without discount", false, decode<SKUCouponMeta>(R"({"meta":{"message":"m"}})").has_value()},
      {"coupon error document", false, decode<SKUCouponMeta>(R"({"errors":{"code":-4}})").has_value()},
      {"purchase history {}", true, decode<SkuPurchasedData>("{}").has_value()},
      {"purchase amount beyond 32 bits", false,
       decode<SkuPurchasedData>(R"({"data":[{"product_id":"p","authority":"a","amount":2147483648,"date":"d"}]})").has_value()},
  };
  // Streaming c.name onto the expectation identifies the failing row, since every row shares this
  // one line.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.decodes) << c.name;
}

TEST_F(Payloads, ReceiptConversions) {
  // A data object with no members converts to "{}" and to an empty object, so absent fields are
  // left out rather than written as null.
  const auto empty = decode<ReceiptShaparakData>(R"({"data":{}})")->data;
  EXPECT_EQ(empty.toRaw(), "{}");
  EXPECT_EQ(empty.toDictionary(), json::object());

  const auto full = decode<ReceiptShaparakData>(
                        R"({"data":{"status":"OK","amount":120000,"ref_id":1402185102,"date":"2026-12-12",
                            "receipt":{"user":{"name":"shop"}},"unknown":"ignored"}})")
                        ->data;
  // The dictionary equals a parse of toRaw(), so both conversions agree; an integer amount and
  // ref_id stay integers, the nested receipt stays an object, the unknown key is dropped, and
  // provider, never present in the input, is not added.
  const auto dictionary = full.toDictionary().value();
  EXPECT_EQ(dictionary, json::parse(full.toRaw().value()));
  EXPECT_TRUE(dictionary["amount"].is_number_integer());
  EXPECT_TRUE(dictionary["ref_id"].is_number_integer());
  EXPECT_EQ(dictionary["receipt"], json({{"user", {{"name", "shop"}}}}));
  EXPECT_FALSE(dictionary.contains("unknown"));
  EXPECT_FALSE(dictionary.contains("provider"));
}

TEST_F(Payloads, EmptyValuesAndDerivedCardHost) {
  // A default Data has id 0, an empty secret and no merchant, and a default PaymentDetails encodes
  // to an empty object.
  const PaymentDetails::Data data;
  EXPECT_EQ(data.id, 0);
  EXPECT_TRUE(data.secret.empty());
  EXPECT_FALSE(data.merchant);
  EXPECT_FALSE(SkuPurchasedData{}.data);
  EXPECT_EQ(json::parse(toJson(PaymentDetails{}).value()), json::object());
  // An empty base URL yields an empty card host rather than a failure.
  EXPECT_EQ(cardHostBaseURL(""), "");
}

// Changes made through builder after build() show up in query.builder, so both refer to the same
// builder state; skuList starts unset and becomes an empty vector once setSkuList({}) is called,
// so unset and empty stay distinguishable.
TEST(SkuQueryParams, AQuerySharesItsBuilder) {
  auto builder = SkuQueryParams::newBuilder("M");
  const auto query = builder.build();
  EXPECT_EQ(query.builder.merchantID(), "M");
  EXPECT_FALSE(query.builder.skuList());
  builder.orderByCardPan("6037991122334455").setSkuList({});
  EXPECT_EQ(query.builder.orderByCardPan(), "6037991122334455");
  EXPECT_EQ(query.builder.skuList(), std::vector<std::string>{});
  // A Builder accepts an empty merchant ID and keeps it unchanged.
  EXPECT_EQ(SkuQueryParams::Builder("").merchantID(), "");
}

}  // namespace
}  // namespace velmora
