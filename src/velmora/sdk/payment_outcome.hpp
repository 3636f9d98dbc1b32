#pragma once

#include <velmora/gateway/gateway_error.hpp>
#include <velmora/payloads/receipt.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace velmora {

// How one checkout ended, as PaymentDelegate::didFinish hands it over: exactly one per checkout.
//
//     void didFinish(const velmora::PaymentOutcome& outcome) override {
//       if (const auto* paid = outcome.completed()) ship(paid->receipt);
//       else if (const auto* declined = outcome.declined()) tellThePayer(declined->message);
//       log(outcome.describe());
//     }
//
// Read it through the accessors: each gives the case's details, or null when the outcome is another
// case. More cases may be added later; code written this way keeps working (a switch over kind()
// should keep a default branch).
class PaymentOutcome {
public:
  // The card was charged and the payment verified.
  struct Completed {
    Receipt receipt;
    std::string raw;  // the receipt as the JSON text didReceive gives
  };
  // The card switch refused the payment (the last attempt, when the payer tried more than once);
  // the payer then left.
  struct Declined {
    std::int64_t switchCode = 0;
    std::string message;  // the switch's text, as shown to the payer
    std::int64_t rrn = 0;
  };
  // The payer (or the host, by taking the screens away) left before paying.
  struct Cancelled {};
  // The payment could not start, or its last attempt got no usable answer: `error` says why, and
  // `step` where. At `start` and `pay` no charge was confirmed; at `verify` the card switch took the
  // payment but the gateway did not verify it, so what became of the charge is for the gateway (and
  // the merchant's own records of the authority) to say.
  struct Failed {
    enum class Step { start, pay, verify };
    GatewayError error;
    Step step = Step::start;
  };

  enum class Kind { completed, declined, cancelled, failed };

  PaymentOutcome(Completed value) : value_(std::move(value)) {}  // NOLINT: implicit, like the value it holds
  PaymentOutcome(Declined value) : value_(std::move(value)) {}   // NOLINT
  PaymentOutcome(Cancelled value) : value_(value) {}             // NOLINT
  PaymentOutcome(Failed value) : value_(std::move(value)) {}     // NOLINT

  Kind kind() const { return static_cast<Kind>(value_.index()); }

  const Completed* completed() const { return std::get_if<Completed>(&value_); }
  const Declined* declined() const { return std::get_if<Declined>(&value_); }
  const Cancelled* cancelled() const { return std::get_if<Cancelled>(&value_); }
  const Failed* failed() const { return std::get_if<Failed>(&value_); }

  // One line for a log: the case and its details, e.g. "declined: switch code 51: ...". It holds
  // no card data.
  std::string describe() const;

private:
  // In the order of Kind.
  std::variant<Completed, Declined, Cancelled, Failed> value_;
};

// The name of a case: "completed", "declined", "cancelled" or "failed".
const char* toString(PaymentOutcome::Kind kind);

}  // namespace velmora
