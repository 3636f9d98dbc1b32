#pragma once

#include <velmora/gateway/gateway_error.hpp>
#include <velmora/payloads/authority_info.hpp>
#include <velmora/platform/log.hpp>
#include <velmora/platform/main_loop.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

// How often, and how far apart, a question that is safe to repeat (the verification of a payment,
// or whether a payment charged the card) is asked again when its answer is lost. The first attempt
// goes at once; attempt n (n >= 2) waits min(firstDelay * 2^(n-2), maxDelay) after the loss of
// attempt n-1. With the defaults, five attempts over about 7.5 seconds of waiting.
struct RetryPolicy {
  int attempts = 5;  // in all, the first included; at least 1
  std::chrono::milliseconds firstDelay{500};
  std::chrono::milliseconds maxDelay{8000};

  // The wait before attempt `attempt` (counted from 1; 0 for the first).
  std::chrono::milliseconds delayBefore(int attempt) const;
};

// The policy of every retried question of the library (checkouts and resumePayments alike), for
// the main loop. Throws std::invalid_argument for fewer than 1 attempt or a negative delay.
void setGatewayRetryPolicy(RetryPolicy policy);
RetryPolicy gatewayRetryPolicy();

// True when the error means that the answer was lost, so the request may or may not have been
// acted on: no answer came (transport), a successful status came with a body that is not the
// expected document (decode), or the server failed (a 5xx status). A refusal (a 4xx status with or
// without the gateway's document) is an answer.
bool answerLost(const GatewayError& error);

// Codes of the gateway's answers that tell what became of a payment.
namespace PaymentStatusCodes {
// `meta.code` of an authority's details: it still waits for its payment; no card was charged.
inline constexpr std::int64_t awaitingPayment = 100;
// `meta.code` of an authority's details: a card payment of it went through (the card was charged).
inline constexpr std::int64_t paid = 101;
// The card switch's `switch_code` for a payment that was made already (a duplicate).
inline constexpr std::int64_t duplicate = 94;
}  // namespace PaymentStatusCodes

// Runs `attempt` and hands its result to `completion`, but repeats the attempt under the policy
// while its answer is lost (see answerLost), waiting on the main loop in between. `what` names the
// question in the console lines of the retries. Completes exactly once, on the main loop.
template <class T>
void retryWhileLost(std::string what, std::function<void(std::function<void(GatewayResult<T>)>)> attempt,
                    std::function<void(GatewayResult<T>)> completion, RetryPolicy policy = gatewayRetryPolicy());

// What the gateway says became of the card payments of an authority.
struct ChargeAnswer {
  enum class State {
    notCharged,  // the authority still waits for its payment
    charged,     // a payment of it charged a card
    unknown,     // no usable answer, even after retrying, or a status that tells neither
  };
  State state = State::unknown;
  std::optional<GatewayError> error;  // why it is unknown
};

// Asks the gateway whether a card payment of `authority` charged a card, by the authority's details
// (GET, safe to repeat; see PaymentStatusCodes), retried under the policy while the answer is lost.
// Completes exactly once, later, on the main loop.
void askWhetherCharged(const std::string& authority, std::function<void(ChargeAnswer)> completion);

// ---- implementation

namespace detail {

template <class T>
struct Retrying : std::enable_shared_from_this<Retrying<T>> {
  std::string what;
  std::function<void(std::function<void(GatewayResult<T>)>)> attempt;
  std::function<void(GatewayResult<T>)> completion;
  RetryPolicy policy;
  int tried = 0;

  void run() {
    ++tried;
    attempt([self = this->shared_from_this()](GatewayResult<T> result) {
      if (result || !answerLost(result.error()) || self->tried >= self->policy.attempts) {
        return self->completion(std::move(result));
      }
      const auto wait = self->policy.delayBefore(self->tried + 1);
      platform::log(platform::LogLevel::info, self->what + ": the answer was lost (" + result.error().describe() +
                                                  "); asking again in " + std::to_string(wait.count()) + " ms, attempt " +
                                                  std::to_string(self->tried + 1) + " of " +
                                                  std::to_string(self->policy.attempts));
      platform::MainLoop::main().postAfter(wait, [self] { self->run(); });
    });
  }
};

}  // namespace detail

template <class T>
void retryWhileLost(std::string what, std::function<void(std::function<void(GatewayResult<T>)>)> attempt,
                    std::function<void(GatewayResult<T>)> completion, RetryPolicy policy) {
  auto run = std::make_shared<detail::Retrying<T>>();
  run->what = std::move(what);
  run->attempt = std::move(attempt);
  run->completion = std::move(completion);
  run->policy = policy;
  run->run();
}

}  // namespace velmora
