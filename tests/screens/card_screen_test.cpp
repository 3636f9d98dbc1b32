// The card entry screen, used as a payer uses it, against the sandbox gateway.
#include "support/card_screen_support.hpp"

#include <velmora/payloads/strings.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/crypto.hpp>
#include <velmora/platform/notification_center.hpp>
#include <velmora/sandbox/fault.hpp>
#include <velmora/screens/ui_extensions.hpp>
#include <velmora/ui/renderer.hpp>

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

namespace velmora::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Events = std::vector<std::string>;

// The four gateway paths the tests script answers for and count requests to: starting the card
// payment, requesting the dynamic password, paying, and verifying.
const std::string kPayByCard = "/pg/v4/checkout/payByCard.json";
const std::string kHarim = "/harim/otp.json";
const std::string kPay = "/card/pay.json";
const std::string kVerify = "/pg/v4/checkout/VerificationOrv.json";

// Logos are compared by the image's description, so an image view with no image reads as the empty
// string, which the bank-logo tests treat as "no logo shown".
std::string logoOf(const std::shared_ptr<ui::ImageView>& view) { return view->image ? view->image->description() : ""; }

class CardScreen : public CardScreenTest {
protected:
  // Card number and CVV2 typed, dynamic password requested and received.
  void fillCardAndRequestPassword(const demo::CardInput& c) {
    window->type("textFieldCardNumber", c.pan);
    window->type("textFieldCCV2", c.cvv2);
    window->tap("btnHarimOutlet");
    // The dynamic-password spinner hides once the request has its answer, so this waits for the
    // round trip rather than for a fixed time.
    ASSERT_TRUE(drainUntil([&] { return screen->indicatorHarim->hidden; }));
    // gtest builds the streamed message only when the assertion fails, so the optional is
    // dereferenced only when an alert is actually present.
    ASSERT_FALSE(alertMessage()) << *alertMessage();
  }
  void fillEverything(const demo::CardInput& c, std::optional<std::string> password = std::nullopt) {
    fillCardAndRequestPassword(c);
    payer->chooseExpiry(c.year, c.month);
    // With no password given, the one the sandbox gateway last issued for this card is typed, so a
    // payment goes through; passing one in lets a test send a wrong password.
    window->type("textFieldPassword", password.value_or(gateway().latestPassword(c.pan)));
  }
  void tapPayAndWait() {
    window->tap("btnPayOutlet");
    ASSERT_TRUE(drainUntil([&] { return screen->payIndicator->hidden; }));
  }
};

TEST_F(CardScreen, LoadsThePaymentAndFillsTheForm) {
  // The amount passed here drives the pay button's title below, grouped with commas.
  auto s = openLoaded(120'000);
  EXPECT_EQ(find<ui::Label>("labelMerchantName")->text(), seed().merchant.name);
  EXPECT_FALSE(find<ui::Label>("labelPaymentID")->text().empty());
  EXPECT_EQ(find<ui::Button>("btnPayOutlet")->title(), "پرداخت 120,000 ریال");
  EXPECT_EQ(find<ui::Label>("labelTimer")->text(), "15:00");
  // The loading cover is gone from the view tree once the payment has loaded.
  EXPECT_EQ(find<ui::View>("indicatorBigLayout"), nullptr);
  EXPECT_FALSE(find<ui::TextField>("textFieldExpiryDate")->enabled);
  EXPECT_EQ(s->overrideUserInterfaceStyle, ui::UserInterfaceStyle::light);
  // The merchant logo arrives asynchronously, so the request list is read only after it has
  // loaded.
  ASSERT_TRUE(drainUntil([&] { return s->imgLogo->image.has_value(); }));
  // The start carries the app's identity; nothing else has been asked yet.
  const auto all = sandbox().requests();
  // At least three requests are expected by now; the second one must carry the app-package header.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(header(all[1], "app-package"), "ir.shop.app");
  EXPECT_TRUE(delegate->events.empty());
}

TEST_F(CardScreen, TheLoadingCoverBlocksTheFormButNotTheWayOut) {
  // A 500 held back for 300 ms keeps the loading cover up long enough to try typing and tapping
  // under it.
  sandbox().script("POST", kPayByCard, {.status = 500, .body = "{}", .delay = std::chrono::milliseconds(300)});
  screen = payer->open(directAuthority(), delegate);
  EXPECT_THROW(window->type("textFieldCardNumber", "6"), ui::UserActionError);
  EXPECT_THROW(window->tap("btnPayOutlet"), ui::UserActionError);
  // After the refused start, the screen removes itself from the window on its own.
  ASSERT_TRUE(drainUntil([&] { return !window->contains(*screen); }));
  EXPECT_EQ(delegate->events, (Events{"didException", "didClose"}));

  // A payer who leaves while the payment loads: one close at once, and the late answer changes
  // nothing (no details are asked for).
  sandbox().clearScripts();
  delegate = std::make_shared<RecordingDelegate>();
  // The start is delayed by 300 ms so the payer can cancel before it answers.
  sandbox().injectFault("POST", kPayByCard, {sandbox::FaultKind::delay, 1, std::chrono::milliseconds(300)});
  screen = payer->open(directAuthority(), delegate);
  // The count is two because the first half of this test already made one start request.
  ASSERT_TRUE(drainUntil([&] { return requestsTo(kPayByCard) == 2; }));
  window->tap("btnCancel");
  EXPECT_EQ(delegate->events, Events{"didClose"});
  // Running the loop for 400 ms, longer than the 300 ms delay, lets the late answer arrive after
  // the close.
  runMainLoopUntil([] { return false; }, std::chrono::milliseconds(400));
  platform::MainLoop::main().drainPending();
  EXPECT_EQ(delegate->events, Events{"didClose"});
  EXPECT_EQ(delegate->outcomeKinds(), std::vector<std::string>{"cancelled"});
  const auto all = sandbox().requests();
  // No request went to the card token paths, so the late start answer did not lead to fetching
  // payment details.
  EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const auto& e) { return e.path.starts_with("/card/token/"); }));
}

