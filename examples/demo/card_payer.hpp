#pragma once

#include <velmora/payment/shaparak_mobile_payment_view_controller.hpp>
#include <velmora/sdk/payment_delegate.hpp>
#include <velmora/ui/window.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::demo {

// What the payer knows of the card.
struct CardInput {
  std::string pan;
  std::string cvv2;
  std::string year;   // four-digit solar year
  std::string month;  // two digits
};

// The payer's phone: the newest dynamic password sent for this card and this payment (named by its
// authority), if any. Other checkouts with the same card, at the same time, have passwords of
// their own. It may drive the main loop while it waits.
using PasswordSource = std::function<std::optional<std::string>(const std::string& pan, const std::string& authority)>;

// A person at the card screen: opens it the way a host does (presentCardPayment, or present and
// then the hand-over notification), and then only types, taps and reads what the screen shows. The
// card leg itself is the library's screen; nothing here talks to the gateway.
class CardPayer {
public:
  using Printer = std::function<void(const std::string& title, const std::string& screen)>;

  CardPayer(std::shared_ptr<ui::Window> window, PasswordSource phone, Printer print = {});

  // How the host hands the checkout to the screen.
  enum class HandOver {
    typed,         // presentCardPayment(root, authority, delegate)
    notification,  // present, then post "ORV_NOTIFICATION_NAME" with "mDelegate" and "authority"
  };
  HandOver handOver = HandOver::typed;

  // The host's part: present the card screen from the window's root and hand it the checkout.
  std::shared_ptr<ShaparakMobilePaymentViewController> open(const std::string& authority,
                                                            std::shared_ptr<PaymentDelegate> delegate);
  // Waits for the screen's ready signal; false when the screen went away instead.
  bool waitForForm();
  // Card number, CVV2, dynamic-password request, expiry, password, pay. Returns "" when the
  // success alert came up, otherwise the message of the alert that stopped the payment (the alert
  // stays on screen). `typedPassword` replaces what the phone received.
  std::string payFilledForm(const CardInput& card, const std::optional<std::string>& typedPassword = std::nullopt);
  // The whole leg: open, wait, fill, pay, and confirm the success alert.
  std::string pay(const std::string& authority, std::shared_ptr<PaymentDelegate> delegate, const CardInput& card,
                  const std::optional<std::string>& typedPassword = std::nullopt);

  void chooseExpiry(const std::string& year, const std::string& month);
  // The title and message of the alert on top, if one is shown.
  std::optional<std::string> alertMessage() const;
  void confirmAlert();
  // Drives the main loop until the predicate holds; false on timeout.
  bool waitUntil(const std::function<bool()>& done);
  void show(const std::string& title) const;

  std::shared_ptr<ui::Window> window() const { return window_; }
  std::shared_ptr<ShaparakMobilePaymentViewController> screen() const { return screen_; }
  std::chrono::milliseconds timeout{30000};

private:
  bool onScreen() const;
  std::shared_ptr<ui::Window> window_;
  PasswordSource phone_;
  Printer print_;
  std::shared_ptr<ShaparakMobilePaymentViewController> screen_;
  std::string authority_;  // of the payment on screen
};

}  // namespace velmora::demo
