// The forms of the authority requests that report failures: every way the exchange can go wrong
// completes exactly once, later, on the main loop, with an error that says which part failed.
#include "checkout_support.hpp"

#include <velmora/gateway/gateway_error.hpp>
#include <velmora/gateway/purchase.hpp>
#include <velmora/sdk/payment_view_model.hpp>

#include <gmock/gmock.h>

namespace velmora {
namespace {

using sandbox::Fault;
using sandbox::FaultKind;
using testing::gateway;
using testing::Received;
using testing::sandbox;
using Kind = GatewayError::Kind;

// A pattern for injectFault, so the dot before "json" is escaped; the scripted case below names
// the same path literally instead.
constexpr const char* kPaymentRequest = R"(/pg/rest/WebGate/PaymentRequest\.json)";
// Matches the checkout document of any single authority: "[^/]+" stands for the authority segment.
constexpr const char* kCheckout = R"(/pg/v4/checkout/[^/]+\.json)";

class AuthorityOrError : public testing::SandboxTest {
protected:
  // Builds a payment-request purchase for the callback and description shared by every case;
  // without `merchant` it uses the seeded merchant, so only the cases that pass one expect a
  // rejection for it.
  std::shared_ptr<Purchase> direct(std::int64_t amount = 120'000, std::optional<std::string> merchant = std::nullopt) {
    return Purchase::newBuilder()
        .asPaymentRequest(merchant.value_or(gateway().seed().merchant.id), amount, "https://shop.ir/cb", "an order")
        .build();
  }

  // Waits for the one completion and gives a second one every chance to arrive.
  template <class T>
  void waitOnce(Received<T>& received) {
    // Waits only until the first completion and then runs the loop for a fixed 200 ms with a
    // predicate that never holds, so that a late second call is counted before the check below.
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return received.calls > 0; })) << "the completion was never called";
    testing::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(received.calls, 1);
  }

  // Shared by every case of a test, so a completion left over from one case would show up in the
  // next.
  PaymentViewModel model;
  testing::LogCapture expectedFailures_;  // decode failures log; keep them out of the output
};

// What a failed request must report.
struct Expected {
  Kind kind;
  // The gateway's own status where it answered (such as -11 or -500), the HTTP status where it
  // sent no document, or NetworkClient::kNoAnswer where nothing arrived.
  int code;
  std::string messagePart;
  // 0 where no HTTP answer arrived at all.
  int httpStatus;
};

struct Case {
  std::string name;
  std::function<void()> arrange;
  std::int64_t amount = 120'000;
  std::optional<std::string> merchant = std::nullopt;
  std::optional<Expected> error = std::nullopt;  // none: an authority
};