TEST_F(CardScreen, AStartThatFailsEndsWithExceptionThenClose) {
  // A start answer that reports success but names a token the sandbox does not know, so the screen
  // fails when it asks for the payment details.
  const std::string unknownToken = R"({"meta":{"code":100,"message":"OK"},"data":{"method":"POST","endpoint":"x",)"
                                   R"("params":{"otp":"x","token":"no-such-token","params":")" +
                                   [] {
                                     // The nested document gives a base URL on the sandbox host;
                                     // it is base64-encoded and carried as a string inside the
                                     // outer JSON.
                                     const std::string doc = R"({"base_url":"https://)" + sandboxHost() + R"(/card/"})";
                                     auto b64 = platform::crypto::base64Encode(platform::crypto::bytes(doc));
                                     // Each '=' of base64 padding becomes its percent-encoded
                                     // form, %3D; the search resumes at the replaced spot, which
                                     // now starts with '%' rather than '='.
                                     for (auto at = b64.find('='); at != std::string::npos; at = b64.find('=', at)) b64.replace(at, 1, "%3D");
                                     return b64;
                                   }() + R"("}}})";
  struct Case {
    std::string name;
    std::string method, path;
    sandbox::ScriptedAnswer answer;
  };
  const std::vector<Case> cases = {
      {"pay-by-card refused", "POST", kPayByCard, {.status = 500, .body = R"({"meta":{"code":-1}})"}},
      {"pay-by-card unreachable", "POST", kPayByCard, {.closeWithoutAnswer = true}},
      {"pay-by-card undecodable", "POST", kPayByCard, {.status = 200, .body = "[1,2"}},
      {"payment details missing", "POST", kPayByCard, {.status = 200, .body = unknownToken}},
  };
  for (const auto& c : cases) {
    // Every failing start is tried both ways the screen can receive its authority and delegate:
    // typed in, or posted as a notification.
    for (const auto handOver : {demo::CardPayer::HandOver::typed, demo::CardPayer::HandOver::notification}) {
      SCOPED_TRACE(c.name + (handOver == demo::CardPayer::HandOver::typed ? ", typed start" : ", notification"));
      sandbox().clearScripts();
      sandbox().script(c.method, c.path, c.answer);
      delegate = std::make_shared<RecordingDelegate>();
      payer->handOver = handOver;
      screen = payer->open(directAuthority(), delegate);
      ASSERT_TRUE(drainUntil([&] { return !window->contains(*screen); }));
      platform::MainLoop::main().drainPending();
      // Each failure is reported as an exception, then a close, in that order and once each.
      EXPECT_EQ(delegate->events, (Events{"didException", "didClose"}));
      EXPECT_EQ(delegate->outcomeKinds(), std::vector<std::string>{"failed"});
      // A start that fails never reaches the card form, so no dynamic password is ever requested.
      EXPECT_EQ(requestsTo(kHarim), 0u);
    }
  }
}

