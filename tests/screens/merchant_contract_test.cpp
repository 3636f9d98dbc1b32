// What a merchant relies on: whatever the host does to its screens while any step of a checkout is
// under way, and whatever becomes of any step's answer, its delegate hears exactly one outcome, the
// true one (a lost answer never turns a charged card into a cancel); the typed outcome says how the
// checkout ended; the typed start addresses one screen and refuses what cannot work; the payer can
// always leave; the screen says when it is ready.
#include "support/card_screen_support.hpp"

#include <velmora/gateway/purchase.hpp>
#include <velmora/payloads/strings.hpp>
#include <velmora/platform/notification_center.hpp>
#include <velmora/sandbox/fault.hpp>
#include <velmora/sdk/payment_recovery.hpp>
#include <velmora/sdk/payment_view_model.hpp>

#include <gmock/gmock.h>

#include <filesystem>
#include <regex>

namespace velmora::testing {
namespace {

using ::testing::HasSubstr;
using sandbox::FaultKind;
using Events = std::vector<std::string>;
using Kinds = std::vector<std::string>;

// ---- every step x every way the host can drop the UI

struct Step {
  std::string name;
  std::string method;
  std::string path;  // regular expression over the whole path
  bool charges;      // the card is charged once this step's request has been served
};

// In the order a checkout goes through them.
const std::vector<Step> kSteps = {
    {"authority", "POST", R"(/pg/rest/WebGate/PaymentRequest\.json)", false},
    {"pay-by-card", "POST", R"(/pg/v4/checkout/payByCard\.json)", false},
    {"payment details", "GET", R"(/card/token/[^/]+\.json)", false},
    {"dynamic password", "POST", R"(/harim/otp\.json)", false},
    {"pay", "POST", R"(/card/pay\.json)", true},
    {"verify", "POST", R"(/pg/v4/checkout/VerificationOrv\.json)", true},
};

enum class Way {
  hostDismisses,         // the host dismisses what its root presents
  systemDismisses,       // the system takes the top screen away
  dropsWindow,           // the host lets go of its window and of every screen it held
  dropsWindowKeepsScreen,  // the window goes, the host still holds the card screen object
  releasesReferences,    // the host lets go of its view model and of the screen object; the window stays
};

std::string nameOf(Way way) {
  switch (way) {
    case Way::hostDismisses: return "the host dismisses the screen";
    case Way::systemDismisses: return "the system dismisses the screen";
    case Way::dropsWindow: return "the host drops its window";
    case Way::dropsWindowKeepsScreen: return "the host drops its window but keeps the screen object";
    case Way::releasesReferences: return "the host releases its view model and the screen object";
  }
  return "?";
}

const std::vector<Way> kWays = {Way::hostDismisses, Way::systemDismisses, Way::dropsWindow, Way::dropsWindowKeepsScreen,
                                Way::releasesReferences};

class MerchantContract : public CardScreenTest {
protected:
  // A new host window with a payer at it, as at the start of a checkout.
  void freshHost() {
    screen.reset();
    payer.reset();
    window = ui::Window::create(nullptr);
    seatPayer();
  }
  void freshCheckout() {
    sandbox().reset();
    sandbox().clearFaults();
    sandbox().clearScripts();
    gateway().reset();
    delegate = std::make_shared<RecordingDelegate>();
    freshHost();
  }
  std::size_t recorded(const Step& step) {
    const std::regex path(step.path);
    const auto all = sandbox().requests();
    return std::count_if(all.begin(), all.end(),
                         [&](const auto& e) { return e.method == step.method && std::regex_match(e.path, path); });
  }
  // Requests of the steps after `index` (none may go out once the screen is gone before paying).
  std::size_t recordedAfter(std::size_t index) {
    std::size_t n = 0;
    for (std::size_t i = index + 1; i < kSteps.size(); ++i) n += recorded(kSteps[i]);
    return n;
  }
  std::shared_ptr<Purchase> purchase(std::int64_t amount = 120'000) {
    return Purchase::newBuilder().asPaymentRequest(seed().merchant.id, amount, "https://shop.ir/cb", "contract test").build();
  }
  // Drives the main loop for a while: whatever is still on its way arrives.
  void settle() {
    runMainLoopUntil([] { return false; }, std::chrono::milliseconds(400));
    platform::MainLoop::main().drainPending();
  }
  void fillCard(const demo::CardInput& c) {
    window->type("textFieldCardNumber", c.pan);
    window->type("textFieldCCV2", c.cvv2);
  }
  void fillRest(const demo::CardInput& c) {
    payer->chooseExpiry(c.year, c.month);
    window->type("textFieldPassword", gateway().latestPassword(c.pan));
  }
  // The host's part before the card screen, through the form that reports failures; counts its
  // completions.
  std::optional<GatewayResult<std::string>> requestAuthority(int& completions) {
    std::optional<GatewayResult<std::string>> result;
    model_.getAuthorityOrError(*purchase(60'000), [&](GatewayResult<std::string> r) {
      ++completions;
      result = std::move(r);
    });
    EXPECT_TRUE(drainUntil([&] { return completions > 0; })) << "the authority request never completed";
    return result;
  }
  // The payer's part: the whole card leg. An error on screen is confirmed and the checkout
  // cancelled; a notice that the outcome is not known is confirmed, which closes the screen.
  void payAsAPayer(const std::string& authority) {
    const auto failure = payer->pay(authority, delegate, card("approved"));
    if (failure.empty() || !window->contains(*payer->screen())) return;
    if (alertMessage()) payer->confirmAlert();
    if (window->contains(*payer->screen())) window->tap("btnCancel");
  }
  // Files in the payment journal's folder: none once every checkout has told its outcome.
  std::vector<std::string> journalFiles() {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& file : std::filesystem::directory_iterator(paymentJournalFolder(), ignored)) {
      names.push_back(file.path().filename().string());
    }
    return names;
  }
  // Retries that take milliseconds, not seconds; the default policy is back once the test ends.
  void quickRetries(int attempts) {
    setGatewayRetryPolicy({attempts, std::chrono::milliseconds(20), std::chrono::milliseconds(80)});
  }

