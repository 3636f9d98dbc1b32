// The canary: whole checkouts against the sandbox, approved, declined, refused by the library, and
// answered with bodies that echo the card data back. Everything a host or an operator can see (every
// console line, exception text, error and result text) is searched for the card number (whole or any
// 12 digits of it), the CVV2, the dynamic password, the expiry and the payment's secret.
#include "support/sandbox_fixture.hpp"

#include <velmora/gateway/purchase.hpp>
#include <velmora/gateway/sku_query_params.hpp>
#include <velmora/payment/shaparak_payment_view_model.hpp>
#include <velmora/payment/validation_error.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/sdk/payment_view_model.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::gateway;
using testing::runMainLoopUntil;
using testing::sandbox;

// A Luhn-valid card number that starts with `prefix` (15 digits).
std::string luhnComplete(const std::string& prefix) {
  // Tries each check digit in turn and keeps the one that makes the Luhn sum a multiple of 10. For
  // the prefix 603799000012345 the doubled digits add to 27 and the others to 22, so 49 needs a
  // check digit of 1. With a 15-digit prefix the check digit sits at an odd index and is added
  // undoubled, so exactly one of the ten values fits and the empty return is not reached.
  for (char check = '0'; check <= '9'; ++check) {
    const std::string pan = prefix + check;
    int sum = 0;
    for (std::size_t i = 0; i < pan.size(); ++i) {
      int d = pan[i] - '0';
      // Digits at even indexes are doubled, and a two-digit result is reduced by 9 to its digit
      // sum, so 6 becomes 12 and then 3.
      if (i % 2 == 0 && (d *= 2) > 9) d -= 9;
      sum += d;
    }
    if (sum % 10 == 0) return pan;
  }
  return {};
}

// What the payer types.
struct Typed {
  std::string pan, cvv2, year, month;
  std::optional<std::string> password;  // absent: the one the gateway sent to the phone
};

// How far a checkout got.
struct Outcome {
  std::string stoppedAt;  // "" when it reached the card payment's answer
  // Set when card.pay threw before any answer came.
  bool refusedByLibrary = false;
  // The switch code of a decline; absent when nothing was declined.
  std::optional<std::int64_t> switchCode;
  // Set only when verify produced a receipt.
  bool verified = false;
};

// Builds an outcome for a checkout that ended at the named step, with every other field at its
// default.
Outcome stopped(std::string where) {
  Outcome o;
  o.stoppedAt = std::move(where);
  return o;
}

// Where a case interferes: after pay-by-card (with the payment's token) and just before the card
// payment (with the payment's secret and the password about to be typed).
struct Hooks {
  std::function<void(const std::string& token)> afterPayByCard;
  std::function<void(const std::string& secret, const std::string& password)> beforePay;
};

class Canary : public testing::SandboxTest {
protected:
  void SetUp() override {
    SandboxTest::SetUp();
    platform::Bundle::main().setBundleIdentifier("ir.shop.app");
  }
  void TearDown() override {
    platform::Bundle::main().setBundleIdentifier(std::nullopt);
    SandboxTest::TearDown();
  }

  template <class T>
  std::optional<T> await(const std::function<void(std::function<void(T)>)>& start) {
    std::optional<T> got;
    start([&](T value) { got = std::move(value); });
    EXPECT_TRUE(runMainLoopUntil([&] { return got.has_value(); }));
    return got;
  }