TEST_F(AuthorityOrError, ADirectRequestCompletesOnceWithTheAuthorityOrTheReason) {
  // Injected once: a request with a body is never sent a second time behind the caller's back.
  const auto fault = [](FaultKind kind) {
    // One matching POST is hit, so the exchange fails or slows once and nothing outside it is
    // touched.
    return [kind] { sandbox().injectFault("POST", kPaymentRequest, Fault{kind, 1, std::chrono::milliseconds(300)}); };
  };
  const std::vector<Case> cases = {
      {"answered", [] {}},
      {"answered late", fault(FaultKind::delay)},
      {"unknown merchant: Status -11", [] {}, 120'000, std::string(36, 'f'), Expected{Kind::status, -11, "Status -11", 200}},
      {"negative amount: Status -3", [] {}, -5, std::nullopt, Expected{Kind::status, -3, "Status -3", 200}},
      {"connection closed before the answer", fault(FaultKind::closeBeforeAnswer),
       120'000, std::nullopt, Expected{Kind::transport, NetworkClient::kNoAnswer, "", 0}},
      {"connection closed mid-body", fault(FaultKind::closeMidBody),
       120'000, std::nullopt, Expected{Kind::transport, NetworkClient::kNoAnswer, "", 0}},
      {"server error with the gateway's error document", fault(FaultKind::serverError),
       120'000, std::nullopt, Expected{Kind::status, -500, "injected server error", 500}},
      {"HTTP error without a document",
       [] { sandbox().script("POST", "/pg/rest/WebGate/PaymentRequest.json", {.status = 502, .body = "<html>bad gateway</html>"}); },
       120'000, std::nullopt, Expected{Kind::status, 502, "HTTP status 502", 502}},
      {"an HTML page", fault(FaultKind::notJson), 120'000, std::nullopt, Expected{Kind::decode, 200, "Authority", 200}},
      {"the request echoed back", fault(FaultKind::echoRequest),
       120'000, std::nullopt, Expected{Kind::decode, 200, "Authority", 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults and scripts of the case before are cleared first, so each case sees only what its own
    // `arrange` set up.
    sandbox().clearFaults();
    sandbox().clearScripts();
    c.arrange();
    Received<GatewayResult<std::string>> received;
    model.getAuthorityOrError(*direct(c.amount, c.merchant), received.callback());
    // The completion must be deferred to the main loop even when the result is already known.
    EXPECT_EQ(received.calls, 0) << "never inside the call";
    waitOnce(received);
    ASSERT_TRUE(received.value);
    // The gateway ran the request once: a lost answer is not made up for by sending it again.
    EXPECT_EQ(sandbox().requests().size(), 1u);
    // Cleared after the count above, so that the next case again starts from zero requests.
    sandbox().reset();
    const auto& result = *received.value;
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().describe();
      // A good authority has 36 characters and begins with 'A', as the unknown-merchant case
      // mimics with 36 'f's.
      EXPECT_EQ(result->size(), 36u);
      EXPECT_EQ(result->front(), 'A');
      // A success holds no error: asking for one throws.
      EXPECT_THROW(result.error(), std::logic_error);
      continue;
    }
    ASSERT_FALSE(result) << "an authority: " << *result;
    const auto& error = result.error();
    EXPECT_EQ(error.kind, c.error->kind) << error.describe();
    EXPECT_EQ(error.code, c.error->code) << error.describe();
    EXPECT_EQ(error.httpStatus, c.error->httpStatus) << error.describe();
    EXPECT_THAT(error.message, ::testing::HasSubstr(c.error->messagePart));
    EXPECT_FALSE(error.message.empty());
    // And a failure holds no value: asking for one throws BadGatewayResultAccess.
    EXPECT_THROW(result.value(), BadGatewayResultAccess);
  }
}

TEST_F(AuthorityOrError, AuthorityDetailsCompleteOnceWithTheDetailsOrTheReason) {
  std::string authority;
  {
    Received<GatewayResult<std::string>> made;
    // The authority every later case queries: its amount and the description from direct() are
    // checked below.
    model.getAuthorityOrError(*direct(75'000), made.callback());
    waitOnce(made);
    ASSERT_TRUE(made.value && *made.value);
    authority = **made.value;
  }
  // A GET that dies on a reused connection before any answer is re-sent by the HTTP library, up
  // to five times, on whichever connection comes next; so a connection closed before the answer
  // is injected six times.
  const auto fault = [](FaultKind kind) {
    // Example: closeBeforeAnswer with count 6 covers the first attempt plus five re-sends, so all
    // six fail and the transport error reaches the caller.
    const int count = kind == FaultKind::closeBeforeAnswer ? 6 : 1;
    return [kind, count] { sandbox().injectFault("GET", kCheckout, Fault{kind, count, std::chrono::milliseconds(300)}); };
  };
  struct DetailsCase {
    std::string name;
    std::function<void()> arrange;
    std::string authority;
    std::optional<Expected> error;
  };
  const std::vector<DetailsCase> cases = {
      {"answered", [] {}, authority, std::nullopt},
      {"answered late", fault(FaultKind::delay), authority, std::nullopt},
      {"unknown authority", [] {}, std::string(36, '9'), Expected{Kind::status, -54, "تراکنش یافت نشد.", 404}},
      {"connection closed before the answer", fault(FaultKind::closeBeforeAnswer), authority,
       Expected{Kind::transport, NetworkClient::kNoAnswer, "", 0}},
      {"connection closed mid-body", fault(FaultKind::closeMidBody), authority,
       Expected{Kind::transport, NetworkClient::kNoAnswer, "", 0}},
      {"server error", fault(FaultKind::serverError), authority, Expected{Kind::status, -500, "injected server error", 500}},
      {"an HTML page", fault(FaultKind::notJson), authority, Expected{Kind::decode, 200, "AuthorityInfo", 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests are not counted in this test, so the sandbox is not reset between cases.
    sandbox().clearFaults();
    c.arrange();
    Received<GatewayResult<AuthorityInfo::Data>> received;
    model.getAuthorityInfoOrError(c.authority, received.callback());
    EXPECT_EQ(received.calls, 0) << "never inside the call";
    waitOnce(received);
    ASSERT_TRUE(received.value);
    const auto& result = *received.value;
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().describe();
      EXPECT_EQ(result->amount, 75'000);
      EXPECT_EQ(result->description, "an order");
      EXPECT_EQ(result->merchant_info.name, gateway().seed().merchant.name);
      continue;
    }
    ASSERT_FALSE(result);
    const auto& error = result.error();
    EXPECT_EQ(error.kind, c.error->kind) << error.describe();
    EXPECT_EQ(error.code, c.error->code) << error.describe();
    EXPECT_EQ(error.httpStatus, c.error->httpStatus) << error.describe();
    EXPECT_THAT(error.message, ::testing::HasSubstr(c.error->messagePart));
    EXPECT_FALSE(error.message.empty());
  }
}

TEST_F(AuthorityOrError, AnExistingAuthorityCompletesLaterAndIllFormedPurchasesAreStillRejected) {
  Received<GatewayResult<std::string>> received;
  // The spaces around the authority are kept: it is handed back exactly as given, without a
  // request.
  model.getAuthorityOrError(*Purchase::newBuilder().asAuthority("  A0001  ").build(), received.callback());
  EXPECT_EQ(received.calls, 0);
  waitOnce(received);
  ASSERT_TRUE(received.value && *received.value);
  EXPECT_EQ(**received.value, "  A0001  ");

  int calls = 0;
  const auto count = [&](GatewayResult<std::string>) { ++calls; };
  // Ill-formed purchases are refused by throwing from the call itself, before any request or
  // completion.
  EXPECT_THROW(model.getAuthorityOrError(*Purchase::newBuilder().asAuthority("").build(), count), PurchaseRejectedError);
  EXPECT_THROW(model.getAuthorityOrError(*direct(0), count), PurchaseRejectedError);
  // A product's authority comes from the product screen: an error now, not a silence.
  EXPECT_THROW(model.getAuthorityOrError(*Purchase::newBuilder().asSku("course101").build(), count), PurchaseRejectedError);
  // Gives any stray completion the chance to arrive before checking that none ran and no request
  // went out.
  testing::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(sandbox().requests().empty());
}

TEST_F(AuthorityOrError, TheOldFormsStaySilentOnTheSameFailures) {
  // One fault for each old form: the POST's connection closes unanswered, the GET gets a page that
  // is not JSON.
  sandbox().injectFault("POST", kPaymentRequest, Fault{FaultKind::closeBeforeAnswer, 1});
  sandbox().injectFault("GET", kCheckout, Fault{FaultKind::notJson, 1});
  int calls = 0;
  model.getAuthority(*direct(), [&](std::string) { ++calls; });
  model.getAuthorityInfo(std::string(36, '9'), [&](AuthorityInfo::Data) { ++calls; });
  // Both requests must have reached the sandbox, so the silence checked below comes after the
  // failures, not before the requests.
  ASSERT_TRUE(testing::runMainLoopUntil([] { return sandbox().requests().size() >= 2; }));
  testing::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace velmora
