#include <velmora/sdk/payment_delegate.hpp>

namespace velmora {

PaymentException PaymentException::from(const PaymentOutcome::Unknown& unknown) {
  const std::string payment = unknown.authority.empty() ? "a payment whose authority was lost" : "payment " + unknown.authority;
  std::string reason = "the outcome of " + payment + " is unknown: ";
  reason += unknown.charged ? "the card was charged but the payment could not be verified"
                            : "the card may have been charged";
  reason += "; ask the gateway with the authority (" + unknown.error.describe() + ")";
  return {std::string("unknown"), std::move(reason), {}};
}

void tellDelegate(PaymentDelegate& delegate, const PaymentOutcome& outcome) {
  if (const auto* paid = outcome.completed()) {
    delegate.didReceive(paid->receipt.toDictionary(), paid->receipt.toRaw());
  } else {
    const auto* failed = outcome.failed();
    if (failed && failed->step == PaymentOutcome::Failed::Step::start) {
      delegate.didException(PaymentException::from(failed->error));
    } else if (const auto* unknown = outcome.unknown()) {
      // Never a bare close: a host that knows only the three calls still learns that money may
      // have moved, and for which authority.
      delegate.didException(PaymentException::from(*unknown));
    }
    delegate.didClose();
  }
  delegate.didFinish(outcome);
}

}  // namespace velmora