  // The card leg as the card screen runs it, after a direct payment request for 120 000 rials.
  Outcome checkout(const Typed& typed, const Hooks& hooks, std::vector<std::string>& secrets) {
    Outcome outcome;
    const auto& seed = gateway().seed();
    const auto purchase =
        Purchase::newBuilder().asPaymentRequest(seed.merchant.id, 120'000, "https://shop.ir/cb", "canary order").build();
    const auto authority = await<std::string>([&](auto done) { model_.getAuthority(*purchase, done); });
    if (!authority) return stopped("authority");

    const auto started =
        await<std::optional<PayByCard>>([&](auto done) { model_.payByCard(*authority, done); }).value_or(std::nullopt);
    if (!started || !started->data.params) return stopped("pay-by-card");
    const auto& params = *started->data.params;
    const std::string token = params.token.value_or("");
    // The hook runs before payment details are fetched, so a script it registers for this token's
    // endpoint answers that very request.
    if (hooks.afterPayByCard) hooks.afterPayByCard(token);

    const auto details =
        await<std::optional<PaymentDetails::Data>>([&](auto done) { model_.paymentDetails(started->data, done); })
            .value_or(std::nullopt);
    if (!details) return stopped("details");
    // The payment's secret joins the list searched afterwards.
    secrets.push_back(details->secret);

    // The status from harim is kept only as a line in seen_, so it is searched like any other
    // text.
    const auto status = await<int>([&](auto done) { model_.harim(params.otp, params.token, typed.pan, done); });
    // A typed password wins; otherwise the sandbox's latest password for this card number is used.
    std::string password = typed.password.value_or(gateway().latestPassword(typed.pan));
    if (password.empty()) password = "482913";  // no password came: the payer types something
    secrets.push_back(password);
    seen_.push_back("dynamic password status " + std::to_string(status.value_or(0)));
    // This hook runs once the secret and password are known, so scripted bodies can echo both
    // back.
    if (hooks.beforePay) hooks.beforePay(details->secret, password);

    ShaparakPaymentViewModel card;
    card.secretKey = details->secret;
    card.url = params.params.value_or("");
    card.token = token;
    using Answer = std::pair<std::optional<ShaparakPayData::ShaparakPay>, std::optional<ShaparakPayErrorMeta::ShaparakPayErrorData>>;
    std::optional<Answer> answer;
    // pay may throw before any answer, as the failing-Luhn case expects. The exception text is
    // kept in seen_ so it is searched too.
    try {
      card.pay(typed.pan, typed.cvv2, password, typed.year, typed.month,
               [&](auto paid, auto refused) { answer = Answer{std::move(paid), std::move(refused)}; });
    } catch (const std::exception& e) {
      seen_.push_back(e.what());
      outcome.refusedByLibrary = true;
      return outcome;
    }
    EXPECT_TRUE(runMainLoopUntil([&] { return answer.has_value(); }));
    if (!answer) return stopped("card payment");
    // A decline and a success are handled independently, and every field a host would show goes
    // into seen_ for the search.
    if (const auto& refused = answer->second) {
      seen_.push_back(refused->message + " " + std::to_string(refused->switch_code) + " " + std::to_string(refused->rrn));
      outcome.switchCode = refused->switch_code;
    }
    if (const auto& paid = answer->first) {
      seen_.push_back(paid->message + " " + paid->card_pan + " " + paid->card_hash + " " + std::to_string(paid->rrn));
      // Verification runs only for a success, and the receipt's raw text joins the searched texts.
      const auto receipt = await<std::optional<Receipt>>([&](auto done) {
                             model_.verify(paid->identifier, paid->amount, paid->token, done);
                           }).value_or(std::nullopt);
      outcome.verified = receipt.has_value();
      if (receipt) seen_.push_back(receipt->toRaw().value_or(""));
    }
    // Pending callbacks run now, so their console lines exist before the search.
    platform::MainLoop::main().drainPending();
    return outcome;
  }

  // Every text seen so far, console lines included, holds none of the card's data or the secrets.
  void expectNothingSecret(const Typed& typed, const std::vector<std::string>& secrets) {
    auto texts = seen_;
    for (const auto& line : console_.lines()) texts.push_back(line);
    // A four-digit year is also searched by its last two digits, so 1409 gives 09.
    const std::string shortYear = typed.year.size() == 4 ? typed.year.substr(2) : typed.year;
    // Short numbers are searched as whole numbers or as quoted values, so that "123" inside a
    // longer number or a date does not count.
    const auto standalone = [](const std::string& value) { return std::regex("(^|[^0-9])" + value + "($|[^0-9])"); };
    for (const auto& text : texts) {
      // Every run of 12 digits of the card number is looked for. A 16-digit number gives five
      // windows, starting at 0 to 4, so a masked form that leaves 12 digits together still fails.
      for (std::size_t i = 0; i + 12 <= typed.pan.size(); ++i) {
        EXPECT_EQ(text.find(typed.pan.substr(i, 12)), std::string::npos) << "card number in: " << text;
      }
      for (const auto& value : {typed.cvv2, typed.year}) {
        EXPECT_FALSE(std::regex_search(text, standalone(value))) << value << " in: " << text;
      }
      // Month and short year are looked for only in quotes, because two-digit numbers turn up
      // freely elsewhere; CVV2 and year are looked for both ways.
      for (const auto& value : {typed.cvv2, typed.year, typed.month, shortYear}) {
        EXPECT_EQ(text.find('"' + value + '"'), std::string::npos) << value << " in: " << text;
      }
      for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        EXPECT_EQ(text.find(secret), std::string::npos) << "secret " << secret << " in: " << text;
        // Digit-only secrets, such as the password, are also looked for as standalone numbers.
        if (std::all_of(secret.begin(), secret.end(), ::isdigit)) {
          EXPECT_FALSE(std::regex_search(text, standalone(secret))) << secret << " in: " << text;
        }
      }
    }
  }

