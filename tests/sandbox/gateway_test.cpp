/*
 * Drives the sandbox Gateway over verified HTTPS, one checkout step after another: a payment
 * request issues an authority, payByCard opens a payment, its details give a token and a secret, a
 * dynamic password is asked for, pay sends the card fields, and verification returns the receipt.
 * GatewayTest starts a Server and attaches a Gateway with the built-in seed and a clock the test
 * moves by hand. Its helpers chain these calls: startPayment feeds paid, and paid feeds verify.
 * Tests also read the gateway's own state (passwords, outbox, authority records, balances) to
 * check that it agrees with what HTTP answered.
 */
#include <velmora/sandbox/gateway.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <velmora/gateway/apis.hpp>
#include <velmora/payloads/authority_info.hpp>
#include <velmora/payloads/codec.hpp>
#include <velmora/payloads/pay_by_card.hpp>
#include <velmora/payloads/payment_details.hpp>
#include <velmora/payloads/receipt.hpp>
#include <velmora/payloads/shaparak_pay.hpp>
#include <velmora/payloads/sku_coupon.hpp>
#include <velmora/payloads/sku_purchased.hpp>
#include <velmora/platform/crypto.hpp>
#include <velmora/platform/encryption.hpp>
#include <velmora/sandbox/redaction.hpp>
#include <velmora/ui/image.hpp>

#include <zlib.h>

#include "client.hpp"

namespace velmora::sandbox {
namespace {

using Json = nlohmann::json;

// An Answer with status 0 stands for a request that got no response at all; otherwise body is
// whatever JSON the server sent.
struct Answer {
  int status = 0;
  Json body;
};

// The library's two-stage form of a card field: its own key first, the payment's secret second.
std::string twice(const std::string& plain, const std::string& secret) {
  // The inner result is dereferenced unchecked; a failed outer encryption becomes an empty string,
  // which the gateway then receives as the field.
  return aesEncrypt(*aesEncrypt(plain, Config::key), secret).value_or("");
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client is made only after start, from the server's port and CA; tests that need more
    // connections build their own the same way.
    server.start();
    http = tests::clientFor("127.0.0.1", server.port(), server.caCertificatePem());
  }

  // Moves the gateway's clock without sleeping: calls of 119 and then 1 seconds put it 120 seconds
  // past origin.
  void advance(std::chrono::seconds by) { offset += by.count(); }

  Answer post(const std::string& path, const Json& body, const httplib::Headers& headers = {}) {
    const auto result = http->Post(path, headers, body.dump(), "application/json");
    if (!result) return {};
    // Parsing without exceptions turns a non-JSON body into a discarded value instead of aborting
    // the test.
    return {result->status, Json::parse(result->body, nullptr, false)};
  }

  Answer get(const std::string& path) {
    const auto result = http->Get(path);
    if (!result) return {};
    return {result->status, Json::parse(result->body, nullptr, false)};
  }

  std::string directAuthority(std::int64_t amount = 120'000) {
    const auto answer = post("/pg/rest/WebGate/PaymentRequest.json", {{"MerchantID", seed().merchant.id},
                                                                         {"Amount", amount},
                                                                         {"CallbackURL", "https://shop.example/back"},
                                                                         {"Description", "سفارش ۱۲"}});
    // A refused request carries no Authority field, so this yields an empty string.
    return answer.body.value("Authority", "");
  }

  Answer payByCard(const std::string& authority, const std::string& package = "com.example.shop") {
    // The fingerprint header is the MD5 of the authority, "-app.velmora-" and the package, e.g. of
    // "<authority>-app.velmora-com.example.shop" for the default package.
    return post("/pg/v4/checkout/payByCard.json", {{"authority", authority}, {"card_id", "NEW"}, {"force_get", "1"}},
                {{"app-package", package}, {"app-fingerprint", md5(authority + "-app.velmora-" + package)}});
  }

  struct Payment {
    std::string token;
    std::string secret;
    std::int64_t amount = 0;
  };
  Payment startPayment(const std::string& authority) {
    const auto start = payloads::decode<PayByCard>(payByCard(authority).body);
    Payment payment;
    // value() throws if payByCard answered without a token, which ends the test with an exception
    // rather than letting it go on with a wrong token.
    payment.token = start.data.params->token.value();
    const auto details = payloads::decode<PaymentDetails>(get("/card/token/" + payment.token + ".json").body);
    payment.secret = details.data->secret;
    payment.amount = details.data->amount;
    return payment;
  }

  Answer requestPassword(const std::string& pan, const std::string& token) {
    return post("/harim/otp.json", {{"pan", pan}, {"token", token}});
  }

  Answer pay(const Payment& payment, const TestCard& card, const std::string& password,
             std::optional<std::string> cvv2 = std::nullopt, std::optional<std::string> year = std::nullopt) {
    // cvv2 and pin go doubly encrypted, month and pan in plain text, and the year as its last two
    // characters, so "1406" becomes "06".
    return post("/card/pay.json", {{"captcha", "1234"},
                                   {"cvv2", twice(cvv2.value_or(card.cvv2), payment.secret)},
                                   {"expire_month", card.expire_month},
                                   {"expire_year", year.value_or(card.expire_year.substr(2))},
                                   {"pan", card.pan},
                                   {"pin", twice(password, payment.secret)},
                                   {"token", payment.token}});
  }

  // A card payment that went through, ready for verification.
  ShaparakPayData::ShaparakPay paid(const std::string& authority, const TestCard& card) {
    const auto payment = startPayment(authority);
    EXPECT_EQ(requestPassword(card.pan, payment.token).status, 200);
    // Uses the newest password issued for the card, which is the one requested just above.
    const auto answer = pay(payment, card, gateway.latestPassword(card.pan));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return payloads::decode<ShaparakPayData>(answer.body).data;
  }