TEST_F(CardScreen, AcceptsOneHandOverAndIgnoresBadOnes) {
  payer->handOver = demo::CardPayer::HandOver::notification;
  screen = payer->open(directAuthority(), delegate);  // the valid hand-over
  ASSERT_TRUE(payer->waitForForm());
  auto& centre = platform::NotificationCenter::defaultCenter();
  auto other = std::make_shared<RecordingDelegate>();
  // A second valid hand-over, with a different delegate, arrives while the first screen is already
  // running.
  centre.post(VelmoraBaseViewController::passDataOrv(),
              {{"mDelegate", std::shared_ptr<PaymentDelegate>(other)}, {"authority", directAuthority()}});
  platform::MainLoop::main().drainPending();
  // The second hand-over started nothing: there is still exactly one start request.
  EXPECT_EQ(requestsTo(kPayByCard), 1u);
  EXPECT_TRUE(console.contains(CardScreenText::secondHandOverIgnored));

  // A fresh screen given bad hand-overs sends nothing and tells nobody.
  window->tap("btnCancel");
  EXPECT_EQ(delegate->events, Events{"didClose"});
  // Each entry lacks one of the two keys or holds a value of the wrong type; all must be dropped
  // without sending or notifying.
  const std::vector<std::pair<std::string, platform::UserInfo>> bad = {
      {"no delegate", {{"authority", std::string("A1")}}},
      {"no authority", {{"mDelegate", std::shared_ptr<PaymentDelegate>(other)}}},
      {"authority of another type", {{"mDelegate", std::shared_ptr<PaymentDelegate>(other)}, {"authority", 42}}},
      {"delegate of another type", {{"mDelegate", other}, {"authority", std::string("A1")}}},
      {"empty delegate", {{"mDelegate", std::shared_ptr<PaymentDelegate>()}, {"authority", std::string("A1")}}},
  };
  // A brand-new screen that has not yet received any hand-over; the dismissed one is kept only to
  // check that it no longer listens.
  auto fresh = ShaparakMobilePaymentViewController::instantiate();
  window->rootViewController()->present(fresh, true);
  for (const auto& [name, info] : bad) {
    SCOPED_TRACE(name);
    centre.post(VelmoraBaseViewController::passDataOrv(), info);
  }
  platform::MainLoop::main().drainPending();
  EXPECT_EQ(requestsTo(kPayByCard), 1u);
  EXPECT_TRUE(console.contains(CardScreenText::handOverIgnored));
  EXPECT_TRUE(other->events.empty());
  // The dismissed screen no longer listens: the next checkout's hand-over reaches only the new screen.
  centre.post(VelmoraBaseViewController::passDataOrv(),
              {{"mDelegate", std::shared_ptr<PaymentDelegate>(other)}, {"authority", directAuthority()}});
  // The fresh screen's loading cover leaves its superview once this valid hand-over has started
  // and loaded its payment.
  ASSERT_TRUE(drainUntil([&] { return !fresh->indicatorBigLayout->superview(); }));
  // Two starts in all, so only the fresh screen answered the hand-over and the dismissed one did
  // not.
  EXPECT_EQ(requestsTo(kPayByCard), 2u);
  EXPECT_EQ(delegate->events, Events{"didClose"});
}

TEST_F(CardScreen, BankLogoFollowsTheFirstSixDigits) {
  openLoaded();
  auto logo = screen->imgBankLogo;
  // Five digits are not enough to look up an issuer.
  window->type("textFieldCardNumber", "60379");
  EXPECT_EQ(logoOf(logo), "");
  // The sixth digit completes the prefix: the logo appears and the field is regrouped with a
  // hyphen after four digits.
  window->type("textFieldCardNumber", "9");
  EXPECT_EQ(logoOf(logo), "bank_melli");
  EXPECT_EQ(text("textFieldCardNumber"), "6037-99");
  window->type("textFieldCardNumber", "1");
  EXPECT_EQ(logoOf(logo), "bank_melli");
  // Two deletions take "6037-991" back to "6037-9"; the hyphen goes along with the digit after it,
  // and the logo clears at five digits.
  window->deleteBackward("textFieldCardNumber");
  window->deleteBackward("textFieldCardNumber");
  EXPECT_EQ(text("textFieldCardNumber"), "6037-9");
  EXPECT_EQ(logoOf(logo), "");
  // Six digits of no issuer leave it empty.
  screen->textFieldCardNumber->setText("");
  window->type("textFieldCardNumber", "123456");
  EXPECT_EQ(logoOf(logo), "");
  // A whole number pasted at once: regrouped, its bank shown, focus on CVV2.
  screen->textFieldCardNumber->setText("");
  // Sixteen pasted digits are regrouped in fours, and because the number is complete, focus moves
  // on to CVV2.
  window->paste("textFieldCardNumber", "6219865566778890");
  EXPECT_EQ(text("textFieldCardNumber"), "6219-8655-6677-8890");
  EXPECT_EQ(logoOf(logo), "bank_saman");
  EXPECT_TRUE(screen->textFieldCCV2->isFirstResponder());
  // Editing the prefix of a longer number changes the bank with it.
  screen->textFieldCardNumber->setText("");
  // A twelve-digit paste is still matched by its first six digits.
  window->paste("textFieldCardNumber", "610433998877");
  EXPECT_EQ(logoOf(logo), "bank_mellat");
}

