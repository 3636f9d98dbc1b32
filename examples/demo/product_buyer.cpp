/*
 * Drives the library's product screen as a person would: open builds it from the storyboard, gives
 * it an SKU purchase, delegate and view model and presents it; the caller then waits for the
 * product, fills the buyer form, may apply a coupon, and continues to payment. Each wait runs the
 * main loop up to timeout and stops early when the screen leaves the window or an alert comes up
 * on top, so a failure shows up as alert text instead of a hang. The authority the screen produces
 * reaches continueToPayment through its completion and handedOver_.
 */
#include "product_buyer.hpp"

#include <velmora/payloads/strings.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/screens/ui_extensions.hpp>
#include <velmora/ui/renderer.hpp>
#include <velmora/ui/storyboard.hpp>

#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace velmora::demo {

// Creates the folder if needed, writes AppIcon.png into it and makes it the main bundle's
// resources directory.
void provideAppIcon(const std::filesystem::path& directory) {
  // A 2 x 2 green PNG: enough for the header to have an image to show.
  static constexpr std::uint8_t png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
      0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x10, 0x49,
      0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xd0, 0xab, 0x35, 0x02, 0x22, 0x06, 0x08, 0x05, 0x00, 0x18, 0x2a, 0x03, 0x75,
      0xae, 0xda, 0xe6, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  std::filesystem::create_directories(directory);
  // Binary mode, so the bytes are written unchanged.
  std::ofstream(directory / "AppIcon.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
  platform::Bundle::main().setResourcesDirectory(directory);
}

ProductBuyer::ProductBuyer(std::shared_ptr<ui::Window> window, Printer print)
    : window_(std::move(window)), print_(std::move(print)) {}

void ProductBuyer::show(const std::string& title) const {
  // Renders the whole window, so screens and alerts presented over the root are printed too.
  if (print_) print_(title, ui::render(*window_));
}

// False when timeout runs out with done still false.
bool ProductBuyer::waitUntil(const std::function<bool()>& done) { return platform::MainLoop::main().runUntil(done, timeout); }

// True only while a screen was opened and is still in the window; a dismissed screen ends the
// waits.
bool ProductBuyer::onScreen() const { return screen_ && window_->contains(*screen_); }

std::shared_ptr<ProductViewController> ProductBuyer::open(const std::string& sku, std::shared_ptr<PaymentDelegate> delegate,
                                                          std::shared_ptr<PaymentViewModel> viewModel) {
  const ui::Storyboard board(ProductViewController::storyboardName, platform::Bundle::library());
  screen_ = std::dynamic_pointer_cast<ProductViewController>(
      board.instantiateViewController(ProductViewController::storyboardIdentifier));
  // A null cast means the storyboard did not yield a ProductViewController.
  if (!screen_) throw std::logic_error("the product screen is not registered");
  const auto purchase = Purchase::newBuilder().asSku(sku).build();
  screen_->mPurchase = std::dynamic_pointer_cast<SKUPurchase>(purchase->purchase);
  // A caller may pass a shared view model; otherwise each opening gets a new one.
  screen_->viewModel = viewModel ? std::move(viewModel) : std::make_shared<PaymentViewModel>();
  screen_->mDelegate = std::move(delegate);
  // Each handed-over authority is appended, so continueToPayment can tell a new one by the list
  // growing.
  screen_->completion = [handed = handedOver_](std::string authority) { handed->push_back(std::move(authority)); };
  window_->rootViewController()->present(screen_, true);
  return screen_;
}

bool ProductBuyer::waitForForm() {
  const auto loaded = [&] { return screen_->product().has_value(); };
  // Stops on the screen leaving, the product loading, or an alert such as a load error; only a
  // loaded product on a screen still shown counts as ready, and a timeout also gives false.
  waitUntil([&] { return !onScreen() || loaded() || alertMessage(); });
  return onScreen() && loaded();
}

void ProductBuyer::fillForm(const BuyerInput& input) {
  const std::pair<const char*, const std::string*> entries[] = {{"textFieldName", &input.name},
                                                                {"textFieldEmail", &input.email},
                                                                {"textFieldMobile", &input.mobile},
                                                                {"textfieldDescription", &input.description}};
  std::string last;
  for (const auto& [id, text] : entries) {
    // A field whose group the product hides is no longer on the screen.
    if (text->empty() || !window_->findView(id)) continue;
    window_->type(id, *text);
    last = id;
  }
  // Done is tapped on the last field actually typed, e.g. on textFieldMobile when the description
  // is empty; with nothing typed, nothing is tapped.
  if (!last.empty()) window_->tapAccessory(last, doneTitle);
}

std::string ProductBuyer::applyCoupon(const std::string& code) {
  window_->tap("btnCoupon");
  auto coupon = std::dynamic_pointer_cast<CouponViewController>(window_->topViewController());
  if (!coupon) throw std::logic_error("the coupon screen did not open");
  window_->type("textField", code);
  show("coupon screen, code typed");
  window_->tap("btnSubmitOutlet");
  // Ends when the coupon screen closes or an alert appears; an alert's text is returned as the
  // refusal, and "" means the coupon screen closed.
  waitUntil([&] { return !window_->contains(*coupon) || alertMessage(); });
  if (auto message = alertMessage()) return *message;
  return window_->contains(*coupon) ? "the coupon screen did not answer" : "";
}

std::optional<std::string> ProductBuyer::continueToPayment() {
  // Counting before the tap keeps earlier authorities out: with one already handed over, only a
  // second entry counts.
  const auto before = handedOver_->size();
  window_->tap("btnContinueOutlet");
  waitUntil([&] { return handedOver_->size() > before || !onScreen() || alertMessage(); });
  if (handedOver_->size() > before) return handedOver_->back();
  // Screen closed without an authority, an alert, or a timeout.
  return std::nullopt;
}

std::optional<std::string> ProductBuyer::alertMessage() const {
  auto alert = std::dynamic_pointer_cast<ui::AlertController>(window_->topViewController());
  if (!alert) return std::nullopt;
  // An alert without a message gives "", which still counts as an alert in the waits.
  return alert->message.value_or("");
}

// Taps the action titled with the library's OK string.
void ProductBuyer::confirmAlert() { window_->tapAlertAction(Strings::OK); }

}  // namespace velmora::demo
