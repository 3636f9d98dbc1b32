// Whole checkouts against the sandbox gateway: the authority through the view model, the card leg
// through the card screen as a payer uses it.
#include "card_payer.hpp"
#include "checkout/checkout_support.hpp"
#include "support/recording_delegate.hpp"

#include <velmora/gateway/purchase.hpp>
#include <velmora/gateway/sku_query_params.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/sdk/payment_recovery.hpp>

#include <gmock/gmock.h>

namespace velmora {
namespace {

using ::testing::HasSubstr;
using testing::gateway;
using testing::runMainLoopUntil;
using testing::RecordingDelegate;
using testing::sandbox;

// Sets the bundle identifier for each whole test, so pay-by-card requests carry the app's
// identity.
class Checkout : public testing::SandboxTest {
protected:
  void SetUp() override {
    SandboxTest::SetUp();
    platform::Bundle::main().setBundleIdentifier("ir.shop.app");
  }
  void TearDown() override {
    platform::Bundle::main().setBundleIdentifier(std::nullopt);
    SandboxTest::TearDown();
  }

  const sandbox::Seed& seed() { return gateway().seed(); }

  // Turns a seeded card label into the payer's input fields.
  demo::CardInput card(const std::string& label) {
    const auto& c = seed().card(label);
    return {c.pan, c.cvv2, c.expire_year, c.expire_month};
  }

  // The payer's phone: whatever the gateway sent for the card.
  demo::PasswordSource phone() {
    // Looks up the latest password the gateway issued for this authority and card; an empty value
    // means none was sent.
    return [](const std::string& pan, const std::string& authority) -> std::optional<std::string> {
      auto sent = gateway().latestPasswordForAuthority(authority, pan);
      if (sent.empty()) return std::nullopt;
      return sent;
    };
  }

  // Gets a direct-payment authority through the view model and runs the main loop until the
  // callback sets it; "" if it never does.
  std::string directAuthority(std::int64_t amount) {
    const auto purchase =
        Purchase::newBuilder().asPaymentRequest(seed().merchant.id, amount, "https://shop.ir/cb", "test order").build();
    std::optional<std::string> authority;
    model.getAuthority(*purchase, [&](std::string a) { authority = a; });
    EXPECT_TRUE(runMainLoopUntil([&] { return authority.has_value(); }));
    return authority.value_or("");
  }

  // Charges the product price less the coupon discount: ebook202 is charged 90,000 without a
  // coupon and 81,000 with EBOOK10. A product that fails to load gives price 0.
  std::string productAuthority(const std::string& sku, const std::optional<std::string>& coupon) {
    std::optional<std::optional<ProductInfo>> product;
    model.productInfo(*Purchase::newBuilder().asSku(sku).build()->purchase, [&](auto p) { product = p; });
    EXPECT_TRUE(runMainLoopUntil([&] { return product.has_value(); }));
    std::int64_t price = product && *product ? (*product)->price : 0;
    if (coupon) {
      std::optional<std::optional<SKUCouponMeta::SKUCoupon>> meta;
      model.validationCoupon(sku, *coupon, [&](auto m) { meta = m; });
      EXPECT_TRUE(runMainLoopUntil([&] { return meta.has_value(); }));
      EXPECT_TRUE(meta && *meta) << "coupon refused";
      if (meta && *meta) price -= (*meta)->discount_amount;
    }
    std::optional<std::optional<std::string>> authority;
    model.authorityProduct(sku, price, coupon, "Sara", "sara@example.com", "09121234567", "notes",
                           [&](auto a) { authority = a; });
    EXPECT_TRUE(runMainLoopUntil([&] { return authority.has_value(); }));
    // "" when either the callback did not run or the authority was refused.
    return authority && *authority ? **authority : "";
  }