TEST_F(CardScreen, FocusMovesOnAFullCardAndAFourCharacterCVV2) {
  openLoaded();
  // Fifteen digits keep the focus; the sixteenth fills the field.
  window->type("textFieldCardNumber", "603799112233445");
  EXPECT_TRUE(screen->textFieldCardNumber->isFirstResponder());
  window->type("textFieldCardNumber", "5");
  // Sixteen digits plus three hyphens make 19 characters.
  EXPECT_EQ(text("textFieldCardNumber").size(), 19u);
  EXPECT_TRUE(screen->textFieldCCV2->isFirstResponder());
  window->type("textFieldCCV2", "123");
  EXPECT_TRUE(screen->textFieldCCV2->isFirstResponder());
  // The fourth CVV2 digit is the field's maximum, so focus moves on to the password.
  window->type("textFieldCCV2", "4");
  EXPECT_TRUE(screen->textFieldPassword->isFirstResponder());
  // The done item puts the keyboard away.
  window->tapAccessory("textFieldPassword", doneTitle);
  EXPECT_FALSE(window->isKeyboardVisible());
}

TEST_F(CardScreen, PersianAndArabicIndicDigitsPayLikeAsciiOnes) {
  openLoaded();
  const auto c = card("approved");
  // ۶۰۳۷۹۹۱۱۲۲۳۳۴۴۵۵ with the last four in Arabic-Indic digits.
  window->type("textFieldCardNumber", "۶۰۳۷۹۹");
  EXPECT_EQ(text("textFieldCardNumber"), "6037-99");
  EXPECT_EQ(logoOf(screen->imgBankLogo), "bank_melli");
  // The remaining digits mix two Indic digit sets; both are stored as ASCII digits and grouped the
  // same way.
  window->type("textFieldCardNumber", "۱۱۲۲۳۳٤٤٥٥");
  EXPECT_EQ(text("textFieldCardNumber"), "6037-9911-2233-4455");
  window->type("textFieldCCV2", "۱۲۳");
  EXPECT_EQ(text("textFieldCCV2"), c.cvv2);
  window->tap("btnHarimOutlet");
  ASSERT_TRUE(drainUntil([&] { return screen->indicatorHarim->hidden; }));
  payer->chooseExpiry(c.year, c.month);
  std::string persian;
  // Each digit of the issued password is mapped into this string; every Extended Arabic-Indic
  // digit takes two bytes in UTF-8, so digit '3' starts at byte 6 and is two bytes long.
  for (char d : gateway().latestPassword(c.pan)) persian += std::string("۰۱۲۳۴۵۶۷۸۹").substr((d - '0') * 2, 2);
  window->type("textFieldPassword", persian);
  tapPayAndWait();
  EXPECT_EQ(alertMessage(), CardScreenText::successMessage);
  const auto harim = sandbox().requests();
  for (const auto& e : harim) {
    if (e.path == kHarim) {
      // The dynamic-password request carries the card number as plain ASCII digits without
      // hyphens, whatever digits were typed.
      EXPECT_THAT(e.body, HasSubstr("\"pan\":\"" + c.pan + "\""));
    }
  }
  payer->confirmAlert();
  EXPECT_EQ(delegate->events, Events{"didReceive"});
}

TEST_F(CardScreen, TheSecretFieldsAreNumberPadsAndPayRefusesAShortNumber) {
  openLoaded();
  // The letter is dropped as it is typed, leaving the four digits.
  window->type("textFieldCardNumber", "6037a");
  EXPECT_EQ(text("textFieldCardNumber"), "6037") << "a number pad types no letter, from any keyboard or page";
  // Spaces are dropped from pasted text, and CVV2 keeps only its first four digits.
  window->paste("textFieldCCV2", "12 34 5");
  EXPECT_EQ(text("textFieldCCV2"), "1234");
  // The password field keeps only the first 12 of the 40 pasted digits.
  window->paste("textFieldPassword", std::string(40, '7'));
  EXPECT_EQ(text("textFieldPassword"), std::string(12, '7'));
  tapPayAndWait();
  // A four-digit card number is refused on the device before anything is sent.
  EXPECT_EQ(alertMessage(), "شماره کارت وارد شده صحیح نیست");
  EXPECT_EQ(requestsTo(kPay), 0u);
}

