/*
 * Names outcome kinds and failure steps, keeps an outcome's authority and, for an unknown outcome,
 * the same authority in its payload, and writes a one-line description of an outcome for logs.
 */
#include <velmora/sdk/payment_outcome.hpp>

namespace velmora {

const char* toString(PaymentOutcome::Kind kind) {
  switch (kind) {
    case PaymentOutcome::Kind::completed: return "completed";
    case PaymentOutcome::Kind::declined: return "declined";
    case PaymentOutcome::Kind::cancelled: return "cancelled";
    case PaymentOutcome::Kind::failed: return "failed";
    case PaymentOutcome::Kind::unknown: return "unknown";
  }
  return "?";
}

namespace {

const char* stepName(PaymentOutcome::Failed::Step step) {
  switch (step) {
    case PaymentOutcome::Failed::Step::start: return "start";
    case PaymentOutcome::Failed::Step::pay: return "pay";
    case PaymentOutcome::Failed::Step::verify: return "verify";
  }
  return "unknown";
}

}  // namespace

PaymentOutcome& PaymentOutcome::setAuthority(std::string authority) {
  // An Unknown payload holds its own copy of the authority, so both copies are set to keep them
  // equal. It returns *this so the call can be chained.
  if (auto* open = std::get_if<Unknown>(&value_)) open->authority = authority;
  authority_ = std::move(authority);
  return *this;
}

// For example, a declined outcome with switch code 12 and message "x" gives "declined: switch code
// 12: x". An empty message adds nothing after the code.
std::string PaymentOutcome::describe() const {
  std::string line = toString(kind());
  if (const auto* paid = completed()) {
    line += ": reference " + (paid->receipt.ref_id ? std::to_string(*paid->receipt.ref_id) : std::string("none"));
    if (paid->receipt.amount) line += ", amount " + std::to_string(*paid->receipt.amount);
  } else if (const auto* refused = declined()) {
    line += ": switch code " + std::to_string(refused->switchCode);
    if (!refused->message.empty()) line += ": " + refused->message;
  } else if (const auto* broken = failed()) {
    line += std::string(" at ") + stepName(broken->step) + ": " + broken->error.describe();
  } else if (const auto* open = unknown()) {
    line += ": payment " + (open->authority.empty() ? std::string("(no authority)") : open->authority) +
            (open->charged ? " was charged but could not be verified" : " may have been charged") +
            "; ask the gateway with the authority (" + open->error.describe() + ")";
  }
  return line;
}

}  // namespace velmora
