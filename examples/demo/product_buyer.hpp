#pragma once

#include <velmora/screens/coupon_view_controller.hpp>
#include <velmora/screens/product_view_controller.hpp>
#include <velmora/sdk/payment_delegate.hpp>
#include <velmora/sdk/payment_view_model.hpp>
#include <velmora/ui/window.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::demo {

// The host app's icon, which the product screen shows in its header: a small generated image
// written to `directory` as AppIcon.png, with Bundle::main() pointed at that folder.
void provideAppIcon(const std::filesystem::path& directory);

// What the buyer types into the product form; an empty entry is not typed.
struct BuyerInput {
  std::string name;
  std::string email;
  std::string mobile;
  std::string description;
};

// A buyer at the product screen of a SKU purchase: opens it the way a host does (instantiate from
// the library's storyboard, set its four inputs, present), then only types, taps and reads what the
// screens show, the coupon screen included. The authority the screen hands over is what the host
// then gives the card screen.
class ProductBuyer {
public:
  using Printer = std::function<void(const std::string& title, const std::string& screen)>;

  explicit ProductBuyer(std::shared_ptr<ui::Window> window, Printer print = {});

  // The host's part: the screen for `sku`, with a fresh view model unless one is given.
  std::shared_ptr<ProductViewController> open(const std::string& sku, std::shared_ptr<PaymentDelegate> delegate,
                                               std::shared_ptr<PaymentViewModel> viewModel = nullptr);
  // Waits until the product has loaded (true), or an alert or the screen's going ended the wait.
  bool waitForForm();
  // Types each non-empty entry into its field, if that field is shown, and closes the keyboard.
  void fillForm(const BuyerInput& input);
  // Opens the coupon screen, types the code and submits it. "" when the coupon screen closed with
  // the code accepted, otherwise the message of the alert that came up (it stays on screen).
  std::string applyCoupon(const std::string& code);
  // Taps continue and waits for the answer: the authority the screen handed over, or none when an
  // alert came up instead (read it with alertMessage()).
  std::optional<std::string> continueToPayment();

  // The message of the alert on top, if one is shown.
  std::optional<std::string> alertMessage() const;
  void confirmAlert();
  bool waitUntil(const std::function<bool()>& done);
  void show(const std::string& title) const;

  std::shared_ptr<ui::Window> window() const { return window_; }
  std::shared_ptr<ProductViewController> screen() const { return screen_; }
  // Every authority the screen handed to its completion, in order.
  std::vector<std::string> handedOver() const { return *handedOver_; }
  std::chrono::milliseconds timeout{30000};

private:
  bool onScreen() const;
  std::shared_ptr<ui::Window> window_;
  Printer print_;
  std::shared_ptr<ProductViewController> screen_;
  std::shared_ptr<std::vector<std::string>> handedOver_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace velmora::demo