TEST_F(CardScreen, EveryAlertBeforeAnythingIsSent) {
  const auto good = card("approved");
  struct Case {
    std::string name;
    std::string pan, cvv2, password;
    bool chooseDate;
    std::string button;
    std::string shown;
  };
  // The loop clears only the three text fields and never the expiry, so "pay: no expiry" must come
  // before any case that chooses a date.
  const std::vector<Case> cases = {
      {"harim: bad card", "6037991122334456", "123", "", false, "btnHarimOutlet", "شماره کارت وارد شده صحیح نیست"},
      {"harim: no CVV2", good.pan, "12", "", false, "btnHarimOutlet", CardScreenText::enterCCV2},
      {"pay: no expiry", good.pan, "123", "123456", false, "btnPayOutlet", "تاریخ انقضا وارد شده صحیح نیست"},
      {"pay: bad card", "603799", "123", "123456", true, "btnPayOutlet", "شماره کارت وارد شده صحیح نیست"},
      {"pay: bad CVV2", good.pan, "12", "123456", true, "btnPayOutlet", "CCV2 وارد شده صحیح نیست"},
      {"pay: short password", good.pan, "123", "123", true, "btnPayOutlet", "رمز دوم وارد شده صحیح نیست"},
  };
  openLoaded();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto* id : {"textFieldCardNumber", "textFieldCCV2", "textFieldPassword"}) {
      // Cleared directly rather than by typing, so each case starts from empty fields.
      screen->view()->find<ui::TextField>(id)->setText("");
    }
    window->type("textFieldCardNumber", c.pan);
    if (!c.cvv2.empty()) window->type("textFieldCCV2", c.cvv2);
    if (!c.password.empty()) window->type("textFieldPassword", c.password);
    if (c.chooseDate) payer->chooseExpiry("1406", "12");
    window->tap(c.button);
    EXPECT_EQ(alertMessage(), c.shown);
    // Every validation alert uses the shared error title.
    EXPECT_EQ(std::dynamic_pointer_cast<ui::AlertController>(window->topViewController())->title, Strings::ERROR);
    payer->confirmAlert();
    // After each alert, both action buttons are visible again, so the payer can retry.
    EXPECT_FALSE(screen->btnPayOutlet->hidden);
    EXPECT_FALSE(screen->btnHarimOutlet->hidden);
  }
  EXPECT_EQ(requestsTo(kHarim) + requestsTo(kPay), 0u);
  EXPECT_TRUE(delegate->events.empty());
}

TEST_F(CardScreen, ARefusedDynamicPasswordRequestShowsTheButtonAgain) {
  // A refusal and a dropped connection must both end the same way.
  for (const auto& answer : {sandbox::ScriptedAnswer{.status = 500, .body = "{}"}, sandbox::ScriptedAnswer{.closeWithoutAnswer = true}}) {
    sandbox().script("POST", kHarim, answer);
    openLoaded();
    window->type("textFieldCardNumber", card("approved").pan);
    window->type("textFieldCCV2", "123");
    window->tap("btnHarimOutlet");
    // While the request runs, the button is replaced by a spinner, so it cannot be tapped twice.
    EXPECT_TRUE(screen->btnHarimOutlet->hidden);
    EXPECT_TRUE(screen->indicatorHarim->isAnimating());
    ASSERT_TRUE(drainUntil([&] { return screen->indicatorHarim->hidden; }));
    EXPECT_EQ(alertMessage(), CardScreenText::harimFailed);
    EXPECT_FALSE(screen->btnHarimOutlet->hidden);
    // No countdown is shown after a failed request.
    EXPECT_TRUE(screen->labelHarimTimer->hidden);
    payer->confirmAlert();
    window->tap("btnCancel");
  }
  // The same delegate is kept across both rounds, so each cancelled screen adds one close.
  EXPECT_EQ(delegate->events, (Events{"didClose", "didClose"}));  // one per screen
}

TEST_F(CardScreen, ARefusedPaymentClearsCVV2AndPasswordAndKeepsCardAndDate) {
  openLoaded();
  // The wrong password "000000" gets a payment refusal with its own message from the gateway.
  fillEverything(card("approved"), "000000");
  tapPayAndWait();
  EXPECT_EQ(alertMessage(), "رمز دوم پویا نادرست است یا منقضی شده است.");
  payer->confirmAlert();
  // After a refusal, the one-time secrets are cleared, while the card number and the approved
  // card's expiry stay.
  EXPECT_EQ(text("textFieldCCV2"), "");
  EXPECT_EQ(text("textFieldPassword"), "");
  EXPECT_EQ(text("textFieldCardNumber"), "6037-9911-2233-4455");
  EXPECT_EQ(text("textFieldExpiryDate"), "1406/12");
  // A payment answer without any record: the generic message, and nothing is cleared.
  sandbox().script("POST", kPay, {.status = 502, .body = "<html>bad gateway</html>"});
  window->type("textFieldCCV2", "123");
  window->type("textFieldPassword", "000000");
  tapPayAndWait();
  EXPECT_EQ(alertMessage(), CardScreenText::unknownError);
  payer->confirmAlert();
  EXPECT_EQ(text("textFieldCCV2"), "123");
  // Neither failure reports anything to the delegate; the payer can still try again.
  EXPECT_TRUE(delegate->events.empty());
}

