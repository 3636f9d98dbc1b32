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
  // The payment could not start, or its last attempt failed: `error` says why, and `step` where.
  // At `start` nothing was sent to pay. At `pay` the card was not charged: the gateway refused, or
  // its answer was lost and the gateway, asked, said the card was not charged. At `verify` the card
  // switch took the payment and the gateway refused to verify it. (Where the library cannot know,
  // the outcome is Unknown, never Failed.)
  struct Failed {
    enum class Step { start, pay, verify };
    GatewayError error;
    Step step = Step::start;
  };
  // The card may have been charged, and the library could not find out or could not verify it:
  // ask the gateway (the merchant's server does) with `authority`. `error` is the answer that was
  // lost, or the question about it that got no answer. `charged` is true when the gateway said the
  // card was charged but the payment could not be verified here (its answer, which verification
  // needs, was lost); false when even that is not known.
  struct Unknown {
    std::string authority;
    GatewayError error;
    bool charged = false;
  };

  enum class Kind { completed, declined, cancelled, failed, unknown };

  PaymentOutcome(Completed value) : value_(std::move(value)) {}  // NOLINT: implicit, like the value it holds
  PaymentOutcome(Declined value) : value_(std::move(value)) {}   // NOLINT
  PaymentOutcome(Cancelled value) : value_(value) {}             // NOLINT
  PaymentOutcome(Failed value) : value_(std::move(value)) {}     // NOLINT
  PaymentOutcome(Unknown value) : authority_(value.authority), value_(std::move(value)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(value_.index()); }

  const Completed* completed() const { return std::get_if<Completed>(&value_); }
  const Declined* declined() const { return std::get_if<Declined>(&value_); }
  const Cancelled* cancelled() const { return std::get_if<Cancelled>(&value_); }
  const Failed* failed() const { return std::get_if<Failed>(&value_); }
  const Unknown* unknown() const { return std::get_if<Unknown>(&value_); }

  // The authority of the payment this outcome is about; empty when there was none yet (a product
  // screen that ended before it had one). Outcomes that resumePayments reports carry it too, so a
  // host can tell which of its orders each one ends.
  const std::string& authority() const { return authority_; }
  PaymentOutcome& setAuthority(std::string authority);

  // One line for a log: the case and its details, e.g. "declined: switch code 51: ...". It holds
  // no card data.
  std::string describe() const;

private:
  std::string authority_;
  // In the order of Kind.
  std::variant<Completed, Declined, Cancelled, Failed, Unknown> value_;
};

// The name of a case: "completed", "declined", "cancelled", "failed" or "unknown".
const char* toString(PaymentOutcome::Kind kind);

}  // namespace velmora