  // Runs the card leg on the card screen and returns the alert that stopped it ("" for a receipt).
  // A payer who sees an error confirms it and cancels.
  std::string payWithCard(const std::string& authority, const demo::CardInput& input) {
    // The payer works the card screen in this window and takes passwords from phone().
    demo::CardPayer payer(window, phone());
    const auto failure = payer.pay(authority, delegate, input, typedPassword);
    // Confirms and cancels only if the screen is still up; a screen that closed itself needs no
    // tap.
    if (!failure.empty() && window->contains(*payer.screen())) {
      payer.confirmAlert();
      window->tap("btnCancel");
    }
    // Drains pending main-loop work so dismissals finish before the top view controller is
    // compared.
    platform::MainLoop::main().drainPending();
    EXPECT_EQ(window->topViewController(), window->rootViewController());
    return failure;
  }

  // Counts recorded requests to an exact path.
  std::size_t requestsTo(const std::string& path) {
    const auto all = sandbox().requests();
    return std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.path == path; });
  }

  PaymentViewModel model;
  std::shared_ptr<ui::Window> window = ui::Window::create(nullptr);
  // Replaced at the start of each case so events from one case do not carry into the next.
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  // Set per case; the wrong-password case sets a value the gateway did not issue.
  std::optional<std::string> typedPassword;
  testing::LogCapture consoleLines_;  // declines and failures log; keep them out of the output
};