  Answer verify(const ShaparakPayData::ShaparakPay& done, std::optional<std::int64_t> amount = std::nullopt,
                std::optional<std::string> token = std::nullopt) {
    // session_id is the pay answer's identifier; the optional overrides send a wrong amount or
    // token while keeping the other fields right.
    return post("/pg/v4/checkout/VerificationOrv.json", {{"session_id", done.identifier},
                                                         {"token", token.value_or(done.token)},
                                                         {"amount", amount.value_or(done.amount)},
                                                         {"status", "OK"}});
  }

  const Seed& seed() const { return gateway.seed(); }

  // Members are built in declaration order: offset and origin exist before the gateway whose clock
  // reads them, and the server exists before the gateway attached to it.
  std::atomic<std::int64_t> offset{0};
  const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  Server server;
  // The gateway's now is origin plus offset whole seconds, so time moves only through advance.
  Gateway gateway{server, Seed::builtIn(), [this] { return origin + std::chrono::seconds(offset.load()); }};
  std::unique_ptr<httplib::SSLClient> http;
};

TEST_F(GatewayTest, PaymentRequestIssuesDistinctAuthoritiesAndRefusesWithStatusCodes) {
  const std::string first = directAuthority(120'000);
  const std::string second = directAuthority(120'000);
  // An authority is "A" followed by 35 digits.
  const std::regex shape("A[0-9]{35}");
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  EXPECT_TRUE(std::regex_match(second, shape)) << second;
  EXPECT_NE(first, second);

  struct Case {
    std::string merchant;
    Json amount;
    std::int64_t status;
  } cases[] = {{"00000000-0000-0000-0000-000000000000", 1000, -11},
               {seed().merchant.id, 0, -3},
               {seed().merchant.id, -5, -3},
               {seed().merchant.id, "1000", -3}};
  // Refusals still answer HTTP 200 and carry only a Status field: -11 for an unknown merchant, and
  // -3 for a zero, negative or string amount.
  for (const auto& c : cases) {
    const auto answer = post("/pg/rest/WebGate/PaymentRequest.json",
                             {{"MerchantID", c.merchant}, {"Amount", c.amount}, {"CallbackURL", "x"}, {"Description", "d"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, Json({{"Status", c.status}})) << c.amount;
  }

  const auto info = get("/pg/v4/checkout/" + first + ".json");
  ASSERT_EQ(info.status, 200);
  const auto decoded = payloads::decode<AuthorityInfo>(info.body);
  EXPECT_EQ(decoded.meta.code, 100);
  EXPECT_EQ(decoded.data.amount, 120'000);
  EXPECT_EQ(decoded.data.merchant_info.name, seed().merchant.name);
  ASSERT_EQ(decoded.data.payment_methods.size(), 1U);
  EXPECT_EQ(decoded.data.payment_methods[0].provider, "shaparak");

  // An authority the gateway never issued gets a 404 carrying an errors object.
  const auto unknown = get("/pg/v4/checkout/A00000000000000000000000000000000000.json");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.body.contains("errors"));
}

TEST_F(GatewayTest, PayByCardChecksTheAppFingerprintAndNamesTheCardHost) {
  const std::string authority = directAuthority();
  const auto accepted = payByCard(authority);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const auto document = payloads::decode<PayByCard>(accepted.body);
  EXPECT_EQ(document.meta.code, 100);
  EXPECT_EQ(document.data.method, "POST");
  EXPECT_EQ(document.data.endpoint, server.baseUrl() + "/card/");
  ASSERT_TRUE(document.data.params);
  EXPECT_EQ(document.data.params->otp, server.baseUrl() + "/harim/otp.json");
  const std::string params = document.data.params->params.value();
  // The params value is base64 whose '=' padding is written as %3D, so no raw '=' appears; once
  // the padding is restored, it decodes to a JSON object naming the card endpoint.
  EXPECT_EQ(params.find('='), std::string::npos);
  ASSERT_NE(params.find("%3D"), std::string::npos) << "padding is written escaped";
  const std::string padded = std::regex_replace(params, std::regex("%3D"), "=");
  const auto bytes = platform::crypto::base64Decode(padded).value();
  EXPECT_EQ(Json::parse(bytes.begin(), bytes.end()), Json({{"base_url", server.baseUrl() + "/card/"}}));

  // An empty package is a package too: its fingerprint is that of "<authority>-app.velmora-".
  EXPECT_EQ(payByCard(authority, "").status, 200);

  // The first header set carries a fingerprint computed for another package, the second one that
  // does not match, and the bare body below carries none. All three are 403, while an unknown
  // authority is 404.
  const httplib::Headers wrongPackage{{"app-package", "com.other"},
                                      {"app-fingerprint", md5(authority + "-app.velmora-com.example.shop")}};
  const httplib::Headers upperCase{{"app-package", "p"}, {"app-fingerprint", "ABC"}};
  const Json body{{"authority", authority}, {"card_id", "NEW"}, {"force_get", "1"}};
  EXPECT_EQ(post("/pg/v4/checkout/payByCard.json", body, wrongPackage).status, 403);
  EXPECT_EQ(post("/pg/v4/checkout/payByCard.json", body, upperCase).status, 403);
  EXPECT_EQ(post("/pg/v4/checkout/payByCard.json", body).status, 403);
  EXPECT_EQ(payByCard("A11111111111111111111111111111111111").status, 404);
}

TEST_F(GatewayTest, PaymentDetailsCarryAFreshSecretOfAUsableKeyLength) {
  const auto first = startPayment(directAuthority(75'000));
  const auto second = startPayment(directAuthority(75'000));
  const std::regex alphanumeric("[A-Za-z0-9]+");
  for (const auto& payment : {first, second}) {
    // The secret is 16 or 32 characters, which as bytes are the AES-128 and AES-256 key sizes.
    EXPECT_TRUE(payment.secret.size() == 16 || payment.secret.size() == 32) << payment.secret;
    EXPECT_TRUE(std::regex_match(payment.secret, alphanumeric));
    EXPECT_EQ(payment.amount, 75'000);
  }
  EXPECT_NE(first.secret, second.secret);
  // Two payments in a row are expected to get secrets of different lengths, so both sizes are
  // exercised.
  EXPECT_NE(first.secret.size(), second.secret.size()) << "both key sizes are served";

  const auto details = payloads::decode<PaymentDetails>(get("/card/token/" + first.token + ".json").body).data.value();
  // remaining_time counts down on the gateway's clock: 900 at once, then 600 after advance(300).
  EXPECT_EQ(details.remaining_time, 900);
  advance(std::chrono::seconds(300));
  EXPECT_EQ(payloads::decode<PaymentDetails>(get("/card/token/" + first.token + ".json").body).data->remaining_time, 600);
  EXPECT_EQ(details.merchant->id, seed().merchant.id);
  EXPECT_EQ(get("/card/token/nope.json").status, 404);
}

TEST_F(GatewayTest, DynamicPasswordIsRefusedWhileValidExpiresAfter120SecondsAndIsConsumedByPaying) {
  const auto& card = seed().card("approved");
  const auto payment = startPayment(directAuthority());

  // A token the gateway did not issue is refused with 403; a pan missing from the seed gets 404
  // even with a valid token.
  EXPECT_EQ(requestPassword(card.pan, "not-a-token").status, 403);
  EXPECT_EQ(requestPassword("6037990000000006", payment.token).status, 404);

  const auto issued = requestPassword(card.pan, payment.token);
  ASSERT_EQ(issued.status, 200);
  EXPECT_EQ(issued.body.at("meta").at("code"), 100);
  const std::string firstPassword = gateway.latestPassword(card.pan);
  EXPECT_TRUE(std::regex_match(firstPassword, std::regex("[0-9]{6}"))) << firstPassword;

  advance(std::chrono::seconds(119));
  // At 119 seconds the first password is still valid, so asking again is refused with 429; one
  // more second reaches 120 and the password expires.
  EXPECT_EQ(requestPassword(card.pan, payment.token).status, 429);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(gateway.latestPassword(card.pan), "");
  // The expired password no longer pays.
  EXPECT_EQ(pay(payment, card, firstPassword).body.at("data").at("switch_code"), 55);

  ASSERT_EQ(requestPassword(card.pan, payment.token).status, 200);
  const auto outbox = get("/sandbox/outbox?pan=" + card.pan);
  ASSERT_EQ(outbox.status, 200);
  // The outbox keeps the expired password, marked invalid, ahead of the new one with its full 120
  // seconds.
  ASSERT_EQ(outbox.body.size(), 2U);
  EXPECT_EQ(outbox.body[0].at("password"), firstPassword);
  EXPECT_EQ(outbox.body[0].at("valid"), false);
  EXPECT_EQ(outbox.body[1].at("valid"), true);
  EXPECT_EQ(outbox.body[1].at("expires_in"), 120);
  EXPECT_TRUE(get("/sandbox/outbox?pan=6219865566778890").body.empty());

  EXPECT_EQ(pay(payment, card, outbox.body[1].at("password")).status, 200);
  // Paying marks the password consumed, which is why the new request below succeeds at once
  // instead of getting 429.
  EXPECT_TRUE(gateway.outbox(card.pan).back().consumed);
  // Consumed, so a new one may be asked for at once.
  EXPECT_EQ(requestPassword(card.pan, startPayment(directAuthority()).token).status, 200);
  EXPECT_TRUE(server.requests().size() > 0);
  // Reads of /sandbox/outbox are expected never to appear in the server's request log.
  for (const auto& exchange : server.requests()) EXPECT_NE(exchange.path, "/sandbox/outbox");
}

TEST_F(GatewayTest, CheckoutsWithTheSameCardReadTheirOwnPasswordsWithoutTheCardNumber) {
  const auto& card = seed().card("approved");
  // Two checkouts with one card, at once: each payment gets its own pending password.
  const std::vector<std::string> authorities = {directAuthority(), directAuthority()};
  std::vector<Payment> payments;
  for (const auto& authority : authorities) {
    payments.push_back(startPayment(authority));
    ASSERT_EQ(requestPassword(card.pan, payments.back().token).status, 200);
  }
  // The first six and last four digits stay; the six between them are starred.
  const std::string masked = maskPan(card.pan);
  ASSERT_EQ(masked, "603799******4455");
  for (std::size_t i = 0; i < authorities.size(); ++i) {
    SCOPED_TRACE(i);
    // Each lookup is filtered by authority and masked pan, so two checkouts on one card see one
    // password each.
    const auto outbox = get("/sandbox/outbox?authority=" + authorities[i] + "&pan=" + masked);
    ASSERT_EQ(outbox.status, 200);
    ASSERT_EQ(outbox.body.size(), 1U);
    EXPECT_EQ(outbox.body[0].at("password"), gateway.latestPassword(card.pan, payments[i].token));
    EXPECT_EQ(outbox.body[0].at("password"), gateway.latestPasswordForAuthority(authorities[i], card.pan));
    EXPECT_EQ(outbox.body[0].at("authority"), authorities[i]);
    EXPECT_EQ(outbox.body[0].at("pan"), masked) << "the phone's copy shows the card masked";
    EXPECT_EQ(pay(payments[i], card, outbox.body[0].at("password")).status, 200);
  }
  EXPECT_TRUE(get("/sandbox/outbox?authority=" + authorities[0] + "&pan=" + maskPan("6219865566778890")).body.empty());
  // Once paid, the authority has no pending password left.
  EXPECT_EQ(gateway.latestPasswordForAuthority(authorities[0]), "") << "used up";
}

TEST_F(GatewayTest, PayDecryptsBothStagesAndAnswersTheSuccessDocument) {
  const auto& card = seed().card("approved");
  const auto done = paid(directAuthority(64'000), card);
  EXPECT_EQ(done.amount, 64'000);
  EXPECT_EQ(done.card_pan, "603799******4455");
  EXPECT_FALSE(done.identifier.empty());
  EXPECT_FALSE(done.token.empty());
  EXPECT_GT(done.rrn, 0);

  // Encrypted only once with the secret, the field does not decrypt: a wrong CVV2.
  const auto payment = startPayment(directAuthority());
  ASSERT_EQ(requestPassword(card.pan, payment.token).status, 200);
  // Only the outer layer is applied, so the gateway cannot recover the CVV2 and answers the
  // wrong-CVV2 code, 82.
  auto answer = post("/card/pay.json", {{"captcha", "1234"},
                                        {"cvv2", aesEncrypt(card.cvv2, payment.secret).value()},
                                        {"expire_month", card.expire_month},
                                        {"expire_year", card.expire_year.substr(2)},
                                        {"pan", card.pan},
                                        {"pin", twice(gateway.latestPassword(card.pan), payment.secret)},
                                        {"token", payment.token}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body.at("data").at("switch_code"), 82);

  // Paying the same payment again is a duplicate.
  const auto again = pay(payment, card, gateway.latestPassword(card.pan));
  // The declined try did not use up the password, so the same payment now goes through with it.
  ASSERT_EQ(again.status, 200);
  // A second pay on a payment that already went through is answered 94, whatever password it
  // carries.
  const auto duplicate = pay(payment, card, "000000");
  EXPECT_EQ(duplicate.status, 400);
  EXPECT_EQ(duplicate.body.at("data").at("switch_code"), 94);
}

TEST_F(GatewayTest, DeclinesCarrySwitchCodeAndPersianMessage) {
  const auto& approved = seed().card("approved");
  struct Case {
    std::string name;
    TestCard card;
    std::optional<std::string> cvv2;
    std::optional<std::string> year;
    bool wrongPassword;
    std::int64_t switchCode;
  };
  const TestCard unknown{"unknown", "6037990000000006", "123", "1406", "12", 0, false, ""};
  const std::vector<Case> cases{
      {"insufficient funds", seed().card("insufficient_funds"), std::nullopt, std::nullopt, false, 51},
      {"wrong CVV2", approved, std::string("999"), std::nullopt, false, 82},
      {"expired card", seed().card("expired"), std::nullopt, std::nullopt, false, 54},
      {"wrong expiry", approved, std::nullopt, std::string("05"), false, 54},
      {"wrong dynamic password", approved, std::nullopt, std::nullopt, true, 55},
      {"fails Luhn", seed().card("bad_luhn"), std::nullopt, std::nullopt, false, 14},
      {"unknown card", unknown, std::nullopt, std::nullopt, false, 56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payment = startPayment(directAuthority(50'000));
    // The status is not checked: for the unknown card the request is refused, as in the password
    // test, and no password is issued for it.
    requestPassword(c.card.pan, payment.token);
    std::string password = gateway.latestPassword(c.card.pan);
    // Flips to another six-digit value, so the password is wrong even if the issued one happens to
    // be 000000.
    if (c.wrongPassword) password = password == "000000" ? "111111" : "000000";
    const auto answer = pay(payment, c.card, password, c.cvv2, c.year);
    EXPECT_EQ(answer.status, 400);
    const auto error = payloads::decode<ShaparakPayErrorMeta>(answer.body);
    ASSERT_TRUE(error.data);
    EXPECT_EQ(error.data->switch_code, c.switchCode);
    // UTF-8 encodes U+0600 to U+06FF, the Arabic block that holds the Persian letters, with lead
    // bytes 0xD8 to 0xDB; any such byte shows that the message uses that script.
    const bool persian = std::any_of(error.data->message.begin(), error.data->message.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0xD8 && static_cast<unsigned char>(c) <= 0xDB;
    });
    EXPECT_TRUE(persian) << error.data->message;
    ASSERT_TRUE(error.meta);
    EXPECT_EQ(error.meta->code, 400);
    // The password of a declined payment stays usable; drop it for the next case.
    advance(std::chrono::seconds(121));
  }
}

TEST_F(GatewayTest, WrongCardSecretsLockThePaymentAtTheLimit) {
  const auto& card = seed().card("approved");
  // Each try is right except for the one field it names.
  enum class Try { rightData, wrongCvv2, wrongExpiry, wrongPassword };
  struct Case {
    std::string name;
    std::vector<Try> tries;
    std::vector<std::int64_t> codes;  // switch codes answered; 0 for a payment that went through
  };
  // The cases below are written for a limit of three; if the limit changes, this stops the build.
  static_assert(Gateway::wrongAttemptLimit == 3);
  // Failures of any kind count toward one limit. The third wrong try is answered 38 instead of its
  // own code, and the payment stays locked, so right data after it also gets 38. Two failures
  // followed by right data still pay.
  const std::vector<Case> cases = {
      {"three wrong CVV2", {Try::wrongCvv2, Try::wrongCvv2, Try::wrongCvv2, Try::rightData}, {82, 82, 38, 38}},
      {"one of each, counted together", {Try::wrongPassword, Try::wrongExpiry, Try::wrongCvv2, Try::rightData}, {55, 54, 38, 38}},
      {"two wrong, then right", {Try::wrongCvv2, Try::wrongPassword, Try::rightData}, {82, 55, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string authority = directAuthority();
    const auto payment = startPayment(authority);
    ASSERT_EQ(requestPassword(card.pan, payment.token).status, 200);
    const std::string password = gateway.latestPassword(card.pan, payment.token);
    for (std::size_t i = 0; i < c.tries.size(); ++i) {
      const Try attempt = c.tries[i];
      // A wrong password is 111111 or 000000, whichever differs from the issued one; a wrong CVV2
      // sends 999, and a wrong expiry sends the year 01.
      const auto answer = pay(payment, card, attempt == Try::wrongPassword ? (password == "000000" ? "111111" : "000000") : password,
                              attempt == Try::wrongCvv2 ? std::optional<std::string>("999") : std::nullopt,
                              attempt == Try::wrongExpiry ? std::optional<std::string>("01") : std::nullopt);
      if (c.codes[i] == 0) {
        EXPECT_EQ(answer.status, 200) << answer.body;
        continue;
      }
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body.at("data").at("switch_code"), c.codes[i]) << "try " << i;
      EXPECT_EQ(answer.body.at("meta").at("error_type"), "switch");
    }
    // Only the locked cases go on to the checks below.
    if (c.codes.back() != 38) continue;
    // Locked with its password unused; a new payment of the same authority starts afresh.
    EXPECT_EQ(gateway.latestPassword(card.pan, payment.token), password);
    // The lock belongs to the payment, not to the authority: a new payment of the same authority
    // gets its own token and password and goes through.
    const auto again = startPayment(authority);
    ASSERT_EQ(requestPassword(card.pan, again.token).status, 200);
    EXPECT_EQ(pay(again, card, gateway.latestPassword(card.pan, again.token)).status, 200);
  }
}

TEST_F(GatewayTest, VerificationChecksSessionTokenAndAmountAndRepeatsTheReceipt) {
  const auto done = paid(directAuthority(88'000), seed().card("approved"));
  // An amount one more than was paid, a wrong token and an unknown session are each refused with
  // 400.
  EXPECT_EQ(verify(done, 88'001).status, 400);
  EXPECT_EQ(verify(done, std::nullopt, std::string("wrong")).status, 400);
  auto unknown = done;
  unknown.identifier = "nope";
  EXPECT_EQ(verify(unknown).status, 400);

  const auto first = verify(done);
  ASSERT_EQ(first.status, 200) << first.body;
  const auto receipt = payloads::decode<ReceiptShaparakData>(first.body).data;
  EXPECT_EQ(receipt.amount, 88'000);
  EXPECT_EQ(receipt.redirect_url, "https://shop.example/back");
  ASSERT_TRUE(receipt.ref_id);
  ASSERT_TRUE(receipt.receipt && receipt.receipt->user);
  EXPECT_EQ(receipt.receipt->user->name, seed().merchant.name);

  const auto second = verify(done);
  EXPECT_EQ(second.status, 200);
  // A repeated verification is answered with exactly the same body, receipt included.
  EXPECT_EQ(second.body, first.body);
}

TEST_F(GatewayTest, AnAuthoritysDetailsSayWhetherItsPaymentChargedTheCard) {
  // The question a client asks when a payment's answer was lost; its record agrees at each step.
  const auto authority = directAuthority(42'000);
  const auto& card = seed().card("approved");
  using Status = std::pair<std::int64_t, std::string>;  // meta.code, the card method's status
  // Each read returns meta.code and the card method's status; across this test they go from 100
  // active to 101 paid to 101 verified.
  const auto status = [&] {
    const auto answer = get("/pg/v4/checkout/" + authority + ".json");
    EXPECT_EQ(answer.status, 200);
    const auto info = payloads::decode<AuthorityInfo>(answer.body);
    return Status(info.meta.code, info.data.payment_methods.at(0).status);
  };
  EXPECT_EQ(status(), Status(100, "active"));
  EXPECT_FALSE(gateway.authorityStatus(authority)->paid);
  const auto balance = gateway.balance(card.pan).value();

  // A declined attempt charges nothing.
  auto payment = startPayment(authority);
  ASSERT_EQ(requestPassword(card.pan, payment.token).status, 200);
  // A wrong CVV2 is declined and leaves the authority active with nothing charged.
  EXPECT_EQ(pay(payment, card, gateway.latestPassword(card.pan), std::string("999")).status, 400);
  EXPECT_EQ(status(), Status(100, "active"));

  const auto done = paid(authority, card);
  EXPECT_EQ(status(), Status(101, "paid"));
  auto record = gateway.authorityStatus(authority);
  EXPECT_TRUE(record->paid);
  EXPECT_FALSE(record->verified);
  EXPECT_EQ(record->charges, 1);
  // The balance drops by exactly the 42'000 charged, once.
  EXPECT_EQ(gateway.balance(card.pan), balance - 42'000);

  ASSERT_EQ(verify(done).status, 200);
  EXPECT_EQ(status(), Status(101, "verified"));
  record = gateway.authorityStatus(authority);
  EXPECT_TRUE(record->verified);
  // Verifying again repeats the receipt, whose ref_id the record holds.
  EXPECT_EQ(record->refId, payloads::decode<ReceiptShaparakData>(verify(done).body).data.ref_id);
  // An authority that was never issued has no record.
  EXPECT_FALSE(gateway.authorityStatus("A-never-issued"));
}

TEST_F(GatewayTest, CouponsAndProductPricesAreChecked) {
  const auto& course = seed().product("course101");
  const auto info = get("/api/v4/velmoraLink/course101.json");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(payloads::decode<ProductInfoData>(info.body).data.price, course.info.price);
  EXPECT_EQ(get("/api/v4/velmoraLink/nothing.json").status, 404);

  const auto coupon = post("/pg/v4/checkout/CouponInquiry.json", {{"product_id", "course101"}, {"code", "OFF50"}});
  ASSERT_EQ(coupon.status, 200);
  // OFF50 takes 50'000 off course101.
  EXPECT_EQ(payloads::decode<SKUCouponMeta>(coupon.body).meta.discount_amount, 50'000);
  // Misconfigured coupons are answered as configured; only the authority request refuses them.
  for (const auto& [code, amount] : std::vector<std::pair<std::string, std::int64_t>>{{"TOOMUCH", 300'000}, {"NEGATIVE", -10'000}}) {
    // TOOMUCH and NEGATIVE come back with their configured discounts, 300'000 and -10'000,
    // unchecked.
    const auto odd = post("/pg/v4/checkout/CouponInquiry.json", {{"product_id", "course101"}, {"code", code}});
    ASSERT_EQ(odd.status, 200) << code;
    EXPECT_EQ(payloads::decode<SKUCouponMeta>(odd.body).meta.discount_amount, amount) << code;
  }
  // A coupon for another product, a code in the wrong case and an unknown product are each
  // answered 404 with no meta.
  for (const auto& [product, code] : std::vector<std::pair<std::string, std::string>>{
           {"ebook202", "OFF50"}, {"donate303", "WELCOME"}, {"course101", "off50"}, {"nothing", "WELCOME"}}) {
    const auto refused = post("/pg/v4/checkout/CouponInquiry.json", {{"product_id", product}, {"code", code}});
    EXPECT_EQ(refused.status, 404) << product << " " << code;
    EXPECT_FALSE(refused.body.contains("meta"));
  }

  struct Case {
    std::string product;
    Json body;
    int status;
  };
  // Each row sends an amount together with a coupon, and only amounts the gateway accepts for that
  // product and coupon get 200, e.g. 200'000 with OFF50, whose discount is 50'000 above. TOOMUCH
  // is refused at -50'000 and at 0, and NEGATIVE at 260'000 and at 250'000. A string amount is
  // 400, and an empty name on course101 is 422.
  const std::vector<Case> cases{
      {"course101", {{"amount", 200'000}, {"name", "سارا"}, {"email", "s@x.ir"}, {"coupon", "OFF50"}, {"description", ""}}, 200},
      {"course101", {{"amount", 240'000}, {"name", "سارا"}, {"email", "s@x.ir"}, {"coupon", "WELCOME"}, {"description", ""}}, 200},
      {"course101", {{"amount", 250'000}, {"name", "سارا"}, {"email", "s@x.ir"}, {"coupon", "OFF50"}, {"description", ""}}, 400},
      {"course101", {{"amount", 250'000}, {"name", "سارا"}, {"email", "s@x.ir"}, {"coupon", "BOGUS"}, {"description", ""}}, 400},
      {"course101", {{"amount", -50'000}, {"name", "سارا"}, {"email", "s@x.ir"}, {"coupon", "TOOMUCH"}, {"description", ""}}, 400},
      {"course101", {{"amount", 0}, {"name", "سارا"}, {"email", "s@x.ir"}, {"coupon", "TOOMUCH"}, {"description", ""}}, 400},
      {"course101", {{"amount", 260'000}, {"name", "سارا"}, {"email", "s@x.ir"}, {"coupon", "NEGATIVE"}, {"description", ""}}, 400},
      {"course101", {{"amount", 250'000}, {"name", "سارا"}, {"email", "s@x.ir"}, {"coupon", "NEGATIVE"}, {"description", ""}}, 400},
      {"course101", {{"amount", "250000"}, {"name", "سارا"}, {"email", "s@x.ir"}, {"coupon", ""}, {"description", ""}}, 400},
      {"course101", {{"amount", 250'000}, {"name", ""}, {"email", "s@x.ir"}, {"coupon", ""}, {"description", ""}}, 422},
      {"ebook202", {{"amount", 90'000}, {"name", ""}, {"email", "e@x.ir"}, {"coupon", ""}, {"description", ""}}, 200},
      {"donate303", {{"amount", 50'000}, {"name", ""}, {"email", ""}, {"coupon", ""}, {"description", ""}}, 200},
      {"donate303", {{"amount", 40'000}, {"name", ""}, {"email", ""}, {"coupon", "WELCOME"}, {"description", ""}}, 400},
      {"nothing", {{"amount", 1}, {"name", ""}, {"email", ""}, {"coupon", ""}, {"description", ""}}, 404},
  };
  for (const auto& c : cases) {
    const auto answer = post("/api/v4/velmoraLink/" + c.product + ".json", c.body);
    EXPECT_EQ(answer.status, c.status) << c.product << " " << c.body;
    // Refused purchases stop here; an accepted one's authority is described with the amount sent
    // and type "sku".
    if (c.status != 200) continue;
    const auto authority = payloads::decode<AuthorityProduct>(answer.body).data.authority;
    const auto described = payloads::decode<AuthorityInfo>(get("/pg/v4/checkout/" + authority + ".json").body);
    EXPECT_EQ(described.data.amount, c.body.at("amount").get<std::int64_t>());
    EXPECT_EQ(described.data.type, "sku");
  }
}

TEST_F(GatewayTest, PurchaseHistoryListsCompletedPurchasesAsFiltered) {
  // A productIds of "" leaves products unfiltered, while an empty array matches nothing; an empty
  // merchant stands for the seed's merchant.
  const auto history = [&](Json productIds, Json metadata, std::string merchant = {}) {
    const auto answer = post("/pg/v4/checkout/PurchaseHistory.json",
                             {{"page", 0},
                              {"per_page", 100},
                              {"merchant_id", merchant.empty() ? seed().merchant.id : merchant},
                              {"product_ids", productIds},
                              {"metadata", metadata}});
    EXPECT_EQ(answer.status, 200);
    std::vector<std::string> authorities;
    const auto list = payloads::decode<SkuPurchasedData>(answer.body).data.value();
    for (const auto& item : list) {
      authorities.push_back(item.authority);
    }
    return authorities;
  };
  const Json none{{"card_pan", ""}, {"mobile", ""}, {"email", ""}};
  const auto& seeded = seed().purchases;
  EXPECT_EQ(history("", none).size(), seeded.size());
  EXPECT_THAT(history(Json::array({"course101"}), none), ::testing::ElementsAre(seeded[0].authority));
  EXPECT_TRUE(history(Json::array(), none).empty());
  // Metadata filters combine: the mobile of one seeded purchase with the email of another matches
  // neither.
  EXPECT_THAT(history("", {{"card_pan", ""}, {"mobile", ""}, {"email", seeded[1].email}}),
              ::testing::ElementsAre(seeded[1].authority));
  // A masked pan filters too, matching the seeded purchase paid with that card.
  EXPECT_THAT(history("", {{"card_pan", "621986******8890"}, {"mobile", ""}, {"email", ""}}),
              ::testing::ElementsAre(seeded[0].authority));
  EXPECT_THAT(history("", {{"card_pan", ""}, {"mobile", seeded[0].mobile}, {"email", seeded[1].email}}),
              ::testing::IsEmpty());
  EXPECT_TRUE(history("", none, "00000000-0000-0000-0000-000000000000").empty());

  // A product purchase joins the history once it is verified, not before.
  const auto bought = post("/api/v4/velmoraLink/ebook202.json",
                           {{"amount", 81'000}, {"name", ""}, {"email", "new@x.ir"}, {"coupon", "EBOOK10"}, {"description", ""}});
  const std::string authority = payloads::decode<AuthorityProduct>(bought.body).data.authority;
  const auto done = paid(authority, seed().card("second"));
  const Json byEmail{{"card_pan", ""}, {"mobile", ""}, {"email", "new@x.ir"}};
  // Paid but not yet verified, the purchase is not listed.
  EXPECT_TRUE(history("", byEmail).empty());
  ASSERT_EQ(verify(done).status, 200);
  // Verified a second time, the purchase must still appear once, as ElementsAre below requires.
  verify(done);
  EXPECT_THAT(history(Json::array({"ebook202"}), byEmail), ::testing::ElementsAre(authority));
  // The full pan filters as well, and this card is expected on two purchases.
  EXPECT_EQ(history("", {{"card_pan", seed().card("second").pan}, {"mobile", ""}, {"email", ""}}).size(), 2U);
}

TEST_F(GatewayTest, AnAuthorityIsChargedAtMostOnceWhateverPaymentsRace) {
  const auto& card = seed().card("approved");
  const std::string authority = directAuthority(10'000);
  // Several payments of one authority are open at once, each with its own dynamic password.
  constexpr int kPayments = 6;
  std::vector<Payment> payments;
  std::vector<std::string> passwords;
  for (int i = 0; i < kPayments; ++i) {
    payments.push_back(startPayment(authority));
    // Each open payment holds its own pending password, so six requests with one card all succeed.
    ASSERT_EQ(requestPassword(card.pan, payments.back().token).status, 200) << "one pending password per payment";
    passwords.push_back(gateway.latestPassword(card.pan, payments.back().token));
    ASSERT_FALSE(passwords.back().empty());
  }
  // Asked again for the same payment while its password is valid: refused.
  EXPECT_EQ(requestPassword(card.pan, payments[0].token).status, 429);
  // The outbox can be read by payment token alone.
  const auto outbox = get("/sandbox/outbox?token=" + payments[2].token);
  ASSERT_EQ(outbox.body.size(), 1U);
  EXPECT_EQ(outbox.body[0].at("password"), passwords[2]);

  std::vector<Answer> answers(kPayments);
  std::vector<std::thread> payers;
  // Each thread builds its own client and body, then waits until all six are ready, so the six pay
  // requests go out as close together as the threads allow.
  std::atomic<int> ready{0};
  for (int i = 0; i < kPayments; ++i) {
    payers.emplace_back([&, i] {
      auto own = tests::clientFor("127.0.0.1", server.port(), server.caCertificatePem());
      const Json body{{"captcha", "1234"},
                      {"cvv2", twice(card.cvv2, payments[i].secret)},
                      {"expire_month", card.expire_month},
                      {"expire_year", card.expire_year.substr(2)},
                      {"pan", card.pan},
                      {"pin", twice(passwords[i], payments[i].secret)},
                      {"token", payments[i].token}};
      ++ready;
      while (ready < kPayments) std::this_thread::yield();
      const auto result = own->Post("/card/pay.json", body.dump(), "application/json");
      // No response leaves status 0, which fails the check below.
      if (result) answers[i] = {result->status, Json::parse(result->body, nullptr, false)};
    });
  }
  for (auto& payer : payers) payer.join();
  int charged = 0;
  for (const auto& answer : answers) {
    if (answer.status == 200) {
      ++charged;
    } else {
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body.at("data").at("switch_code"), 94) << answer.body;
    }
  }
  // Exactly one pay charges; every other is answered 94, the code the duplicate-payment test
  // expects.
  EXPECT_EQ(charged, 1);
  // Paid but not yet verified: no new payment opens for it.
  const auto again = payByCard(authority);
  EXPECT_EQ(again.status, 400);
  // A paid but unverified authority refuses payByCard with 400 and errors.code -51.
  EXPECT_EQ(again.body.at("errors").at("code"), -51);
}

TEST_F(GatewayTest, WrongTypesAreRefusedNamingTheField) {
  const std::string authority = directAuthority();
  const auto payment = startPayment(authority);
  struct Case {
    std::string path;
    Json body;
    std::string field;
  };
  // Each body has one field of the wrong type (a number, array, boolean, object, string or
  // fraction where something else is expected), and the answer names it with "<field> must be".
  const std::vector<Case> cases = {
      {"/pg/rest/WebGate/PaymentRequest.json", {{"MerchantID", seed().merchant.id}, {"Amount", 1000}, {"Description", 7}}, "Description"},
      {"/pg/v4/checkout/payByCard.json", {{"authority", 5}}, "authority"},
      {"/harim/otp.json", {{"pan", 6037991122334455}, {"token", payment.token}}, "pan"},
      {"/card/pay.json", {{"token", payment.token}, {"pan", Json::array()}}, "pan"},
      {"/card/pay.json", {{"token", true}}, "token"},
      {"/pg/v4/checkout/VerificationOrv.json", {{"session_id", 5}}, "session_id"},
      {"/pg/v4/checkout/CouponInquiry.json", {{"product_id", "course101"}, {"code", {{"x", 1}}}}, "code"},
      {"/pg/v4/checkout/PurchaseHistory.json", {{"merchant_id", seed().merchant.id}, {"metadata", "x"}}, "metadata"},
      {"/pg/v4/checkout/PurchaseHistory.json", {{"merchant_id", seed().merchant.id}, {"product_ids", {1, 2}}}, "product_ids"},
      {"/pg/v4/checkout/PurchaseHistory.json", {{"merchant_id", seed().merchant.id}, {"page", 1.5}}, "page"},
      {"/api/v4/velmoraLink/course101.json", {{"amount", 250000}, {"name", 12}, {"email", "a@b.ir"}}, "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    const auto answer = post(c.path, c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_THAT(answer.body.dump(), ::testing::HasSubstr(c.field + " must be"));
  }
  // The errors object also lists the offending fields by name.
  EXPECT_EQ(post("/pg/v4/checkout/VerificationOrv.json", {{"session_id", 5}}).body.at("errors").at("fields"),
            Json::array({"session_id"}));
  // Nothing was charged or opened by the refused requests.
  EXPECT_EQ(requestPassword(seed().card("approved").pan, payment.token).status, 200);
}

TEST_F(GatewayTest, DeepOrOversizedBodiesAreRefusedBeforeTheyAreParsed) {
  // 200'000 bytes making up 100'000 nested arrays, which must be refused before they are parsed.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const auto nested = http->Post("/pg/v4/checkout/payByCard.json", deep, "application/json");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->status, 400);
  const auto webGate = http->Post("/pg/rest/WebGate/PaymentRequest.json", deep, "application/json");
  ASSERT_TRUE(webGate);
  // The WebGate path refuses in its own format, with a bare Status of -9.
  EXPECT_EQ(Json::parse(webGate->body), Json({{"Status", -9}}));

  // A separate client sends the oversized body on a connection of its own.
  auto fresh = tests::clientFor("127.0.0.1", server.port(), server.caCertificatePem());
  // 2 << 20 is 2'097'152 bytes of spaces.
  const auto huge = fresh->Post("/pg/v4/checkout/payByCard.json", std::string(2 << 20, ' '), "application/json");
  if (huge) {
    EXPECT_EQ(huge->status, 413);  // or the connection closed while the body was still going out
  }
  // Only the two deep bodies are recorded; the oversized one is not.
  EXPECT_EQ(server.requests().size(), 2U);
}

// The RGBA pixels of a PNG as the sandbox writes it (8-bit RGBA, one IDAT, rows without filters).
std::vector<std::array<std::uint8_t, 4>> rgbaPixels(const std::string& png, std::uint32_t width, std::uint32_t height) {
  // A PNG chunk is a 4-byte length, then the 4-byte type, then the data, so the length sits just
  // before "IDAT".
  const auto at = png.find("IDAT");
  if (at == std::string::npos || at < 4) return {};
  std::uint32_t length = 0;
  // The length is big-endian: bytes 00 00 01 2C give 300.
  for (std::size_t i = at - 4; i < at; ++i) length = length << 8 | static_cast<std::uint8_t>(png[i]);
  // Each row is a filter byte followed by four bytes per pixel, so 96 × (96 × 4 + 1) = 36'960
  // bytes.
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(height) * (width * 4 + 1));
  uLongf size = raw.size();
  // The data must inflate to exactly that size, or nothing is returned.
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(png.data() + at + 4), length) != Z_OK || size != raw.size()) {
    return {};
  }
  std::vector<std::array<std::uint8_t, 4>> pixels;
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto* row = raw.data() + y * (width * 4 + 1);
    // Filter type 0 means the row is stored as is; other filters are not undone here, so such an
    // image is rejected.
    if (row[0] != 0) return {};
    for (std::uint32_t x = 0; x < width; ++x) pixels.push_back({row[1 + x * 4], row[2 + x * 4], row[3 + x * 4], row[4 + x * 4]});
  }
  return pixels;
}

TEST_F(GatewayTest, TheSwitchAndMerchantImagesArePicturesAndOthersAPixel) {
  std::vector<std::string> served;
  for (const auto* name : {"shaparak", "merchant", "merchant-logo", "unknown"}) {
    const auto answer = http->Get(std::string("/sandbox/static/") + name + ".png");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "image/png");
    const std::vector<std::uint8_t> bytes(answer->body.begin(), answer->body.end());
    const auto image = ui::Image::fromData(bytes);
    ASSERT_TRUE(image) << name << " is a PNG";
    // Any other name is served as a one-pixel PNG.
    if (std::string(name) == "unknown") {
      EXPECT_EQ(image->pixelWidth(), 1U);
      continue;
    }
    EXPECT_EQ(image->pixelWidth(), 96U) << name;
    EXPECT_EQ(image->pixelHeight(), 96U) << name;
    EXPECT_LT(bytes.size(), 8U * 1024) << name << " travels in every page state: it stays small";
    const auto pixels = rgbaPixels(answer->body, 96, 96);
    ASSERT_EQ(pixels.size(), 96U * 96U) << name;
    // The first pixel is the top-left corner, and index 48 × 96 + 48 = 4'656 is the centre.
    EXPECT_EQ(pixels.front()[3], 0) << name << ": the tile's rounded corner is transparent";
    EXPECT_EQ(pixels[48 * 96 + 48][3], 255) << name << ": the middle is opaque";
    std::set<std::array<std::uint8_t, 4>> opaqueColours;
    for (const auto& p : pixels) {
      if (p[3] == 255) opaqueColours.insert(p);
    }
    EXPECT_GE(opaqueColours.size(), 4U) << name << " is a drawing, not a flat square";
    served.push_back(answer->body);
  }
  // The switch and merchant images differ, and so do merchant and merchant-logo.
  EXPECT_NE(served[0], served[1]);
  EXPECT_NE(served[1], served[2]);
}

TEST(GatewaySeed, RoundTripsThroughJsonAndRefusesMalformedFiles) {
  const Seed builtIn = Seed::builtIn();
  EXPECT_EQ(builtIn.merchant.id.size(), 36U);
  // Writing the built-in seed to JSON and reading it back gives the same JSON.
  EXPECT_EQ(Seed::fromJson(builtIn.toJson()).toJson(), builtIn.toJson());

  auto document = builtIn.toJson();
  // Each malformed document is one change away from the built-in seed: a pan with a hyphen, a
  // field status "Required", and a purchase amount above 2'147'483'647, the largest 32-bit signed
  // value.
  document["cards"][0]["pan"] = "6037-9911";
  EXPECT_THROW(Seed::fromJson(document), std::invalid_argument);
  document = builtIn.toJson();
  document["products"][0]["required_fields"]["name"]["status"] = "Required";
  EXPECT_THROW(Seed::fromJson(document), std::invalid_argument);
  document = builtIn.toJson();
  document["purchases"][0]["amount"] = 3'000'000'000LL;
  EXPECT_THROW(Seed::fromJson(document), std::invalid_argument);
  // An empty object and a missing file are refused with invalid_argument too.
  EXPECT_THROW(Seed::fromJson(Json::object()), std::invalid_argument);
  EXPECT_THROW(Seed::load("/nonexistent/seed.json"), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::sandbox