  PaymentViewModel model_;
};

TEST_F(MerchantContract, EveryStepEndsInOneOutcomeWhateverHappensToTheHostsScreens) {
  const auto c = card("approved");
  for (std::size_t index = 0; index < kSteps.size(); ++index) {
    const auto& step = kSteps[index];
    for (const auto way : kWays) {
      // Before the card screen exists there is nothing to dismiss.
      if (step.name == "authority" && (way == Way::hostDismisses || way == Way::systemDismisses)) continue;
      SCOPED_TRACE(step.name + " / " + nameOf(way));
      freshCheckout();
      // The step's answer comes late; the gateway has acted on the request when the host acts.
      sandbox().injectFault(step.method, step.path, {sandbox::FaultKind::delay, 1, std::chrono::milliseconds(300)});

      // The host: asks for the authority, then presents the card screen from its root.
      auto model = std::make_unique<PaymentViewModel>();
      int authorityCompletions = 0;
      model->getAuthorityOrError(*purchase(), [this, root = window->rootViewController(), d = delegate,
                                               &authorityCompletions](GatewayResult<std::string> authority) {
        ++authorityCompletions;
        if (authority) screen = presentCardPayment(*root, *authority, d);
      });
      if (step.name != "authority") {
        ASSERT_TRUE(drainUntil([&] { return screen != nullptr; }));
      }
      if (index >= 3) {
        ASSERT_TRUE(drainUntil([&] { return screen->isReady(); }));
        fillCard(c);
        if (index == 3) {
          window->tap("btnHarimOutlet");
        } else {
          window->tap("btnHarimOutlet");
          ASSERT_TRUE(drainUntil([&] { return screen->indicatorHarim->hidden; }));
          fillRest(c);
          window->tap("btnPayOutlet");
        }
      }
      // The step's request has been served; its answer is on its way.
      ASSERT_TRUE(drainUntil([&] { return recorded(step) == 1; }));
      std::weak_ptr<ShaparakMobilePaymentViewController> weakScreen = screen;

      switch (way) {
        case Way::hostDismisses: window->rootViewController()->presentedViewController()->dismiss(true); break;
        case Way::systemDismisses: window->dismissInteractively(); break;
        case Way::dropsWindow:
          payer.reset();
          screen.reset();
          window.reset();
          break;
        case Way::dropsWindowKeepsScreen:
          payer.reset();
          window.reset();
          break;
        case Way::releasesReferences:
          model.reset();
          screen.reset();
          break;
      }
      if (way == Way::releasesReferences) {
        // Nothing was taken away: the checkout goes on, and the payer ends it.
        EXPECT_TRUE(delegate->calls.empty());
        if (step.charges) {
          ASSERT_TRUE(drainUntil([&] { return alertMessage() == CardScreenText::successMessage; }));
          EXPECT_TRUE(delegate->calls.empty());  // nothing until the payer confirms
          payer->confirmAlert();
        } else {
          ASSERT_TRUE(drainUntil([&] { return window->topViewController() != window->rootViewController(); }));
          window->tap("btnCancel");
        }
      } else if (step.name != "authority") {
        // Not charged: the host hears at once. Charged: only once the payment is verified.
        EXPECT_EQ(delegate->calls.empty(), step.charges);
      }
      ASSERT_TRUE(drainUntil([&] { return !delegate->outcomes.empty(); }));
      settle();

      EXPECT_EQ(authorityCompletions, 1);
      EXPECT_EQ(delegate->events, step.charges ? Events{"didReceive"} : Events{"didClose"});
      EXPECT_EQ(delegate->outcomeKinds(), step.charges ? Kinds{"completed"} : Kinds{"cancelled"});
      if (step.charges) {
        ASSERT_EQ(delegate->outcomes.size(), 1u);
        const auto* paid = delegate->outcomes[0].completed();
        ASSERT_TRUE(paid);
        EXPECT_EQ(paid->receipt.amount, 120'000);
        EXPECT_EQ(delegate->raw, paid->raw);
        EXPECT_EQ(recorded(kSteps[5]), 1u);  // verified once
      } else if (way != Way::releasesReferences) {
        // Gone before paying: nothing more was sent, not even the step after the one under way.
        EXPECT_EQ(recordedAfter(index), 0u);
      }
      if (window) {
        EXPECT_EQ(window->topViewController(), window->rootViewController()) << "a screen was left behind";
      }
      // Once the outcome is out, nothing keeps the screen alive but the host's own reference and
      // the answers still on their way (a late answer of the step under way may come after the
      // settling time on a busy machine).
      screen.reset();
      EXPECT_TRUE(drainUntil([&] { return weakScreen.expired(); }));
    }
  }
}

// ---- every step x every way its answer can break

// How a step's answer breaks: each fault the sandbox injects, and the connection dropped before
// the gateway acted on the request at all (a scripted answer, which the gateway's route never sees).
struct Breakage {
  std::string name;
  std::optional<FaultKind> fault;  // none: dropped before the gateway acts, on every attempt
  bool gatewayActs;                // the request was served: its effects stay (a card is charged)
};

const std::vector<Breakage> kBreakages = {
    {"close_before_answer", FaultKind::closeBeforeAnswer, true},
    {"close_mid_body", FaultKind::closeMidBody, true},
    {"delay", FaultKind::delay, true},
    {"server_error", FaultKind::serverError, false},
    {"not_json", FaultKind::notJson, false},
    {"echo_request", FaultKind::echoRequest, false},
    {"dropped before the gateway acts", std::nullopt, false},
};

// The truth of a checkout whose step broke: what the delegate hears, the outcome, and the
// gateway's record of the payment.
struct Truth {
  Events events;
  Kinds outcome;
  bool charged = false;
  bool verified = false;
};

Truth truthOf(const Step& step, const Breakage& broken) {
  if (broken.fault == FaultKind::delay) return {{"didReceive"}, {"completed"}, true, true};
  // The host's own request: the completion reports the failure and no checkout starts.
  if (step.name == "authority") return {{}, {}};
  if (step.name == "pay-by-card" || step.name == "payment details") return {{"didException", "didClose"}, {"failed"}};
  // No card charged: the payer who leaves cancelled.
  if (step.name == "dynamic password") return {{"didClose"}, {"cancelled"}};
  if (step.name == "pay") {
    // The gateway says whether the card was charged. Charged, the payment cannot be verified
    // without its answer: unknown, told with the authority, never as a bare close. Not charged,
    // the attempt failed.
    if (broken.gatewayActs) return {{"didException", "didClose"}, {"unknown"}, true, false};
    return {{"didClose"}, {"failed"}};
  }
  // Verification is asked again while its answers are lost: verified however many were lost on
  // the way; when every one is lost, the charged payment's fate is unknown.
  if (broken.fault) return {{"didReceive"}, {"completed"}, true, true};
  return {{"didException", "didClose"}, {"unknown"}, true, false};
}

TEST_F(MerchantContract, EveryStepEndsInItsTrueOutcomeWhateverBecomesOfItsAnswer) {
  constexpr int kAttempts = 4;
  quickRetries(kAttempts);
  for (const auto& step : kSteps) {
    for (const auto& broken : kBreakages) {
      // The details are asked for by a token that is only known once pay-by-card answered, so
      // they cannot be scripted; served or not, that GET acts on nothing (close_before_answer
      // stands for both).
      if (!broken.fault && step.name == "payment details") continue;
      SCOPED_TRACE(step.name + " / " + broken.name);
      freshCheckout();
      // A GET that dies on a reused connection before any answer is re-sent by the HTTP library,
      // up to five times, on whichever connection comes next; so that fault is injected six
      // times. A request with a body is never re-sent. Every verification but the last is lost.
      int count = 1;
      if (broken.fault == FaultKind::closeBeforeAnswer && step.method == "GET") count = 6;
      if (step.name == "verify" && broken.fault != FaultKind::delay) count = kAttempts - 1;
      if (broken.fault) {
        sandbox().injectFault(step.method, step.path, {*broken.fault, count, std::chrono::milliseconds(300)});
      } else {
        const auto path = std::regex_replace(step.path, std::regex(R"(\\)"), "");
        sandbox().script(step.method, path, {.closeWithoutAnswer = true});
      }

      int authorityCompletions = 0;
      const auto authority = requestAuthority(authorityCompletions);
      ASSERT_TRUE(authority);
      if (*authority) payAsAPayer(**authority);

      // Anything still on its way arrives now; nothing more may reach the host.
      settle();
      const auto truth = truthOf(step, broken);
      EXPECT_EQ(authorityCompletions, 1);
      EXPECT_EQ(bool(*authority), step.name != "authority" || broken.fault == FaultKind::delay);
      EXPECT_EQ(delegate->events, truth.events);
      EXPECT_EQ(delegate->outcomeKinds(), truth.outcome);
      EXPECT_EQ(window->topViewController(), window->rootViewController()) << "the checkout left a screen behind";
      EXPECT_THAT(journalFiles(), ::testing::IsEmpty()) << "a told outcome leaves nothing in the journal";
      if (!*authority) continue;

      // The gateway's record agrees with what the host heard.
      const auto record = gateway().authorityStatus(**authority);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->paid, truth.charged);
      EXPECT_EQ(record->charges, truth.charged ? 1 : 0);
      EXPECT_EQ(record->verified, truth.verified);
      ASSERT_EQ(delegate->outcomes.size(), 1u);
      const auto& outcome = delegate->outcomes[0];
      EXPECT_EQ(outcome.authority(), **authority);
      if (const auto* paid = outcome.completed()) {
        EXPECT_EQ(paid->receipt.ref_id, record->refId);
      }
      if (const auto* open = outcome.unknown()) {
        EXPECT_EQ(open->authority, **authority);
        EXPECT_TRUE(open->charged);
        ASSERT_EQ(delegate->exceptions.size(), 1u);
        EXPECT_EQ(delegate->exceptions[0].name, "unknown");
        ASSERT_TRUE(delegate->exceptions[0].reason);
        EXPECT_THAT(*delegate->exceptions[0].reason, HasSubstr("unknown"));
        EXPECT_THAT(*delegate->exceptions[0].reason, HasSubstr(**authority));
      }
      if (const auto* failed = outcome.failed(); failed && step.name == "pay") {
        EXPECT_EQ(failed->step, PaymentOutcome::Failed::Step::pay);
      }
      // The fault was met by the step it was meant for.
      const auto requests = sandbox().requests();
      if (broken.fault) {
        const auto faulted = std::count_if(requests.begin(), requests.end(),
                                           [&](const auto& e) { return e.fault == sandbox::faultKindName(*broken.fault); });
        EXPECT_GE(faulted, 1);
        EXPECT_LE(faulted, count);
      }
      // A payment is never sent twice by the library; the verification as often as it took.
      EXPECT_LE(recorded(kSteps[4]), 1u);
      if (step.name == "verify") {
        EXPECT_EQ(recorded(step), broken.fault == FaultKind::delay ? 1u : static_cast<std::size_t>(kAttempts));
      }
    }
  }
}

// ---- the typed outcome

TEST_F(MerchantContract, TheTypedOutcomeSaysHowTheCheckoutEnded) {
  // A completed payment carries the receipt that didReceive carried.
  freshCheckout();
  ASSERT_EQ(payer->pay(directAuthority(), delegate, card("approved")), "");
  ASSERT_EQ(delegate->outcomeKinds(), Kinds{"completed"});
  const auto* paid = delegate->outcomes[0].completed();
  EXPECT_EQ(paid->raw, delegate->raw);
  ASSERT_TRUE(paid->receipt.ref_id);
  EXPECT_EQ(delegate->outcomes[0].describe(), "completed: reference " + std::to_string(*paid->receipt.ref_id) + ", amount 120000");
  EXPECT_FALSE(delegate->outcomes[0].declined() || delegate->outcomes[0].cancelled() || delegate->outcomes[0].failed());

  // Declined by the switch: its code and message, also when the payer tried and then left.
  freshCheckout();
  ASSERT_EQ(payer->pay(directAuthority(), delegate, card("insufficient_funds")), "موجودی حساب کافی نیست.");
  payer->confirmAlert();
  window->tap("btnCancel");
  EXPECT_EQ(delegate->events, Events{"didClose"});
  ASSERT_EQ(delegate->outcomeKinds(), Kinds{"declined"});
  EXPECT_EQ(delegate->outcomes[0].declined()->switchCode, 51);
  EXPECT_EQ(delegate->outcomes[0].declined()->message, "موجودی حساب کافی نیست.");
  EXPECT_THAT(delegate->outcomes[0].describe(), HasSubstr("switch code 51"));

  // Cancelled: the payer left before paying.
  freshCheckout();
  openLoaded();
  window->tap("btnCancel");
  EXPECT_EQ(delegate->outcomeKinds(), Kinds{"cancelled"});

  // Failed, with the GatewayError of the step that failed.
  struct Failure {
    std::string what;
    std::string method, path;
    sandbox::ScriptedAnswer answer;
    PaymentOutcome::Failed::Step step;
    GatewayError::Kind kind;
    int code;
  };
  const std::vector<Failure> failures = {
      {"pay-by-card refused", "POST", "/pg/v4/checkout/payByCard.json",
       {.status = 403, .body = R"({"errors":{"code":-12,"message":"authority expired"}})"},
       PaymentOutcome::Failed::Step::start, GatewayError::Kind::status, -12},
      {"pay-by-card unreachable", "POST", "/pg/v4/checkout/payByCard.json", {.closeWithoutAnswer = true},
       PaymentOutcome::Failed::Step::start, GatewayError::Kind::transport, -10},
      {"pay answered with a proxy's page", "POST", "/card/pay.json", {.status = 502, .body = "<html>bad gateway</html>"},
       PaymentOutcome::Failed::Step::pay, GatewayError::Kind::status, 502},
      {"verification refused", "POST", "/pg/v4/checkout/VerificationOrv.json",
       {.status = 400, .body = R"({"errors":{"code":-51,"message":"not verified"}})"},
       PaymentOutcome::Failed::Step::verify, GatewayError::Kind::status, -51},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    freshCheckout();
    sandbox().script(f.method, f.path, f.answer);
    const auto failure = payer->pay(directAuthority(), delegate, card("approved"));
    if (f.step == PaymentOutcome::Failed::Step::start) {
      EXPECT_EQ(failure, "the payment could not be started");
      EXPECT_EQ(delegate->events, (Events{"didException", "didClose"}));
      // The exception says what is known: the error's kind and its description.
      ASSERT_EQ(delegate->exceptions.size(), 1u);
      EXPECT_EQ(delegate->exceptions[0].name, toString(f.kind));
      ASSERT_TRUE(delegate->exceptions[0].reason);
      EXPECT_THAT(*delegate->exceptions[0].reason, HasSubstr(std::to_string(f.code)));
    } else {
      EXPECT_EQ(failure, CardScreenText::unknownError);
      payer->confirmAlert();
      window->tap("btnCancel");
      EXPECT_EQ(delegate->events, Events{"didClose"});
    }
    ASSERT_EQ(delegate->outcomeKinds(), Kinds{"failed"});
    const auto* failed = delegate->outcomes[0].failed();
    EXPECT_EQ(failed->step, f.step);
    EXPECT_EQ(failed->error.kind, f.kind);
    EXPECT_EQ(failed->error.code, f.code);
    EXPECT_EQ(delegate->outcomes[0].describe().rfind("failed at ", 0), 0u) << delegate->outcomes[0].describe();
  }
}

// ---- when the library cannot know

TEST_F(MerchantContract, AnOutcomeThatCannotBeKnownIsToldAsUnknownWithTheAuthority) {
  quickRetries(3);
  const auto c = card("approved");

  // The payment's answer is lost and the gateway says the card was charged: the payer is told so,
  // cannot pay again, and the host hears the authority to ask the gateway about.
  freshCheckout();
  sandbox().injectFault("POST", R"(/card/pay\.json)", {FaultKind::closeBeforeAnswer});
  auto authority = directAuthority();
  EXPECT_EQ(payer->pay(authority, delegate, c), CardScreenText::chargedUnverified);
  EXPECT_TRUE(delegate->calls.empty()) << "nothing is told before the payer has read the notice";
  EXPECT_TRUE(payer->screen()->btnPayOutlet->hidden);
  payer->confirmAlert();
  ASSERT_EQ(delegate->outcomeKinds(), Kinds{"unknown"});
  const auto* charged = delegate->outcomes[0].unknown();
  EXPECT_TRUE(charged->charged);
  EXPECT_EQ(charged->authority, authority);
  EXPECT_EQ(charged->error.kind, GatewayError::Kind::transport);
  EXPECT_THAT(delegate->outcomes[0].describe(), HasSubstr("unknown: payment " + authority + " was charged"));
  EXPECT_EQ(requestsTo("/pg/v4/checkout/" + authority + ".json"), 1u);  // the one question that told

  // The question itself gets no answer, however often it is asked: nobody can say.
  freshCheckout();
  sandbox().injectFault("POST", R"(/card/pay\.json)", {FaultKind::closeBeforeAnswer});
  authority = directAuthority();
  sandbox().script("GET", "/pg/v4/checkout/" + authority + ".json", {.closeWithoutAnswer = true});
  EXPECT_EQ(payer->pay(authority, delegate, c), CardScreenText::outcomeUnknown);
  payer->confirmAlert();
  EXPECT_EQ(delegate->events, (Events{"didException", "didClose"}));
  ASSERT_EQ(delegate->outcomeKinds(), Kinds{"unknown"});
  EXPECT_FALSE(delegate->outcomes[0].unknown()->charged);
  EXPECT_THAT(*delegate->exceptions[0].reason, HasSubstr("may have been charged"));
  // Asked as often as the policy says (the HTTP library may re-send a GET that died on a reused
  // connection on top of that).
  EXPECT_GE(requestsTo("/pg/v4/checkout/" + authority + ".json"), 3u);
  EXPECT_TRUE(gateway().authorityStatus(authority)->paid);

  // The gateway wrongly says "not charged"; the payer pays again and the switch answers that the
  // payment was made already: that is never reported as a decline.
  freshCheckout();
  sandbox().injectFault("POST", R"(/card/pay\.json)", {FaultKind::closeBeforeAnswer});
  authority = directAuthority();
  const auto status = "/pg/v4/checkout/" + authority + ".json";
  sandbox().script("GET", status, {.body = R"({"meta":{"code":100},"data":{"amount":120000,"description":"d","type":"regular",
      "payment_methods":[],"merchant_info":{"avatar":"a","name":"n"},"tracing_key":"t"}})"});
  EXPECT_EQ(payer->pay(authority, delegate, c), CardScreenText::unknownError);
  payer->confirmAlert();
  sandbox().clearScript("GET", status);
  window->tap("btnPayOutlet");
  ASSERT_TRUE(drainUntil([&] { return alertMessage() == CardScreenText::chargedUnverified; }));
  payer->confirmAlert();
  ASSERT_EQ(delegate->outcomeKinds(), Kinds{"unknown"});
  EXPECT_TRUE(delegate->outcomes[0].unknown()->charged);
  EXPECT_EQ(gateway().authorityStatus(authority)->charges, 1);