TEST_F(CardScreen, AFailedVerificationIsRetriedWithoutPayingAgain) {
  openLoaded();
  fillEverything(card("approved"));
  // Refused, so not asked again by itself (an answer that is lost would be).
  sandbox().script("POST", kVerify, {.status = 400, .body = R"({"errors":{"code":-53,"message":"x"}})"});
  tapPayAndWait();
  EXPECT_EQ(alertMessage(), CardScreenText::unknownError);
  payer->confirmAlert();
  // A payment that was made but not verified keeps the CVV2, since the next tap only verifies.
  EXPECT_EQ(text("textFieldCCV2"), card("approved").cvv2);  // kept
  sandbox().clearScripts();
  tapPayAndWait();
  EXPECT_EQ(alertMessage(), CardScreenText::successMessage);
  payer->confirmAlert();
  EXPECT_EQ(requestsTo(kPay), 1u);
  // The second tap repeats only the verification: one pay request and two verify requests.
  EXPECT_EQ(requestsTo(kVerify), 2u);
  EXPECT_EQ(delegate->events, Events{"didReceive"});
  // After the success alert is confirmed, the screen leaves the window.
  EXPECT_FALSE(window->contains(*screen));
}

TEST_F(CardScreen, SuccessGivesOneReceiptAndTheWireCarriesOnlyWhatEachStepNeeds) {
  payer->handOver = demo::CardPayer::HandOver::notification;  // the original hand-over by notification
  openLoaded(75'000);
  fillEverything(card("approved"));
  tapPayAndWait();
  // The success alert must be on top, not some other controller.
  const auto success = std::dynamic_pointer_cast<ui::AlertController>(window->topViewController());
  ASSERT_TRUE(success);
  EXPECT_EQ(success->title, CardScreenText::successTitle);
  EXPECT_TRUE(delegate->events.empty());  // nothing until the payer confirms
  payer->confirmAlert();
  EXPECT_EQ(delegate->events, Events{"didReceive"});
  // The receipt arrives both parsed and as raw text, and the raw text must parse to the same JSON.
  ASSERT_TRUE(delegate->receipt && delegate->raw);
  EXPECT_EQ((*delegate->receipt)["amount"], 75'000);
  EXPECT_EQ(nlohmann::json::parse(*delegate->raw), *delegate->receipt);
  EXPECT_EQ(window->topViewController(), window->rootViewController());
  for (const auto& e : sandbox().requests()) {
    SCOPED_TRACE(e.path);
    if (e.path == kHarim || e.path == kVerify) {
      // The password and verify requests carry JSON bodies and neither app-identity header; only
      // the token requests identify the app.
      EXPECT_EQ(header(e, "Content-Type"), "application/json");
      EXPECT_FALSE(header(e, "app-package"));
      EXPECT_FALSE(header(e, "app-fingerprint"));
    }
    if (e.path.starts_with("/card/token/")) {
      EXPECT_EQ(header(e, "app-package"), "ir.shop.app");
    }
  }
  // The fields were wiped when the screen went.
  EXPECT_EQ(screen->textFieldCardNumber->text(), "");
  EXPECT_EQ(screen->textFieldPassword->text(), "");
}

TEST_F(CardScreen, TheReceiptIsNotLostWhenTheScreenGoesBeforeItsAlertIsConfirmed) {
  openLoaded();
  fillEverything(card("approved"));
  tapPayAndWait();
  ASSERT_EQ(alertMessage(), CardScreenText::successMessage);
  // The qualified call bypasses any override of dismiss in the screen, so the screen goes without
  // its alert's confirm handler running; the receipt must still be delivered.
  screen->ui::ViewController::dismiss(true);  // the host takes the screen away
  EXPECT_EQ(delegate->events, Events{"didReceive"});
  EXPECT_TRUE(delegate->receipt);
}

TEST_F(CardScreen, ClosingWhileThePaymentRunsWaitsForItsAnswer) {
  struct Case {
    std::string what;
    std::optional<sandbox::ScriptedAnswer> verification;
    Events heard;
  };
  const std::vector<Case> cases = {
      {"the payment is verified", std::nullopt, {"didReceive"}},
      {"the verification is refused", sandbox::ScriptedAnswer{.status = 400, .body = R"({"errors":{"code":-53,"message":"x"}})"},
       {"didClose"}},
      // Charged, and whether it was verified nobody knows: never a bare close.
      {"every verification answer is lost", sandbox::ScriptedAnswer{.status = 500, .body = "{}"}, {"didException", "didClose"}},
  };
  // Shortens the retry timing, so the case where every verification answer is a 500 runs out of
  // retries quickly within the drain.
  setGatewayRetryPolicy({3, std::chrono::milliseconds(10), std::chrono::milliseconds(40)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    delegate = std::make_shared<RecordingDelegate>();
    sandbox().clearScripts();
    openLoaded();
    fillEverything(card("approved"));
    // With no scripted answer, the sandbox verifies normally.
    if (c.verification) sandbox().script("POST", kVerify, *c.verification);
    window->tap("btnPayOutlet");
    // Once Pay is tapped, the card may be charged, so the cancel button is hidden and tapping it
    // throws.
    EXPECT_TRUE(screen->btnCancelOutlet->hidden);  // no cancel while the card may be charged
    EXPECT_THROW(window->tap("btnCancel"), ui::UserActionError);
    window->dismissInteractively();  // the system takes the screen away
    // The system dismissal alone reports nothing; the delegate hears only once the payment's
    // outcome is known.
    EXPECT_TRUE(delegate->events.empty());
    ASSERT_TRUE(drainUntil([&] { return !delegate->events.empty(); }));
    platform::MainLoop::main().drainPending();
    // A verified payment gives a receipt, a refused verification gives a close, and a verification
    // that is never answered gives an exception before the close.
    EXPECT_EQ(delegate->events, c.heard);
    EXPECT_EQ(window->topViewController(), window->rootViewController());
  }
}

TEST_F(CardScreen, CancelGivesOnlyClose) {
  openLoaded();
  window->type("textFieldCardNumber", card("approved").pan);
  window->tap("btnCancel");
  EXPECT_EQ(delegate->events, Events{"didClose"});
  // Cancelling clears the card number that was typed.
  EXPECT_EQ(screen->textFieldCardNumber->text(), "");
  // The chooser over the card screen is a sheet: opening and closing it closes nothing.
  openLoaded();
  // Choosing an expiry opens and closes the chooser sheet; the interactive dismissal that follows
  // closes the card screen itself, giving the second close.
  payer->chooseExpiry("1401", "04");
  window->dismissInteractively();
  EXPECT_EQ(delegate->events, (Events{"didClose", "didClose"}));
}

TEST_F(CardScreen, TheKeyboardLiftsTheFormAndMovesTheBottomSpacing) {
  openLoaded();
  auto root = screen->view();
  window->tap("textFieldCardNumber");
  // The first keyboard show lifts the whole view by 120 points and sets the bottom spacing to the
  // keyboard height, here 300, animated over 0.25 s.
  EXPECT_EQ(root->frame.origin.y, -120);
  EXPECT_EQ(screen->keyboardHeightLayoutConstraint->constant, 300);
  ASSERT_TRUE(ui::View::lastAnimation());
  EXPECT_EQ(ui::View::lastAnimation()->duration, 0.25);
  // A second show does not lift the view further, but the spacing follows the new height.
  window->showKeyboard(250);  // a second show does not lift again
  EXPECT_EQ(root->frame.origin.y, -120);
  EXPECT_EQ(screen->keyboardHeightLayoutConstraint->constant, 250);
  window->tapAccessory("textFieldCardNumber", doneTitle);
  EXPECT_EQ(root->frame.origin.y, 0);
  EXPECT_EQ(screen->keyboardHeightLayoutConstraint->constant, 0);
  // A frame change without a frame puts the spacing back to rest.
  screen->keyboardHeightLayoutConstraint->constant = 99;
  // A frame-change notification without a frame value resets the spacing to zero.
  platform::NotificationCenter::defaultCenter().post(ui::keyboardWillChangeFrameNotification, {});
  EXPECT_EQ(screen->keyboardHeightLayoutConstraint->constant, 0);
}

TEST_F(CardScreen, StaysPortrait) {
  openLoaded();
  // Rotating the device is undone: both the window and the device stay in portrait.
  ui::Device::current().rotate(ui::DeviceOrientation::landscapeLeft);
  EXPECT_EQ(window->interfaceOrientation, ui::DeviceOrientation::portrait);
  EXPECT_EQ(ui::Device::current().orientation(), ui::DeviceOrientation::portrait);
}

// Drives the screen's countdowns with a manual clock, so each second can be stepped exactly.
class CardScreenCountdowns : public CardScreen {
protected:
  void SetUp() override {
    CardScreen::SetUp();
    // Installed after the base setup, so the screen opened in each test schedules its timers on
    // this clock.
    platform::MainLoop::main().setClock(clock);
  }
  void TearDown() override {
    // The system clock is restored before the base teardown, so the main loop is not left using
    // this fixture's clock.
    platform::MainLoop::main().setClock(std::make_shared<platform::SystemClock>());
    CardScreen::TearDown();
  }
  void tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) {
      clock->advance(std::chrono::seconds(1));
      // Draining after every single second runs each timer tick, rather than jumping many seconds
      // and firing once.
      platform::MainLoop::main().drainPending();
    }
  }
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
};

TEST_F(CardScreenCountdowns, ThePaymentCountsDownFifteenMinutesThenStops) {
  openLoaded();
  auto label = screen->labelTimer;
  EXPECT_EQ(label->text(), "15:00");
  tick();
  EXPECT_EQ(label->text(), "14:59");
  // 1 + 59 + 840 = 900 s, exactly fifteen minutes, so "00:00" is reached at that last step.
  tick(59);
  EXPECT_EQ(label->text(), "14:00");
  tick(840);
  EXPECT_EQ(label->text(), "00:00");
  // Extra ticks keep the label at zero; it does not go negative or wrap.
  tick(5);
  EXPECT_EQ(label->text(), "00:00");
  EXPECT_EQ(screen->secondsLeft(), 0);
  // Pay still works: the validation speaks, not a dead button.
  window->tap("btnPayOutlet");
  EXPECT_EQ(alertMessage(), "شماره کارت وارد شده صحیح نیست");
}

TEST_F(CardScreenCountdowns, TheDynamicPasswordCountsDownTwoMinutesThenAllowsANewRequest) {
  openLoaded();
  fillCardAndRequestPassword(card("approved"));
  auto label = screen->labelHarimTimer;
  EXPECT_FALSE(label->hidden);
  EXPECT_EQ(label->text(), "02:00");
  EXPECT_TRUE(screen->btnHarimOutlet->hidden);
  // 61 s into the two minutes leaves 59 s, shown as "00:59".
  tick(61);
  EXPECT_EQ(label->text(), "00:59");
  // After 120 s in all, the timer is hidden and the request button returns.
  tick(59);
  EXPECT_TRUE(label->hidden);
  EXPECT_FALSE(screen->btnHarimOutlet->hidden);
  EXPECT_EQ(screen->harimSecondsLeft(), 0);
  // The payment timer has run the same 120 s: 15:00 minus two minutes is 13:00.
  EXPECT_EQ(screen->labelTimer->text(), "13:00");  // the two countdowns are independent
  // A second success counts from 02:00 again (the gateway's own clock has not moved, so its
  // answer is scripted).
  sandbox().script("POST", kHarim, {.status = 200, .body = R"({"meta":{"code":100}})"});
  window->tap("btnHarimOutlet");
  ASSERT_TRUE(drainUntil([&] { return screen->indicatorHarim->hidden; }));
  EXPECT_EQ(label->text(), "02:00");
  tick();
  EXPECT_EQ(label->text(), "01:59");
}

TEST_F(CardScreen, NothingSecretIsShownOrLogged) {
  const auto c = card("approved");
  std::vector<std::string> screens;
  // The payer reads the issued password by authority and records every screen it draws during the
  // payment.
  payer = std::make_unique<demo::CardPayer>(
      window,
      [](const std::string& pan, const std::string& authority) -> std::optional<std::string> {
        return gateway().latestPasswordForAuthority(authority, pan);
      },
      [&](const std::string&, const std::string& drawn) { screens.push_back(drawn); });
  // An empty string from pay means the full flow finished without error.
  ASSERT_EQ(payer->pay(directAuthority(), delegate, c), "");
  // The final window is also checked, after the screen has gone.
  screens.push_back(ui::render(*window));
  ASSERT_GE(screens.size(), 4u);
  const auto password = gateway().outbox(c.pan).back().password;
  // The CVV2 is matched with its quotes, so only a quoted CVV2 value counts as a leak and the same
  // three digits elsewhere do not.
  const std::vector<std::string> secrets = {c.pan, "6037-9911-2233", password, "\"" + c.cvv2 + "\""};
  for (const auto& drawn : screens) {
    for (const auto& secret : secrets) EXPECT_THAT(drawn, Not(HasSubstr(secret)));
  }
  // The second drawn screen shows the card masked after its first six digits.
  EXPECT_THAT(screens[1], HasSubstr("6037-99**-****-****"));
  // The console output must not contain any of the secrets either.
  for (const auto& line : console.lines()) {
    for (const auto& secret : secrets) EXPECT_THAT(line, Not(HasSubstr(secret)));
  }
  EXPECT_EQ(delegate->events, Events{"didReceive"});
}

TEST_F(CardScreen, AMalformedBankTableShowsNoLogo) {
  const auto original = platform::Bundle::library().resourcesDirectory();
  const auto dir = std::filesystem::temp_directory_path() / "velmora-bad-bank-table";
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / "banks_pan.json");
    // The second entry has no "key", so decoding the whole table fails.
    out << R"([{"key":"603799","bank":"melli","name":"Melli","logo":"bank_melli","backgroundColor":"#000"},)"
        << R"({"bank":"x","name":"x","logo":"x","backgroundColor":"#000"}])";
  }
  // The logo image is copied in, so an empty logo can only come from the broken table, not from a
  // missing image.
  std::filesystem::copy_file(original / "bank_melli.png", dir / "bank_melli.png",
                             std::filesystem::copy_options::overwrite_existing);
  platform::Bundle::library().setResourcesDirectory(dir);
  openLoaded();
  window->type("textFieldCardNumber", "603799");
  // Restored right after the lookup, so the assertion below checks what that lookup found.
  platform::Bundle::library().setResourcesDirectory(original);
  EXPECT_EQ(logoOf(screen->imgBankLogo), "");
  EXPECT_TRUE(console.contains("decode json catch"));
  // The next digit looks the prefix up again in the restored table, which now finds the logo.
  window->type("textFieldCardNumber", "1");  // the shipped table again
  EXPECT_EQ(logoOf(screen->imgBankLogo), "bank_melli");
  // Removes the temporary table and image made for this test.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::testing
