/*
 * Tests the input checks of PaymentViewModel and ShaparakPaymentViewModel, which throw before any
 * request goes out, and the answers that reach their callbacks. PaymentViewModel rejects bad
 * purchases with PurchaseRejectedError thrown synchronously, and rejection() turns that into its
 * message. The card host's address travels as a Base64 JSON document holding base_url:
 * addressDocument builds one and escapePadding rewrites its padding. The CardPayment fixture sets
 * key, address and token on a ShaparakPaymentViewModel before each test, so pay() needs only the
 * card fields.
 */
#include "checkout_support.hpp"

#include <velmora/gateway/apis.hpp>
#include <velmora/gateway/purchase.hpp>
#include <velmora/payment/shaparak_payment_view_model.hpp>
#include <velmora/payment/validation_error.hpp>
#include <velmora/platform/crypto.hpp>
#include <velmora/platform/encryption.hpp>
#include <velmora/sdk/payment_view_model.hpp>

#include <gmock/gmock.h>

namespace velmora {
namespace {

using nlohmann::json;
using testing::body;
using testing::onlyRequest;
using testing::Received;
using testing::sandbox;
using testing::settle;
using testing::waitFor;

// 36 characters; cases derive 35- and 37-character merchant IDs from it.
const std::string kMerchant = "d6b9e2a4-5f1c-4c8e-9a37-0b2f6e4d1c58";

class ViewModels : public testing::SandboxTest {
protected:
  testing::LogCapture expectedFailures_;  // decode and address failures log; keep them out of the output
};

// Returns the rejection message, or "" when the call does not throw. Any other exception type
// passes through and fails the test.
std::string rejection(const std::function<void()>& call) {
  try {
    call();
  } catch (const PurchaseRejectedError& e) {
    return e.what();
  }
  return "";
}

// Checks run in a fixed order: merchant, amount, description, callback address, and the first
// failure gives the message. "every check fails" therefore reports only the merchant.
TEST_F(ViewModels, DirectPurchasesAreCheckedInOrderAndRejectionsSendNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> merchant;
    std::optional<std::int64_t> amount;
    std::optional<std::string> description, callback;
    std::string message;  // "" = accepted
  };
  // Replaces the first ASCII character with a two-byte UTF-8 letter: 37 bytes but 36 characters.
  // Its acceptance shows the length is counted in characters.
  const std::string persian36 = "پ" + std::string(kMerchant.substr(1));
  // The last case is accepted: only a zero amount, an empty description and an address with spaces
  // are refused, so -1, " " and a scheme-less address pass.
  const std::vector<Case> cases = {
      {"35 characters", kMerchant.substr(1), 1000, "d", "https://shop.ir/cb", "The Merchant ID is invalid or empty."},
      {"37 characters", kMerchant + "x", 1000, "d", "https://shop.ir/cb", "The Merchant ID is invalid or empty."},
      {"no merchant", std::nullopt, 1000, "d", "https://shop.ir/cb", "The Merchant ID is invalid or empty."},
      {"every check fails", "", 0, "", "bad url", "The Merchant ID is invalid or empty."},
      {"zero amount", kMerchant, 0, "", "bad url", "The Amount can not be zero."},
      {"empty description", kMerchant, 1000, "", "bad url", "The Description can not be empty or nil."},
      {"no description", kMerchant, 1000, std::nullopt, "https://shop.ir/cb", "The Description can not be empty or nil."},
      {"spaces in the address", kMerchant, 1000, "d", "https://shop.ir/a b", "The URI is invalid."},
      {"no callback", kMerchant, 1000, "d", std::nullopt, "The URI is invalid."},
      {"36 characters, one of them Persian", persian36, 1000, "d", "https://shop.ir/cb", ""},
      {"negative amount, one-space description, address without scheme", kMerchant, -1, " ", "ab.cd/cb", ""},
  };
  sandbox().script("POST", "/pg/rest/WebGate/PaymentRequest.json", {.status = 200, .body = R"({"Status":100,"Authority":"A1"})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().reset();
    // Built with placeholder values, then every field is overwritten, including set to nullopt.
    auto wrapper = Purchase::newBuilder().asPaymentRequest("", 1, "", "").build();
    auto& direct = dynamic_cast<DirectlyPurchase&>(*wrapper->purchase);
    direct.merchantID = c.merchant;
    direct.amount = c.amount;
    direct.description = c.description;
    direct.callbackURL = c.callback;
    PaymentViewModel model;
    Received<std::string> got;
    // The check throws inside getAuthority itself, before anything is scheduled.
    EXPECT_EQ(rejection([&] { model.getAuthority(*wrapper, got.callback()); }), c.message);
    if (c.message.empty()) {
      waitFor(got);
      EXPECT_EQ(got.value, "A1");
    } else {
      // Runs the loop the full 100 ms so a stray callback or request would be recorded.
      testing::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(100));
      EXPECT_EQ(got.calls, 0);
      EXPECT_TRUE(sandbox().requests().empty());
    }
  }
}

// An existing authority is handed back synchronously and unchanged, spaces included. An empty one
// throws, and a product or an empty Purchase gets no callback at all.
TEST_F(ViewModels, AnAuthorityCompletesAtOnceAndUnchanged) {
  PaymentViewModel model;
  std::optional<std::string> got;
  model.getAuthority(*Purchase::newBuilder().asAuthority("  A0001  ").build(), [&](std::string a) { got = a; });
  EXPECT_EQ(got, "  A0001  ");  // synchronously, without trimming
  EXPECT_EQ(rejection([&] { model.getAuthority(*Purchase::newBuilder().asAuthority("").build(), [](std::string) {}); }),
            "Authority is nil or empty.");

  // A product or an empty wrapper: nothing at all.
  int calls = 0;
  model.getAuthority(*Purchase::newBuilder().asSku("x").build(), [&](std::string) { ++calls; });
  model.getAuthority(Purchase(), [&](std::string) { ++calls; });
  testing::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(sandbox().requests().empty());
}

// productInfo wants the inner SKUPurchase. Given the wrapper it throws the same message as a
// SKUPurchase without an id, and neither sends a request.
TEST_F(ViewModels, ProductInfoWantsTheSkuPurchaseItself) {
  PaymentViewModel model;
  const auto wrapper = Purchase::newBuilder().asSku("sku-1").build();
  EXPECT_EQ(rejection([&] { model.productInfo(*wrapper, [](auto) {}); }), "Purchase must be intialize.");
  // Removes the id to reach the second rejection.
  dynamic_cast<SKUPurchase&>(*wrapper->purchase).id.reset();
  EXPECT_EQ(rejection([&] { model.productInfo(*wrapper->purchase, [](auto) {}); }), "Purchase must be intialize.");
  EXPECT_TRUE(sandbox().requests().empty());

  dynamic_cast<SKUPurchase&>(*wrapper->purchase).id = "sku-1";
  Received<std::optional<ProductInfo>> got;
  model.productInfo(*wrapper->purchase, got.callback());
  waitFor(got);
  EXPECT_EQ(onlyRequest().path, "/api/v4/velmoraLink/sku-1.json");
}

// Builds the address document: JSON {"base_url": baseUrl}, then Base64 of its bytes.
std::string addressDocument(const std::string& baseUrl) {
  const std::string doc = json{{"base_url", baseUrl}}.dump();
  return platform::crypto::base64Encode(platform::crypto::bytes(doc));
}

// Replaces each '=' with the given text and keeps every other character.
std::string escapePadding(std::string text, const std::string& as) {
  std::string out;
  for (char c : text) out += c == '=' ? as : std::string(1, c);
  return out;
}

// The card host's base URL is taken from the Base64 document in the pay-by-card params. Upper-case
// %3D counts as padding, and padding may be dropped, but lower-case %3d does not decode. An
// undecodable document or missing params completes with nullopt and sends nothing.
TEST_F(ViewModels, PaymentDetailsFindTheCardHostInsideThePayByCardAnswer) {
  // Pad the document so that its Base64 form ends in "==".
  std::string base = sandbox().baseUrl() + "/card/";
  while (!addressDocument(base).ends_with("==")) base += "x/";
  // The script path is "/card" plus whatever padding segments base gained, then token/T1.json, so
  // only a correctly decoded base_url reaches it.
  sandbox().script("GET", "/card" + base.substr(base.find("/card") + 5) + "token/T1.json",
                   {.status = 200, .body = R"({"data":{"id":7,"amount":1000,"description":"d","secret":"s","remaining_time":1}})"});

  struct Case {
    std::string name;
    std::optional<PayByCard::Data::Params> params;
    bool reachesTheHost;
  };
  const auto encoded = addressDocument(base);
  const std::vector<Case> cases = {
      {"padding as %3D", PayByCard::Data::Params{"otp", "T1", escapePadding(encoded, "%3D")}, true},
      {"padding removed", PayByCard::Data::Params{"otp", "T1", encoded.substr(0, encoded.size() - 2)}, true},
      {"lower-case %3d is not padding", PayByCard::Data::Params{"otp", "T1", escapePadding(encoded, "%3d")}, false},
      {"undecodable document", PayByCard::Data::Params{"otp", "T1", "bm90IGpzb24="}, false},
      {"no params", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().reset();
    PaymentViewModel model;
    Received<std::optional<PaymentDetails::Data>> got;
    // The third Params value carries the encoded address document.
    model.paymentDetails(PayByCard::Data{"POST", "e", c.params}, got.callback());
    waitFor(got);
    ASSERT_TRUE(got.value);
    EXPECT_EQ(got.value->has_value(), c.reachesTheHost);
    EXPECT_EQ(sandbox().requests().size(), c.reachesTheHost ? 1u : 0u);
  }
}

// With no address, harim reports -10, the same code as an unreachable host.
TEST_F(ViewModels, HarimWithoutAnAddressReportsNoAnswer) {
  PaymentViewModel model;
  Received<int> got;
  model.harim(std::nullopt, std::nullopt, std::nullopt, got.callback());
  waitFor(got);
  EXPECT_EQ(got.value, -10);
}

// The card view model, against a scripted card host.
class CardPayment : public ViewModels {
protected:
  // The address is escaped with %3D and points at /card/, so pay() posts to /card/pay.json.
  void SetUp() override {
    ViewModels::SetUp();
    model.secretKey = "S3cr3tS3cr3tS3cr3tS3cr3tS3cr3t32";
    model.url = escapePadding(addressDocument(sandbox().baseUrl() + "/card/"), "%3D");
    model.token = "T1";
  }
  using Result = std::pair<std::optional<ShaparakPayData::ShaparakPay>, std::optional<ShaparakPayErrorMeta::ShaparakPayErrorData>>;
  // Sends a fixed card, CVV2 and PIN, and packs the two-argument completion into one Result. If no
  // result arrives it returns an empty pair.
  Result pay(const std::string& year = "1405", const std::string& month = "07") {
    Received<Result> got;
    model.pay("6037991234567893", "123", "98765432", year, month,
              [&](auto paid, auto refused) { got.callback()(Result{paid, refused}); });
    waitFor(got);
    return got.value.value_or(Result{});
  }
  ShaparakPaymentViewModel model;
};

// Fields are checked in order: card number (Luhn, digits only, present), CVV2, password, then
// expiry year and month. The first row fails every field and reports the card number.
TEST_F(CardPayment, FieldsAreCheckedInOrderBeforeAnythingIsSent) {
  using C = ValidationError::Case;
  struct Case {
    std::optional<std::string> pan, cvv2, pass, year, month;
    C expected;
  };
  const std::vector<Case> cases = {
      {"6037991234567890", "1", "1", "1", "1", C::invalidCardNumber},  // Luhn fails, everything else too
      {std::nullopt, "123", "1234", "1405", "07", C::invalidCardNumber},
      {"6037-9912-3456-7893", "123", "1234", "1405", "07", C::invalidCardNumber},
      {"6037991234567893", "12", "1", "1", "1", C::invalidCCV2},
      {"6037991234567893", "12345", "1234", "1405", "07", C::invalidCCV2},
      {"6037991234567893", "123", "123", "1", "1", C::invalidPass},
      {"6037991234567893", "1234", "1234", "140", "07", C::invalidExpireDate},
      {"6037991234567893", "123", "1234", "1405", "7", C::invalidExpireDate},
      {"6037991234567893", "123", "1234", "1405", std::nullopt, C::invalidExpireDate},
  };
  for (const auto& c : cases) {
    try {
      // Validation throws synchronously, so the completion must never run and the next line must
      // never be reached.
      model.pay(c.pan, c.cvv2, c.pass, c.year, c.month, [](auto, auto) { ADD_FAILURE() << "completion ran"; });
      ADD_FAILURE() << "accepted " << c.pan.value_or("(none)");
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.kase(), c.expected) << c.pan.value_or("(none)");
      // The message equals the case's own description text.
      EXPECT_EQ(std::string(e.what()), ValidationError::description(c.expected));
    }
  }
  testing::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(sandbox().requests().empty());
}

// CVV2 and PIN are encrypted with Config::key and then with the model's secret key, so they are
// decrypted in reverse order here. The other fields go in plain form: year 1402 becomes "02" and
// the captcha is fixed at "1234".
TEST_F(CardPayment, SecretFieldsTravelEncryptedTwice) {
  sandbox().script("POST", "/card/pay.json", {.status = 200, .body = R"({"data":{"identifier":"S1","token":"V1",
      "message":"ok","amount":1000,"card_hash":"h","card_pan":"603799******7893","remaining_time":800,"rrn":123456789}})"});
  const auto [paid, refused] = pay("1402", "07");
  ASSERT_TRUE(paid);
  EXPECT_FALSE(refused);
  EXPECT_EQ(paid->identifier, "S1");
  EXPECT_EQ(paid->rrn, 123456789);