  // Every verification answer is lost: the payer sees the error, and paying again asks again
  // (never pays again); once an answer comes through, the payment is completed.
  freshCheckout();
  authority = directAuthority();
  sandbox().script("POST", "/pg/v4/checkout/VerificationOrv.json", {.closeWithoutAnswer = true});
  EXPECT_EQ(payer->pay(authority, delegate, c), CardScreenText::unknownError);
  EXPECT_EQ(requestsTo("/pg/v4/checkout/VerificationOrv.json"), 3u);
  payer->confirmAlert();
  window->tap("btnPayOutlet");
  ASSERT_TRUE(drainUntil([&] { return alertMessage() == CardScreenText::unknownError; }));
  payer->confirmAlert();
  sandbox().clearScripts();
  window->tap("btnPayOutlet");
  ASSERT_TRUE(drainUntil([&] { return alertMessage() == CardScreenText::successMessage; }));
  payer->confirmAlert();
  EXPECT_EQ(delegate->outcomeKinds(), Kinds{"completed"});
  EXPECT_EQ(requestsTo("/pg/v4/checkout/VerificationOrv.json"), 7u);
  EXPECT_EQ(requestsTo("/card/pay.json"), 1u);
}

// ---- the typed start

TEST_F(MerchantContract, TheTypedStartRefusesWhatCannotWorkBeforeAnythingHappens) {
  auto root = window->rootViewController();
  EXPECT_THROW(presentCardPayment(*root, "", delegate), std::invalid_argument);
  EXPECT_THROW(presentCardPayment(*root, directAuthority(), nullptr), std::invalid_argument);
  EXPECT_EQ(window->topViewController(), root);  // nothing was shown

  auto fresh = ShaparakMobilePaymentViewController::instantiate();
  root->present(fresh, true);
  EXPECT_THROW(fresh->start("", delegate), std::invalid_argument);
  EXPECT_THROW(fresh->start("A1", nullptr), std::invalid_argument);
  platform::MainLoop::main().drainPending();
  EXPECT_EQ(requestsTo("/pg/v4/checkout/payByCard.json"), 0u);

  fresh->start(directAuthority(), delegate);
  EXPECT_THROW(fresh->start(directAuthority(), std::make_shared<RecordingDelegate>()), std::logic_error);
  ASSERT_TRUE(drainUntil([&] { return fresh->isReady(); }));
  EXPECT_EQ(requestsTo("/pg/v4/checkout/payByCard.json"), 1u);
  EXPECT_TRUE(delegate->calls.empty());
}

