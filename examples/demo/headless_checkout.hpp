#pragma once

#include <velmora/payment/shaparak_payment_view_model.hpp>
#include <velmora/sdk/payment_delegate.hpp>
#include <velmora/sdk/payment_view_model.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::demo {

// What the payer types on the card screen.
struct CardInput {
  std::string pan;
  std::string cvv2;
  std::string year;   // four-digit solar year
  std::string month;  // two digits
};

// Where the dynamic password comes from once requested (the payer's phone): called with the card
// number, answers with the password or nothing.
using PasswordSource = std::function<void(const std::string& pan, std::function<void(std::optional<std::string>)>)>;

// The card leg of a checkout without a screen, step for step as the card screen runs it: pay-by-card
// start, payment details, dynamic password, card payment, verification. The outcome goes to the
// delegate as the screen would send it: didReceive for a verified payment; didException then
// didClose when the payment cannot start; didClose after any other failure.
class HeadlessCheckout : public std::enable_shared_from_this<HeadlessCheckout> {
  // Made only through create(): its steps keep it alive with shared_from_this.
  struct Key {
    explicit Key() = default;
  };

public:
  using Printer = std::function<void(const std::string& line)>;

  static std::shared_ptr<HeadlessCheckout> create(std::shared_ptr<PaymentDelegate> delegate, PasswordSource passwords,
                                                  Printer print = {});

  // Starts the card leg; everything else happens on the main loop.
  void pay(const std::string& authority, const CardInput& card);
  bool finished() const { return finished_; }
  // The text the card screen would show for a failure, "" while none.
  const std::string& failure() const { return failure_; }

  HeadlessCheckout(Key, std::shared_ptr<PaymentDelegate> delegate, PasswordSource passwords, Printer print);

private:

  void startFailed(const std::string& what);
  void fail(const std::string& message);
  void onPayByCard(std::optional<PayByCard> answer);
  void onDetails(std::optional<PaymentDetails::Data> details);
  void onPassword(std::optional<std::string> password);
  void onPaid(std::optional<ShaparakPayData::ShaparakPay> paid, std::optional<ShaparakPayErrorMeta::ShaparakPayErrorData> refused);
  void say(const std::string& line) const;

  std::shared_ptr<PaymentDelegate> delegate_;
  PasswordSource passwords_;
  Printer print_;
  PaymentViewModel viewModel_;
  ShaparakPaymentViewModel cardModel_;
  std::optional<PayByCard::Data> payByCard_;
  CardInput card_;
  bool finished_ = false;
  std::string failure_;
};

// "603799******4455": what may be shown of a card number.
std::string maskedPan(const std::string& pan);

}  // namespace velmora::demo