  const auto sent = body(onlyRequest());
  EXPECT_EQ(onlyRequest().path, "/card/pay.json");
  EXPECT_EQ(sent["captcha"], "1234");
  EXPECT_EQ(sent["expire_year"], "02");
  EXPECT_EQ(sent["expire_month"], "07");
  EXPECT_EQ(sent["pan"], "6037991234567893");
  EXPECT_EQ(sent["token"], "T1");
  // captcha, expire_year, expire_month, pan, token, cvv2 and pin: seven fields and no others.
  EXPECT_EQ(sent.size(), 7u);
  for (const auto& [field, plain] : {std::pair{"cvv2", "123"}, std::pair{"pin", "98765432"}}) {
    const auto outer = sent[field].get<std::string>();
    EXPECT_EQ(outer.find(plain), std::string::npos);
    const auto inner = aesDecrypt(outer, model.secretKey.value());
    ASSERT_TRUE(inner) << field;
    EXPECT_EQ(aesDecrypt(*inner, Config::key), plain) << field;
  }
}

// With an empty secret key, cvv2 and pin go out empty but the payment is still posted. A 400 with
// message, switch_code and rrn decodes as a refusal.
TEST_F(CardPayment, AnUnusableSecretStillSendsThePaymentWithEmptyFields) {
  sandbox().script("POST", "/card/pay.json", {.status = 400, .body = R"({"data":{"message":"رمز نادرست","switch_code":55,"rrn":1}})"});
  model.secretKey = "";
  const auto [paid, refused] = pay();
  EXPECT_FALSE(paid);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->switch_code, 55);
  EXPECT_EQ(body(onlyRequest())["cvv2"], "");
  EXPECT_EQ(body(onlyRequest())["pin"], "");
}

