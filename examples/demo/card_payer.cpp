/*
 * Drives the library's card screen as a payer would, for a demo. open presents the screen, either
 * through presentCardPayment for the typed hand-over or from the storyboard with the delegate and
 * authority posted to it. pay waits for the form, types the card and CVV2, and requests the
 * dynamic password, which comes from the caller or from the PasswordSource. It then chooses the
 * expiry, types the password and pays. Each wait runs the main loop for up to `timeout`, and show
 * hands a rendering of the window to the optional Printer at each stage. pay returns an empty
 * string on the success alert, and otherwise the alert's text or a reason.
 */
#include "card_payer.hpp"

#include <velmora/payloads/strings.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/notification_center.hpp>
#include <velmora/screens/ui_extensions.hpp>
#include <velmora/ui/renderer.hpp>
#include <velmora/ui/storyboard.hpp>

namespace velmora::demo {

CardPayer::CardPayer(std::shared_ptr<ui::Window> window, PasswordSource phone, Printer print)
    : window_(std::move(window)), phone_(std::move(phone)), print_(std::move(print)) {}

void CardPayer::show(const std::string& title) const {
  if (print_) print_(title, ui::render(*window_));
}

// Returns runUntil's result. Callers here ignore it and check the screen's state afterwards
// instead.
bool CardPayer::waitUntil(const std::function<bool()>& done) { return platform::MainLoop::main().runUntil(done, timeout); }

// False before open, and once the screen has left the window.
bool CardPayer::onScreen() const { return screen_ && window_->contains(*screen_); }

std::shared_ptr<ShaparakMobilePaymentViewController> CardPayer::open(const std::string& authority,
                                                                     std::shared_ptr<PaymentDelegate> delegate) {
  authority_ = authority;
  if (handOver == HandOver::typed) {
    screen_ = presentCardPayment(*window_->rootViewController(), authority, std::move(delegate));
    return screen_;
  }
  const ui::Storyboard board(ShaparakMobilePaymentViewController::storyboardName, platform::Bundle::library());
  screen_ = std::dynamic_pointer_cast<ShaparakMobilePaymentViewController>(
      board.instantiateViewController(ShaparakMobilePaymentViewController::storyboardIdentifier));
  if (!screen_) throw std::logic_error("the card screen is not registered");
  window_->rootViewController()->present(screen_, true);
  platform::NotificationCenter::defaultCenter().post(VelmoraBaseViewController::passDataOrv(),
                                                     {{"mDelegate", delegate}, {"authority", authority}});
  return screen_;
}

bool CardPayer::waitForForm() {
  // Stops when the form is ready or the screen has left. Readiness is returned, so a closed screen
  // or a timeout gives false.
  waitUntil([&] { return screen_->isReady() || !onScreen(); });
  return screen_->isReady();
}

std::optional<std::string> CardPayer::alertMessage() const {
  auto alert = std::dynamic_pointer_cast<ui::AlertController>(window_->topViewController());
  if (!alert) return std::nullopt;
  return alert->message.value_or("");
}

void CardPayer::confirmAlert() { window_->tapAlertAction(Strings::OK); }

// Column 0 of pickerData holds the years and column 1 the months. If either value is missing it
// throws before selecting anything.
void CardPayer::chooseExpiry(const std::string& year, const std::string& month) {
  window_->tap("btnchooseExpireDate");
  auto chooser = std::dynamic_pointer_cast<ChooseDateViewController>(window_->topViewController());
  if (!chooser) throw std::logic_error("the expiry chooser did not open");
  const auto& years = chooser->pickerData.at(0);
  const auto& months = chooser->pickerData.at(1);
  const auto y = std::find(years.begin(), years.end(), year);
  const auto m = std::find(months.begin(), months.end(), month);
  if (y == years.end() || m == months.end()) throw std::invalid_argument("the chooser offers no " + year + "/" + month);
  window_->select("pickerView", static_cast<int>(y - years.begin()), 0);
  window_->select("pickerView", static_cast<int>(m - months.begin()), 1);
  show("expiry chooser");
  window_->tap("btnChoose");
}

std::string CardPayer::payFilledForm(const CardInput& card, const std::optional<std::string>& typedPassword) {
  window_->type("textFieldCardNumber", card.pan);
  window_->type("textFieldCCV2", card.cvv2);
  window_->tap("btnHarimOutlet");
  waitUntil([&] { return screen_->indicatorHarim->hidden; });
  // Any alert after the password request is taken as a refusal, and its text is returned.
  if (auto refused = alertMessage()) return *refused;

  auto password = typedPassword;
  // A password the caller typed takes precedence. Otherwise the phone is asked with the PAN and
  // the authority saved by open.
  if (!password) password = phone_(card.pan, authority_);
  if (!password) return "no dynamic password arrived";
  chooseExpiry(card.year, card.month);
  window_->type("textFieldPassword", *password);
  window_->tapAccessory("textFieldPassword", doneTitle);
  show("card screen, filled in");
  window_->tap("btnPayOutlet");
  // Waits until the screen is gone, or until its pay indicator is hidden and something else, such
  // as the answer's alert, is on top.
  waitUntil([&] { return !onScreen() || (screen_->payIndicator->hidden && window_->topViewController() != screen_); });
  show("after pay");
  const auto message = alertMessage();
  // Only the exact success message counts as success, returned as an empty string.
  if (message && *message == CardScreenText::successMessage) return "";
  return message.value_or("the screen closed");
}

std::string CardPayer::pay(const std::string& authority, std::shared_ptr<PaymentDelegate> delegate, const CardInput& card,
                           const std::optional<std::string>& typedPassword) {
  open(authority, std::move(delegate));
  if (!waitForForm()) return "the payment could not be started";
  show("card screen, loaded");
  const auto failure = payFilledForm(card, typedPassword);
  // The alert is confirmed only on success; a failure's alert stays on screen.
  if (failure.empty()) confirmAlert();
  return failure;
}

}  // namespace velmora::demo
