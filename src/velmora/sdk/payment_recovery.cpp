/*
 * Keeps the one retry policy that every retried gateway question reads, works out the growing wait
 * before each retry, and decides which gateway errors mean an answer was lost. It also asks the
 * gateway whether an authority's payment charged a card. That question goes out as a read of the
 * authority's details through retryWhileLost, and the status code that comes back is mapped to a
 * ChargeAnswer. The policy lives in one function-local static and is replaced only after
 * validation.
 */
#include <velmora/sdk/payment_recovery.hpp>

#include <velmora/gateway/payment_repository.hpp>

#include <algorithm>
#include <stdexcept>

namespace velmora {
namespace {

// Set and read on the main loop, like everything of the checkout.
RetryPolicy& currentPolicy() {
  static RetryPolicy policy;
  return policy;
}

}  // namespace

std::chrono::milliseconds RetryPolicy::delayBefore(int attempt) const {
  if (attempt <= 1) return std::chrono::milliseconds(0);
  auto wait = firstDelay;
  // The wait doubles from firstDelay, and doubling stops once maxDelay is reached, so a large
  // attempt number never overflows. With the defaults (500 ms, 8000 ms), attempts 2 to 5 wait 500,
  // 1000, 2000 and 4000 ms, which adds up to 7500 ms.
  for (int n = 2; n < attempt && wait < maxDelay; ++n) wait *= 2;
  return std::min(wait, maxDelay);
}

void setGatewayRetryPolicy(RetryPolicy policy) {
  // The policy is checked before it is assigned, so a throw leaves the previous policy in force.
  if (policy.attempts < 1) throw std::invalid_argument("setGatewayRetryPolicy: at least one attempt is needed");
  if (policy.firstDelay.count() < 0 || policy.maxDelay.count() < 0) {
    throw std::invalid_argument("setGatewayRetryPolicy: a delay cannot be negative");
  }
  currentPolicy() = policy;
}

RetryPolicy gatewayRetryPolicy() { return currentPolicy(); }

bool answerLost(const GatewayError& error) {
  switch (error.kind) {
    case GatewayError::Kind::transport:
    case GatewayError::Kind::decode: return true;
    // Only a server failure counts as lost: 503 means the answer was lost, while 404 is a refusal
    // and so an answer.
    case GatewayError::Kind::status: return error.httpStatus >= 500;
  }
  // A kind that matches no case above is treated as a lost answer, so it is retried rather than
  // taken as final.
  return true;
}

void askWhetherCharged(const std::string& authority, std::function<void(ChargeAnswer)> completion) {
  // Its own repository: nothing of another request's headers goes with the question.
  auto repository = std::make_shared<PaymentRepository>();
  // The lambda captures the shared_ptr, so one repository outlives this call and serves every
  // retry of the question.
  retryWhileLost<AuthorityInfo>(
      "the status of payment " + authority,
      [repository, authority](std::function<void(GatewayResult<AuthorityInfo>)> done) {
        repository->checkoutDocumentOrError(authority, std::move(done));
      },
      [completion = std::move(completion)](GatewayResult<AuthorityInfo> result) {
        // Once retries have run out, or the gateway has refused, the state is unknown and carries
        // that error.
        if (!result) return completion({ChargeAnswer::State::unknown, result.error()});
        switch (result->meta.code) {
          case PaymentStatusCodes::awaitingPayment: return completion({ChargeAnswer::State::notCharged, std::nullopt});
          case PaymentStatusCodes::paid: return completion({ChargeAnswer::State::charged, std::nullopt});
          default: break;
        }
        // Any other code, such as one that is neither 100 nor 101, becomes unknown with a status
        // error that carries the gateway's code and message.
        completion({ChargeAnswer::State::unknown,
                    GatewayError{GatewayError::Kind::status, static_cast<int>(result->meta.code),
                                 "the authority's status " + std::to_string(result->meta.code) + " (" +
                                     result->meta.message.value_or("") + ") says neither paid nor awaiting payment",
                                 200}});
      });
}

}  // namespace velmora
