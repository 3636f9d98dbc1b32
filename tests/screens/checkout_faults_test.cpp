// Every step of a checkout, each answered in every broken way the sandbox can inject: whatever goes
// wrong, the host hears exactly one outcome. The card leg runs on the card screen as a payer uses
// it; a payer who sees an error confirms it and cancels.
#include "support/card_screen_support.hpp"

#include <velmora/gateway/gateway_error.hpp>
#include <velmora/gateway/purchase.hpp>
#include <velmora/sandbox/fault.hpp>
#include <velmora/sdk/payment_view_model.hpp>

#include <gmock/gmock.h>

namespace velmora::testing {
namespace {

using sandbox::Fault;
using sandbox::FaultKind;
using Events = std::vector<std::string>;

struct Step {
  std::string name;
  std::string method;
  std::string path;  // regular expression over the whole path
};

const std::vector<Step> kSteps = {
    {"authority", "POST", R"(/pg/rest/WebGate/PaymentRequest\.json)"},
    {"pay-by-card", "POST", R"(/pg/v4/checkout/payByCard\.json)"},
    {"payment details", "GET", R"(/card/token/[^/]+\.json)"},
    {"dynamic password", "POST", R"(/harim/otp\.json)"},
    {"pay", "POST", R"(/card/pay\.json)"},
    {"verify", "POST", R"(/pg/v4/checkout/VerificationOrv\.json)"},
};

const std::vector<FaultKind> kFaults = {FaultKind::closeBeforeAnswer, FaultKind::closeMidBody, FaultKind::delay,
                                        FaultKind::serverError,       FaultKind::notJson,      FaultKind::echoRequest};

// What the host must hear. A late answer changes nothing. The authority is the host's own request:
// it learns of the failure from the completion and never opens the card screen, so the delegate
// hears nothing. When the payment cannot start (its pay-by-card answer or details are missing) the
// screen reports the exception and closes; any later failure is shown to the payer, who cancels.
Events expectedEvents(const std::string& step, FaultKind fault) {
  if (fault == FaultKind::delay) return {"didReceive"};
  if (step == "authority") return {};
  if (step == "pay-by-card" || step == "payment details") return {"didException", "didClose"};
  return {"didClose"};
}

// The same, as the typed outcome: a failed dynamic-password request charges nothing, so the payer
// who leaves after it cancelled; a payment or verification without a usable answer failed.
Events expectedOutcome(const std::string& step, FaultKind fault) {
  if (fault == FaultKind::delay) return {"completed"};
  if (step == "authority") return {};
  if (step == "dynamic password") return {"cancelled"};
  return {"failed"};
}

class CheckoutFaults : public CardScreenTest {
protected:
  // The host's part before the card screen: a direct request through the form that reports
  // failures. Counts its completions.
  std::optional<GatewayResult<std::string>> requestAuthority(int& completions) {
    const auto purchase =
        Purchase::newBuilder().asPaymentRequest(seed().merchant.id, 60'000, "https://shop.ir/cb", "fault test").build();
    std::optional<GatewayResult<std::string>> result;
    model_.getAuthorityOrError(*purchase, [&](GatewayResult<std::string> r) {
      ++completions;
      result = std::move(r);
    });
    EXPECT_TRUE(drainUntil([&] { return completions > 0; })) << "the authority request never completed";
    return result;
  }

  // The payer's part: the whole card leg; an error on screen is confirmed and the checkout cancelled.
  void payAsAPayer(const std::string& authority) {
    const auto failure = payer->pay(authority, delegate, card("approved"));
    if (failure.empty() || !window->contains(*payer->screen())) return;
    if (alertMessage()) payer->confirmAlert();
    if (window->contains(*payer->screen())) window->tap("btnCancel");
  }

  PaymentViewModel model_;
};

TEST_F(CheckoutFaults, EveryStepEndsWithExactlyOneOutcomeWhateverItsAnswer) {
  for (const auto& step : kSteps) {
    for (const auto fault : kFaults) {
      SCOPED_TRACE(step.name + " / " + std::string(sandbox::faultKindName(fault)));
      sandbox().reset();
      sandbox().clearFaults();
      gateway().reset();
      delegate = std::make_shared<RecordingDelegate>();
      // A GET that dies on a reused connection before any answer is re-sent by the HTTP library,
      // up to five times, on whichever connection comes next; so that fault is injected six
      // times. A request with a body is never re-sent.
      const int count = fault == FaultKind::closeBeforeAnswer && step.method == "GET" ? 6 : 1;
      sandbox().injectFault(step.method, step.path, Fault{fault, count, std::chrono::milliseconds(300)});

      int authorityCompletions = 0;
      const auto authority = requestAuthority(authorityCompletions);
      ASSERT_TRUE(authority);
      if (*authority) payAsAPayer(**authority);

      // Anything still on its way arrives now; nothing more may reach the host.
      runMainLoopUntil([] { return false; }, std::chrono::milliseconds(300));
      platform::MainLoop::main().drainPending();
      EXPECT_EQ(authorityCompletions, 1);
      EXPECT_EQ(bool(*authority), step.name != "authority" || fault == FaultKind::delay);
      EXPECT_EQ(delegate->events, expectedEvents(step.name, fault));
      EXPECT_EQ(delegate->outcomeKinds(), expectedOutcome(step.name, fault));
      EXPECT_EQ(window->topViewController(), window->rootViewController()) << "the checkout left a screen behind";
      // The fault was met by the step it was meant for.
      const auto requests = sandbox().requests();
      const auto faulted = std::count_if(requests.begin(), requests.end(),
                                         [&](const auto& e) { return e.fault == sandbox::faultKindName(fault); });
      EXPECT_GE(faulted, 1);
      EXPECT_LE(faulted, count);
    }
  }
}

}  // namespace
}  // namespace velmora::testing