  Typed fromTable(const std::string& label) {
    const auto& c = gateway().seed().card(label);
    return {c.pan, c.cvv2, c.expire_year, c.expire_month, std::nullopt};
  }

  PaymentViewModel model_;
  // Never cleared between cases, so each later search also rechecks earlier texts against the
  // current card.
  std::vector<std::string> seen_;
  testing::LogCapture console_;
};

// An answer to the card payment that repeats everything the payer typed.
std::string echoText(const Typed& t, const std::string& secret, const std::string& password) {
  return "declined: pan=" + t.pan + " cvv2=" + t.cvv2 + " pin=" + password + " expiry=" + t.year + "/" + t.month +
         " secret=" + secret;
}

nlohmann::json echoJson(const Typed& t, const std::string& secret, const std::string& password) {
  // Takes the year's last two digits, so it expects a four-digit year.
  const std::string shortYear = t.year.substr(2);
  // Card data sits under keys of differing case, nested under Request and inside an array of
  // objects, with the card number repeated in a list.
  return {{"PAN", t.pan},
          {"Request",
           {{"Card_Pan", t.pan},
            {"CVV2", t.cvv2},
            {"Pin", password},
            {"EXPIRE_MONTH", t.month},
            {"expireYear", shortYear},
            {"Secret", secret},
            {"otp", password},
            {"cards", {{{"pan", {t.pan, t.pan}}, {"card-hash", t.pan}}}}}}};
}

