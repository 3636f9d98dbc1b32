/*
 * Runs the card leg of a checkout without a screen, as a chain of asynchronous callbacks: pay
 * starts pay-by-card, onPayByCard keeps the answer and asks for payment details, onDetails
 * requests a dynamic password through harim and then asks the password source, onPassword pays
 * with the card model, and onPaid verifies. Each callback captures shared_from_this, so the object
 * stays alive until its step answers even if the caller lets go of it. The steps end in
 * startFailed, fail or the verified receipt, each of which sets finished_ and tells the delegate.
 */
#include "headless_checkout.hpp"

#include <velmora/payment/string_extension.hpp>
#include <velmora/payment/validation_error.hpp>
#include <velmora/platform/crypto.hpp>

namespace velmora::demo {
namespace {

// Used by fail when the gateway gives no reason of its own: a refusal without error data, or a
// verification without a receipt.
const std::string kUnknownError = "خطای نامشخص رخ داده است!";

}  // namespace

// A 16-digit number keeps its first 6 and last 4 digits with 6 stars between; exactly 10 digits
// gives no stars, and anything shorter than 10 becomes stars only, e.g. 8 characters give
// "********".
std::string maskedPan(const std::string& pan) {
  if (pan.size() < 10) return std::string(pan.size(), '*');
  return pan.substr(0, 6) + std::string(pan.size() - 10, '*') + pan.substr(pan.size() - 4);
}

std::shared_ptr<HeadlessCheckout> HeadlessCheckout::create(std::shared_ptr<PaymentDelegate> delegate, PasswordSource passwords,
                                                           Printer print) {
  // Key is private, so create is the only way to build one, and it always yields a shared_ptr,
  // which shared_from_this in the steps needs.
  return std::make_shared<HeadlessCheckout>(Key{}, std::move(delegate), std::move(passwords), std::move(print));
}

HeadlessCheckout::HeadlessCheckout(Key, std::shared_ptr<PaymentDelegate> delegate, PasswordSource passwords, Printer print)
    : delegate_(std::move(delegate)), passwords_(std::move(passwords)), print_(std::move(print)) {}

void HeadlessCheckout::say(const std::string& line) const {
  if (print_) print_(line);
}

void HeadlessCheckout::pay(const std::string& authority, const CardInput& card) {
  // Kept for the later steps and wiped by fail or by the verified receipt.
  card_ = card;
  say("card payment: starting for authority " + authority);
  viewModel_.payByCard(authority, [self = shared_from_this()](auto answer) { self->onPayByCard(std::move(answer)); });
}

// For a payment that never started: unlike fail, it sends didException before didClose and does
// not wipe card_.
void HeadlessCheckout::startFailed(const std::string& what) {
  say("card payment: " + what + "; the host is told");
  finished_ = true;
  failure_ = what;
  delegate_->didException(PaymentException{});
  delegate_->didClose();
}

// Records the message for failure(), wipes the card number and CVV2 from memory, and tells the
// delegate only didClose.
void HeadlessCheckout::fail(const std::string& message) {
  say("card payment failed: " + message);
  finished_ = true;
  failure_ = message;
  platform::crypto::cleanse(card_.pan);
  platform::crypto::cleanse(card_.cvv2);
  delegate_->didClose();
}

void HeadlessCheckout::onPayByCard(std::optional<PayByCard> answer) {
  if (!answer) return startFailed("the payment could not be started");
  payByCard_ = std::move(answer->data);
  const auto& params = payByCard_->params;
  // A missing params block leaves url and token empty instead of stopping the leg.
  cardModel_.url = params ? params->params.value_or("") : "";
  cardModel_.token = params ? params->token.value_or("") : "";
  viewModel_.paymentDetails(*payByCard_, [self = shared_from_this()](auto details) { self->onDetails(std::move(details)); });
}

void HeadlessCheckout::onDetails(std::optional<PaymentDetails::Data> details) {
  if (!details) return startFailed("no payment details");
  cardModel_.secretKey = details->secret;
  say("payment " + std::to_string(details->id) + " to " + (details->merchant ? details->merchant->name : std::string("?")) +
      ": " + currrency(std::to_string(details->amount)) + " ریال");
  const auto& params = payByCard_->params;
  say("card " + maskedPan(card_.pan) + ": requesting a dynamic password");
  // Only status 200 moves on; the password source is then asked with the card number and answers
  // later through onPassword.
  viewModel_.harim(params ? params->otp : std::nullopt, params ? params->token : std::nullopt, card_.pan,
                   [self = shared_from_this()](int status) {
                     if (status != 200) return self->fail("the dynamic password was refused (status " + std::to_string(status) + ")");
                     self->passwords_(self->card_.pan, [self](auto password) { self->onPassword(std::move(password)); });
                   });
}

void HeadlessCheckout::onPassword(std::optional<std::string> password) {
  if (!password) return fail("no dynamic password arrived");
  say("dynamic password received; paying");
  try {
    cardModel_.pay(card_.pan, card_.cvv2, *password, card_.year, card_.month,
                   [self = shared_from_this()](auto paid, auto refused) { self->onPaid(std::move(paid), std::move(refused)); });
  } catch (const ValidationError& e) {
    fail(e.what());
  }
  // Reached after pay returns or after its exception is handled, so the local password is wiped on
  // both paths.
  platform::crypto::cleanse(*password);
}

void HeadlessCheckout::onPaid(std::optional<ShaparakPayData::ShaparakPay> paid,
                              std::optional<ShaparakPayErrorMeta::ShaparakPayErrorData> refused) {
  if (!paid) {
    // A refusal with message M and switch code 51 becomes "M (switch code 51)"; with no error data
    // at all, the fixed unknown-error text.
    return fail(refused ? refused->message + " (switch code " + std::to_string(refused->switch_code) + ")" : kUnknownError);
  }
  say("paid: rrn " + std::to_string(paid->rrn) + "; verifying");
  viewModel_.verify(paid->identifier, paid->amount, paid->token, [self = shared_from_this()](std::optional<Receipt> receipt) {
    if (!receipt) return self->fail(kUnknownError);
    self->say("verified: reference " + (receipt->ref_id ? std::to_string(*receipt->ref_id) : std::string("?")));
    // Success sets finished_ but leaves failure_ empty, which is how failure() tells the two
    // outcomes apart.
    self->finished_ = true;
    platform::crypto::cleanse(self->card_.pan);
    platform::crypto::cleanse(self->card_.cvv2);
    self->delegate_->didReceive(receipt->toDictionary(), receipt->toRaw());
  });
}

}  // namespace velmora::demo