TEST_F(MerchantContract, TheTypedStartAddressesOneScreenWhereTheNotificationReachesEvery) {
  // Two card screens waiting at once, in two windows.
  auto otherWindow = ui::Window::create(nullptr);
  auto first = ShaparakMobilePaymentViewController::instantiate();
  auto second = ShaparakMobilePaymentViewController::instantiate();
  window->rootViewController()->present(first, true);
  otherWindow->rootViewController()->present(second, true);
  auto secondDelegate = std::make_shared<RecordingDelegate>();

  second->start(directAuthority(), secondDelegate);
  ASSERT_TRUE(drainUntil([&] { return second->isReady(); }));
  EXPECT_FALSE(first->isReady());
  EXPECT_EQ(requestsTo("/pg/v4/checkout/payByCard.json"), 1u);
  // The first one still waits for its own hand-over, and gets it.
  first->start(directAuthority(), delegate);
  ASSERT_TRUE(drainUntil([&] { return first->isReady(); }));
  EXPECT_EQ(requestsTo("/pg/v4/checkout/payByCard.json"), 2u);

  // With the notification, both waiting screens would take the first hand-over; each of these
  // already has its checkout and ignores it.
  platform::NotificationCenter::defaultCenter().post(
      VelmoraBaseViewController::passDataOrv(),
      {{"mDelegate", std::shared_ptr<PaymentDelegate>(std::make_shared<RecordingDelegate>())}, {"authority", directAuthority()}});
  platform::MainLoop::main().drainPending();
  EXPECT_EQ(requestsTo("/pg/v4/checkout/payByCard.json"), 2u);

  otherWindow.reset();  // the second checkout's window goes: its delegate, and only it, hears
  EXPECT_EQ(secondDelegate->outcomeKinds(), Kinds{"cancelled"});
  EXPECT_TRUE(delegate->calls.empty());
}