TEST_F(Canary, NoCheckoutShowsCardDataOrSecretsAnywhere) {
  // Added to the searched secrets of every case, so it must show up nowhere, not just in the case
  // that plants it.
  const std::string canarySecret = "Cn5cqW1qrdvP5u99";
  struct Case {
    std::string name;
    std::function<Typed()> typed;
    std::function<Hooks(const Typed&)> hooks;
    std::function<void(const Outcome&)> expect;
  };
  const auto noHooks = [](const Typed&) { return Hooks{}; };
  const auto declinedWith = [](std::int64_t code) {
    return [code](const Outcome& o) {
      EXPECT_EQ(o.stoppedAt, "");
      EXPECT_EQ(o.switchCode, code);
    };
  };
  const auto verified = [](const Outcome& o) { EXPECT_TRUE(o.verified); };
  // A scripted body reached the answer step but yielded neither a decline code nor a receipt.
  const auto unanswered = [](const Outcome& o) {
    EXPECT_EQ(o.stoppedAt, "");
    EXPECT_FALSE(o.switchCode);
    EXPECT_FALSE(o.verified);
  };
  // Builds a case's hooks: just before the card payment, it scripts the sandbox's answer to the
  // card payment POST with the given status and a body made from the card data, secret and
  // password.
  const auto scriptPay = [](int status, std::function<std::string(const Typed&, const std::string&, const std::string&)> body) {
    return [status, body](const Typed& t) {
      return Hooks{{}, [status, body, t](const std::string& secret, const std::string& password) {
                     sandbox().script("POST", "/card/pay.json", {.status = status, .body = body(t, secret, password)});
                   }};
    };
  };
  const std::vector<Case> cases = {
      {"approved", [&] { return fromTable("approved"); }, noHooks, verified},
      {"second card", [&] { return fromTable("second"); }, noHooks, verified},
      {"insufficient funds", [&] { return fromTable("insufficient_funds"); }, noHooks, declinedWith(51)},
      {"expired card", [&] { return fromTable("expired"); }, noHooks, declinedWith(54)},
      {"fails Luhn", [&] { return fromTable("bad_luhn"); }, noHooks,
       [](const Outcome& o) { EXPECT_TRUE(o.refusedByLibrary); }},
      {"unknown card",
       [&] { return Typed{luhnComplete("603799000012345"), "735", "1409", "11", std::nullopt}; }, noHooks,
       declinedWith(56)},
      {"wrong CVV2", [&] { auto t = fromTable("approved"); t.cvv2 = "947"; return t; }, noHooks, declinedWith(82)},
      {"wrong expiry", [&] { auto t = fromTable("approved"); t.month = "09"; return t; }, noHooks, declinedWith(54)},
      {"wrong password", [&] { auto t = fromTable("approved"); t.password = "730164"; return t; }, noHooks,
       declinedWith(55)},
      {"decline that is not JSON, echoing the card", [&] { return fromTable("approved"); },
       scriptPay(400, [](auto& t, auto& s, auto& p) { return echoText(t, s, p); }), unanswered},
      {"success that is not JSON, echoing the card", [&] { return fromTable("approved"); },
       scriptPay(200, [](auto& t, auto& s, auto& p) { return echoText(t, s, p); }), unanswered},
      {"decline echoing the card under keys in any case, nested and in arrays", [&] { return fromTable("approved"); },
       scriptPay(400, [](auto& t, auto& s, auto& p) { return nlohmann::json({{"data", "x"}, {"echo", echoJson(t, s, p)}}).dump(); }),
       unanswered},
      {"success that does not decode, echoing the card", [&] { return fromTable("approved"); },
       scriptPay(200, [](auto& t, auto& s, auto& p) { return nlohmann::json({{"data", echoJson(t, s, p)}}).dump(); }),
       unanswered},
      {"payment details that do not decode, echoing the secret", [&] { return fromTable("approved"); },
       [&](const Typed&) {
         // Scripts the details request for this payment's token with a body carrying the canary
         // secret under two keys; the case expects this to end the checkout at details.
         return Hooks{[&](const std::string& token) {
                        sandbox().script("GET", "/card/token/" + token + ".json",
                                         {.status = 200,
                                          .body = nlohmann::json({{"data", {{"id", "x"}, {"secret", canarySecret}, {"SECRET", {canarySecret}}}}}).dump()});
                      },
                      {}};
       },
       [](const Outcome& o) { EXPECT_EQ(o.stoppedAt, "details"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gateway state and scripts are reset per case so no script or password carries over into the
    // next case.
    gateway().reset();
    sandbox().clearScripts();
    const Typed typed = c.typed();
    std::vector<std::string> secrets = {canarySecret};
    const auto outcome = checkout(typed, c.hooks(typed), secrets);
    c.expect(outcome);
    expectNothingSecret(typed, secrets);
  }
  // The undecodable answers were reported, without their content.
  EXPECT_TRUE(console_.contains("(not JSON, "));
  // The echoed JSON must appear in the console with its PAN value replaced by asterisks.
  EXPECT_TRUE(console_.contains("\"PAN\":\"***\""));
}

TEST_F(Canary, PurchaseHistoryByCardNeverShowsTheCardNumber) {
  // Only the card number is real here; the other fields are filler, since no payment is made.
  const Typed typed{gateway().seed().card("second").pan, "0000", "0000", "00", std::nullopt};
  // The three answers are a success echoing the card number in metadata, a server error naming it,
  // and an empty list.
  const std::vector<std::pair<int, std::string>> answers = {
      {200, nlohmann::json({{"data", {{"metadata", {{"Card_Pan", typed.pan}}}}}}).dump()},
      {500, "no purchases for card " + typed.pan},
      {200, R"({"data":[]})"},
  };
  for (const auto& [status, body] : answers) {
    sandbox().script("POST", "/pg/v4/checkout/PurchaseHistory.json", {.status = status, .body = body});
    std::optional<std::optional<std::vector<SkuPurchased>>> got;
    // The card number is passed through orderByCardPan, so the search below covers whatever came
    // back for it.
    querySkuPurchased(SkuQueryParams::newBuilder(gateway().seed().merchant.id).orderByCardPan(typed.pan).build(),
                      [&](auto list) { got = std::move(list); });
    ASSERT_TRUE(runMainLoopUntil([&] { return got.has_value(); }));
  }
  expectNothingSecret(typed, {});
  // At least one answer is expected to have failed decoding and been logged.
  EXPECT_TRUE(console_.contains("SkuPurchasedData decode json catch : "));
}

}  // namespace
}  // namespace velmora
