#pragma once

#include <velmora/payloads/sku_coupon.hpp>
#include <velmora/screens/velmora_base_view_controller.hpp>
#include <velmora/sdk/payment_view_model.hpp>
#include <velmora/ui/view.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

// The discount-code sheet the product screen opens. It asks the gateway whether the typed code is
// valid for the product; an accepted code goes back to the product screen (its discount, and the
// code as typed in `message`) and the sheet closes; a refused one shows an alert and the sheet
// stays for another try. Its going tells the host nothing.
class CouponViewController : public VelmoraBaseViewController {
public:
  static constexpr const char* storyboardName = "SdkStoryboard";
  static constexpr const char* storyboardIdentifier = "CouponViewController";

  // A screen with its views wired as the storyboard builds it.
  static std::shared_ptr<CouponViewController> instantiate();

  std::function<void(std::optional<SKUCouponMeta::SKUCoupon>)> completion;
  std::shared_ptr<PaymentViewModel> viewModel;
  std::string productID;

  // Outlets; any of them may be absent.
  std::shared_ptr<ui::TextField> textField;
  std::shared_ptr<ui::ActivityIndicatorView> indicator;
  std::shared_ptr<ui::Button> btnSubmitOutlet;

  void viewDidLoad() override;
  void btnSubmit();
  std::string typeName() const override { return storyboardIdentifier; }

private:
  void onAnswer(const std::string& code, std::optional<SKUCouponMeta::SKUCoupon> coupon);
};

}  // namespace velmora