TEST_F(MerchantContract, AStartOnAPresenterThatIsGoneEndsAsCancelledAndSendsNothing) {
  auto root = window->rootViewController();
  const auto authority = directAuthority();
  sandbox().reset();
  window.reset();
  payer.reset();
  auto shown = presentCardPayment(*root, authority, delegate);
  EXPECT_TRUE(delegate->calls.empty());  // not from inside the call
  platform::MainLoop::main().drainPending();
  EXPECT_EQ(delegate->events, Events{"didClose"});
  EXPECT_EQ(delegate->outcomeKinds(), Kinds{"cancelled"});
  EXPECT_FALSE(shown->isReady());
  settle();
  EXPECT_TRUE(sandbox().requests().empty());
}

// ---- leaving a screen without a checkout, and the ready signal

TEST_F(MerchantContract, APayerWhoseHandOverNeverComesOrIsIgnoredCanStillLeave) {
  struct MyShop final : PaymentDelegate {
    void didReceive(std::optional<nlohmann::json>, std::optional<std::string>) override {}
    void didException(const PaymentException&) override {}
    void didClose() override {}
  };
  struct Case {
    std::string what;
    std::optional<platform::UserInfo> handOver;
    Events heard;
  };
  const std::vector<Case> cases = {
      {"no hand-over", std::nullopt, {}},
      {"the delegate as the host's own type", platform::UserInfo{{"mDelegate", std::make_shared<MyShop>()}, {"authority", std::string("A1")}}, {}},
      {"the authority as a C string", platform::UserInfo{{"mDelegate", std::shared_ptr<PaymentDelegate>()}, {"authority", "A1"}},
       {"didClose"}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    freshCheckout();
    // The host's delegate, as the right type, beside an authority of the wrong one.
    if (c.handOver && c.handOver->at("mDelegate").type() == typeid(std::shared_ptr<PaymentDelegate>)) {
      (*c.handOver)["mDelegate"] = std::shared_ptr<PaymentDelegate>(delegate);
    }
    auto waiting = ShaparakMobilePaymentViewController::instantiate();
    window->rootViewController()->present(waiting, true);
    if (c.handOver) {
      platform::NotificationCenter::defaultCenter().post(VelmoraBaseViewController::passDataOrv(), *c.handOver);
      EXPECT_TRUE(console.contains(CardScreenText::handOverIgnored));
    }
    platform::MainLoop::main().drainPending();
    EXPECT_FALSE(waiting->isReady());
    // Under the loading cover the form takes nothing, but the way out works.
    EXPECT_THROW(window->type("textFieldCardNumber", "6"), ui::UserActionError);
    window->tap("btnCancel");
    EXPECT_FALSE(window->contains(*waiting));
    EXPECT_EQ(delegate->events, c.heard);
    EXPECT_EQ(requestsTo("/pg/v4/checkout/payByCard.json"), 0u);
  }
}

TEST_F(MerchantContract, TheReadySignalComesOnceWhenTheFormTakesInputAndNeverForAScreenThatCannotStart) {
  auto shown = presentCardPayment(*window->rootViewController(), directAuthority(), delegate);
  int readyCalls = 0;
  bool typeableWhenReady = false;
  shown->onReady([&] {
    ++readyCalls;
    typeableWhenReady = !shown->indicatorBigLayout->superview() && !shown->labelMerchantName->text().empty();
    window->type("textFieldCardNumber", "603799");  // the form takes input right then
  });
  EXPECT_FALSE(shown->isReady());
  ASSERT_TRUE(drainUntil([&] { return readyCalls > 0; }));
  EXPECT_TRUE(typeableWhenReady);
  EXPECT_EQ(shown->textFieldCardNumber->text(), "6037-99");
  int late = 0;
  shown->onReady([&] { ++late; });  // already ready: at once
  EXPECT_EQ(late, 1);
  settle();
  EXPECT_EQ(readyCalls, 1);
  window->tap("btnCancel");
  EXPECT_FALSE(shown->isReady());

  sandbox().script("POST", "/pg/v4/checkout/payByCard.json", {.status = 500, .body = "{}"});
  auto failing = presentCardPayment(*window->rootViewController(), directAuthority(), delegate);
  failing->onReady([&] { ++readyCalls; });
  ASSERT_TRUE(drainUntil([&] { return !window->contains(*failing); }));
  settle();
  EXPECT_EQ(readyCalls, 1);
  EXPECT_FALSE(failing->isReady());
}

}  // namespace
}  // namespace velmora::testing