// Each kind of purchase yields a 36-character authority and exactly one didReceive. The raw
// receipt parses to the recorded one, and its amount is what was charged.
TEST_F(Checkout, EveryKindOfPurchaseEndsInOneReceipt) {
  struct Case {
    std::string name;
    std::function<std::string()> authority;
    std::int64_t amount;
  };
  const std::vector<Case> cases = {
      {"direct request", [&] { return directAuthority(120'000); }, 120'000},
      {"existing authority",
       [&] {
         std::string handed;
         model.getAuthority(*Purchase::newBuilder().asAuthority(directAuthority(75'000)).build(),
                            [&](std::string a) { handed = a; });
         return handed;
       },
       75'000},
      {"product with a coupon", [&] { return productAuthority("course101", "OFF50"); }, 200'000},
      {"product without coupon", [&] { return productAuthority("ebook202", std::nullopt); }, 90'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate = std::make_shared<RecordingDelegate>();
    const auto authority = c.authority();
    ASSERT_EQ(authority.size(), 36u);
    EXPECT_EQ(payWithCard(authority, card("approved")), "");
    EXPECT_EQ(delegate->events, std::vector<std::string>{"didReceive"});
    ASSERT_TRUE(delegate->receipt && delegate->raw);
    EXPECT_EQ(nlohmann::json::parse(*delegate->raw), *delegate->receipt);
    EXPECT_EQ((*delegate->receipt)["amount"], c.amount);
    EXPECT_TRUE((*delegate->receipt)["ref_id"].is_number_integer());
    EXPECT_EQ((*delegate->receipt)["status"], "OK");
  }
  // The screen's first view model carries the app's identity from pay-by-card on; the dynamic
  // password and the verification go through its second one and carry only the body's type.
  for (const auto& e : sandbox().requests()) {
    SCOPED_TRACE(e.path);
    // Pay-by-card and card-token requests carry the package and a fingerprint.
    if (e.path == "/pg/v4/checkout/payByCard.json" || e.path.starts_with("/card/token/")) {
      EXPECT_EQ(testing::header(e, "app-package"), "ir.shop.app");
      EXPECT_TRUE(testing::header(e, "app-fingerprint"));
    }
    if (e.path == "/harim/otp.json" || e.path == "/pg/v4/checkout/VerificationOrv.json") {
      EXPECT_EQ(testing::header(e, "Content-Type"), "application/json");
      EXPECT_FALSE(testing::header(e, "app-package"));
      EXPECT_FALSE(testing::header(e, "app-fingerprint"));
    }
  }
}

// A declined card shows the alert text given per case, and the delegate sees only didClose. No
// verification follows, and a card failing Luhn never reaches /card/pay.json.
TEST_F(Checkout, DeclinedCardsShowTheSwitchMessageAndTheCheckoutEndsWithACancel) {
  struct Case {
    std::string name;
    demo::CardInput card;
    std::optional<std::string> typedPassword;
    std::string shown;
    bool reachesTheSwitch;
  };
  auto wrongCvv2 = card("approved");
  wrongCvv2.cvv2 = "999";
  auto wrongExpiry = card("approved");
  wrongExpiry.month = "01";
  const std::vector<Case> cases = {
      {"insufficient funds", card("insufficient_funds"), std::nullopt, "موجودی حساب کافی نیست.", true},
      {"expired card", card("expired"), std::nullopt, "تاریخ اعتبار کارت به پایان رسیده است.", true},
      {"wrong CVV2", wrongCvv2, std::nullopt, "کد CVV2 نادرست است.", true},
      {"wrong expiry", wrongExpiry, std::nullopt, "تاریخ انقضای کارت نادرست است.", true},
      {"wrong dynamic password", card("approved"), "000000", "رمز دوم پویا نادرست است یا منقضی شده است.", true},
      {"card failing Luhn", card("bad_luhn"), std::nullopt, "شماره کارت وارد شده صحیح نیست", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().reset();
    // Both resets: the sandbox's recorded requests and the gateway's state.
    gateway().reset();
    delegate = std::make_shared<RecordingDelegate>();
    typedPassword = c.typedPassword;
    EXPECT_EQ(payWithCard(directAuthority(120'000), c.card), c.shown);
    EXPECT_EQ(delegate->events, std::vector<std::string>{"didClose"});
    EXPECT_EQ(requestsTo("/card/pay.json"), c.reachesTheSwitch ? 1u : 0u);
    EXPECT_EQ(requestsTo("/pg/v4/checkout/VerificationOrv.json"), 0u);
  }
}

// Failures before or after the card payment: a 36-character authority the gateway never issued, a
// failing or silent password service, and a verification answer with no receipt data.
TEST_F(Checkout, FailuresAroundThePayment) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string shown;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"unknown authority: the payment cannot start", [] {}, "the payment could not be started",
       {"didException", "didClose"}},
      {"dynamic-password service fails",
       [] { sandbox().script("POST", "/harim/otp.json", {.status = 500, .body = "{}"}); }, CardScreenText::harimFailed,
       {"didClose"}},
      {"dynamic-password service unreachable",
       [] { sandbox().script("POST", "/harim/otp.json", {.closeWithoutAnswer = true}); }, CardScreenText::harimFailed,
       {"didClose"}},
      // Asked again and again, the answer never says whether the charged payment was verified.
      {"verification without receipt",
       [] { sandbox().script("POST", "/pg/v4/checkout/VerificationOrv.json", {.status = 200, .body = R"({"status":"OK"})"}); },
       CardScreenText::unknownError, {"didException", "didClose"}},
  };
  // Three attempts with short delays keep retried failures quick. No ASSERT in the loop can end
  // the test early, so the reset after it always runs.
  setGatewayRetryPolicy({3, std::chrono::milliseconds(10), std::chrono::milliseconds(40)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().reset();
    // Removes the previous case's failing script, which reset() keeps.
    sandbox().clearScripts();
    gateway().reset();
    delegate = std::make_shared<RecordingDelegate>();
    c.arrange();
    const auto authority = c.name.starts_with("unknown") ? std::string(36, '9') : directAuthority(50'000);
    EXPECT_EQ(payWithCard(authority, card("approved")), c.shown);
    EXPECT_EQ(delegate->events, c.events);
  }
  setGatewayRetryPolicy({});
}

// The history lookup by sku and email finds the one paid purchase, under its authority and at the
// discounted 81,000.
TEST_F(Checkout, CompletedProductPurchasesShowInThePurchaseHistory) {
  const auto authority = productAuthority("ebook202", "EBOOK10");
  ASSERT_EQ(payWithCard(authority, card("second")), "");

  std::optional<std::optional<std::vector<SkuPurchased>>> list;
  querySkuPurchased(SkuQueryParams::newBuilder(seed().merchant.id).setSkuList({"ebook202"}).orderByEmail("sara@example.com").build(),
                    [&](auto l) { list = l; });
  ASSERT_TRUE(runMainLoopUntil([&] { return list.has_value(); }));
  ASSERT_TRUE(*list);
  ASSERT_EQ((*list)->size(), 1u);
  EXPECT_EQ((*list)->front().authority, authority);
  EXPECT_EQ((*list)->front().amount, 81'000);
}

}  // namespace
}  // namespace velmora
