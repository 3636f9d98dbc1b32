/*
 * Sets up the card-screen fixture: a fixed bundle identifier, locale and date source, a host
 * window, and a CardPayer whose password lookup asks the sandbox gateway. TearDown restores the
 * shared settings, releases the screen, payer and window in that order, and then lets SandboxTest
 * drain the main loop. openLoaded chains directAuthority, which gets an authority from a
 * PaymentViewModel by running the main loop, with payer->open and waitForForm.
 */
#include "support/card_screen_support.hpp"

#include <velmora/payment/choose_date_view_controller.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/text.hpp>
#include <velmora/sdk/payment_recovery.hpp>
#include <velmora/sdk/payment_view_model.hpp>
#include <velmora/sdk/purchase.hpp>

#include <chrono>

namespace velmora::testing {

void CardScreenTest::SetUp() {
  SandboxTest::SetUp();
  platform::Bundle::main().setBundleIdentifier("ir.shop.app");
  platform::text::setCurrentLocale("en_US");
  // 1 Farvardin 1400 is 21 March 2021: the chooser then offers 1398..1410.
  ChooseDateViewController::setDateSource([] {
    // A fixed "today", so the years the chooser offers never depend on the real clock.
    return std::chrono::sys_days{std::chrono::year{2021} / 6 / 1};
  });
  window = ui::Window::create(nullptr);
  seatPayer();
}

void CardScreenTest::seatPayer() {
  // The lookup turns the gateway's empty string into nullopt, so the payer can tell "no password
  // sent yet for this authority and card" from a value.
  payer = std::make_unique<demo::CardPayer>(window, [](const std::string& pan, const std::string& authority)
                                                       -> std::optional<std::string> {
    auto sent = gateway().latestPasswordForAuthority(authority, pan);
    if (sent.empty()) return std::nullopt;
    return sent;
  });
  payer->timeout = std::chrono::seconds(15);
}

void CardScreenTest::TearDown() {
  setGatewayRetryPolicy({});  // a test that shortened the retries leaves the default behind
  // The screen goes first and the window last. The global date source, locale and bundle
  // identifier are reset before the base TearDown drains the main loop.
  screen.reset();
  payer.reset();
  window.reset();
  ChooseDateViewController::setDateSource({});
  platform::text::setCurrentLocale(std::nullopt);
  platform::Bundle::main().setBundleIdentifier(std::nullopt);
  SandboxTest::TearDown();
}

demo::CardInput CardScreenTest::card(const std::string& label) {
  const auto& c = seed().card(label);
  // Seed card fields in CardInput order: number, CVV2, expiry year, expiry month.
  return {c.pan, c.cvv2, c.expire_year, c.expire_month};
}

std::string CardScreenTest::directAuthority(std::int64_t amount) {
  const auto purchase =
      Purchase::newBuilder().asPaymentRequest(seed().merchant.id, amount, "https://shop.ir/cb", "test order").build();
  std::optional<std::string> authority;
  PaymentViewModel model;
  model.getAuthority(*purchase, [&](std::string a) { authority = a; });
  // When the loop times out, authority stays empty. value_or then returns "" and the failed
  // expectation marks the test.
  EXPECT_TRUE(runMainLoopUntil([&] { return authority.has_value(); }));
  return authority.value_or("");
}

std::shared_ptr<ShaparakMobilePaymentViewController> CardScreenTest::openLoaded(std::int64_t amount) {
  screen = payer->open(directAuthority(amount), delegate);
  EXPECT_TRUE(payer->waitForForm());
  return screen;
}

std::size_t CardScreenTest::requestsTo(const std::string& path) {
  const auto all = sandbox().requests();
  // Counts every recorded request with exactly this path, whatever its method.
  return std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.path == path; });
}

std::string CardScreenTest::text(const std::string& fieldId) {
  // Returns "" when no screen is open or its view has no text field with that id.
  auto field = screen ? screen->view()->find<ui::TextField>(fieldId) : nullptr;
  return field ? field->text() : "";
}

}  // namespace velmora::testing