// A 200 needs the success fields, and an error document under 200 gives neither record. A refusal
// decodes only from a non-200 with switch_code and a numeric rrn.
TEST_F(CardPayment, AnswersBecomeExactlyOneRecordOrNeither) {
  struct Case {
    std::string name;
    int status;
    std::string text;
    bool paid, refused;
  };
  const std::vector<Case> cases = {
      {"200 without data", 200, R"({"meta":{"code":100}})", false, false},
      {"200 carrying an error document", 200, R"({"data":{"message":"m","switch_code":51,"rrn":1}})", false, false},
      {"refusal", 400, R"({"data":{"message":"موجودی کافی نیست","switch_code":51,"rrn":7},"meta":{"code":-51}})", false, true},
      {"refusal without switch code", 400, R"({"data":{"message":"m","rrn":7}})", false, false},
      {"refusal with rrn as text", 400, R"({"data":{"message":"m","switch_code":51,"rrn":"7"}})", false, false},
      {"refusal that is not JSON", 502, "<html>bad gateway</html>", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().reset();
    sandbox().script("POST", "/card/pay.json", {.status = c.status, .body = c.text});
    const auto [paid, refused] = pay();
    EXPECT_EQ(paid.has_value(), c.paid);
    EXPECT_EQ(refused.has_value(), c.refused);
  }

  // An address that is not a document gives neither record.
  model.url = "not an address document";
  const auto [paid, refused] = pay();
  EXPECT_FALSE(paid);
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace velmora
