// What the recovery of a lost answer is built from: how long it waits before asking again, which
// errors mean that an answer was lost rather than refused, and how an unknown outcome reads.
#include <velmora/sdk/payment_delegate.hpp>
#include <velmora/sdk/payment_recovery.hpp>

#include <gmock/gmock.h>

namespace velmora {
namespace {

using ::testing::HasSubstr;
using std::chrono::milliseconds;

// The default policy makes five attempts with no wait before the first, then 500 ms doubled for
// each later one, so attempts 1 to 5 wait 0, 500, 1000, 2000 and 4000 ms.
TEST(RetryPolicy, WaitsTwiceAsLongEachTimeUpToItsBound) {
  const RetryPolicy defaults;
  EXPECT_EQ(defaults.attempts, 5);
  std::vector<milliseconds> waits;
  for (int attempt = 1; attempt <= defaults.attempts; ++attempt) waits.push_back(defaults.delayBefore(attempt));
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(0), milliseconds(500), milliseconds(1000), milliseconds(2000),
                                              milliseconds(4000)}));

  // The values are attempts, first delay and a cap. With 300 ms doubling, attempt 2 waits 300 and
  // attempt 3 waits 600. Attempt 4 would wait 1200, so it is cut to 1000, and attempt 40 stays at
  // 1000.
  const RetryPolicy bounded{40, milliseconds(300), milliseconds(1000)};
  EXPECT_EQ(bounded.delayBefore(4), milliseconds(1000));
  EXPECT_EQ(bounded.delayBefore(40), milliseconds(1000));  // never beyond, however many attempts

  // The gateway policy is shared process state. Setting it rejects zero attempts or a negative
  // delay with invalid_argument, and the test puts the defaults back with {} so later tests see a
  // first delay of 500 ms.
  EXPECT_THROW(setGatewayRetryPolicy({0, milliseconds(1), milliseconds(1)}), std::invalid_argument);
  EXPECT_THROW(setGatewayRetryPolicy({3, milliseconds(-1), milliseconds(1)}), std::invalid_argument);
  setGatewayRetryPolicy({2, milliseconds(5), milliseconds(9)});
  EXPECT_EQ(gatewayRetryPolicy().attempts, 2);
  setGatewayRetryPolicy({});
  EXPECT_EQ(gatewayRetryPolicy().firstDelay, milliseconds(500));
}

// Transport and decode errors count as lost, and so do status errors whose last field is 500 or
// 502, whatever their own code. Status errors at 400 or 404 are refusals and are not asked again.
TEST(RetryPolicy, OnlyALostAnswerIsAskedAgain) {
  struct Case {
    GatewayError error;
    bool lost;
  };
  const std::vector<Case> cases = {
      {{GatewayError::Kind::transport, -10, "connection reset", 0}, true},
      {{GatewayError::Kind::decode, 200, "the answer is not a ReceiptShaparakData document", 200}, true},
      {{GatewayError::Kind::status, -500, "injected server error", 500}, true},
      {{GatewayError::Kind::status, 502, "HTTP status 502", 502}, true},
      {{GatewayError::Kind::status, -53, "wrong token", 400}, false},
      {{GatewayError::Kind::status, 404, "HTTP status 404", 404}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(answerLost(c.error), c.lost) << c.error.describe();
}

TEST(PaymentOutcome, AnUnknownOutcomeNamesItsAuthorityEverywhereTheHostLooks) {
  const GatewayError lost{GatewayError::Kind::transport, -10, "connection reset", 0};
  // The third field says whether the charge is known: false gives the may-have-been-charged
  // wording, and true gives the was-charged-but-not-verified wording.
  const PaymentOutcome maybe = PaymentOutcome::Unknown{"A123", lost, false};
  EXPECT_EQ(maybe.kind(), PaymentOutcome::Kind::unknown);
  EXPECT_STREQ(toString(maybe.kind()), "unknown");
  EXPECT_EQ(maybe.authority(), "A123");
  EXPECT_FALSE(maybe.completed() || maybe.declined() || maybe.cancelled() || maybe.failed());
  EXPECT_EQ(maybe.describe(),
            "unknown: payment A123 may have been charged; ask the gateway with the authority (transport error -10: "
            "connection reset)");

  PaymentOutcome charged = PaymentOutcome::Unknown{"", lost, true};
  // The authority can be filled in after construction, and unknown() exposes the stored case.
  charged.setAuthority("A456");
  EXPECT_EQ(charged.unknown()->authority, "A456");
  EXPECT_THAT(charged.describe(), HasSubstr("payment A456 was charged but could not be verified"));

  // Turning the case into an exception keeps the kind as its name and puts the authority and the
  // advice into the optional reason.
  const auto exception = PaymentException::from(*charged.unknown());
  EXPECT_EQ(exception.name, "unknown");
  ASSERT_TRUE(exception.reason);
  EXPECT_THAT(*exception.reason, HasSubstr("the outcome of payment A456 is unknown"));
  EXPECT_THAT(*exception.reason, HasSubstr("ask the gateway with the authority"));
}

}  // namespace
}  // namespace velmora
