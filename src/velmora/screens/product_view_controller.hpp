#pragma once

#include <velmora/gateway/purchase.hpp>
#include <velmora/payloads/product_info.hpp>
#include <velmora/payloads/sku_coupon.hpp>
#include <velmora/screens/payment_info_header_ui_view.hpp>
#include <velmora/screens/ui_extensions.hpp>
#include <velmora/screens/velmora_base_view_controller.hpp>
#include <velmora/sdk/payment_delegate.hpp>
#include <velmora/sdk/payment_view_model.hpp>
#include <velmora/ui/view.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

// Texts of the product screen.
namespace ProductScreenText {
inline const std::string continueTitle = "ادامه";
inline const std::string couponTitle = "کد تخفیف دارید؟";
inline const std::string formTitle = "اطلاعات خریدار";
inline const std::string completeForms = "لطفا فرم زیر را تکمیل کنید";
inline const std::string notStarted = "ProductViewController: no product requested: the view model, the purchase or its id is missing";
inline const std::string lateCouponIgnored = "ProductViewController: a coupon that arrived while the payment was being requested was not applied";
}  // namespace ProductScreenText

// The first screen of a SKU purchase. The host sets mPurchase (the SKUPurchase itself), viewModel,
// mDelegate and completion, then presents it. The screen loads the product, shows the payment
// header and the buyer inputs the merchant asked for, checks them, lets the buyer apply one coupon,
// and asks the gateway for the payment's authority. With the authority it dismisses itself and
// passes it to `completion`, and the delegate hears nothing (the card screen reports the outcome);
// a product that cannot be loaded gives the delegate didException, didClose and didFinish (failed);
// any other going (also with the host's window) gives it didClose and didFinish (cancelled).
class ProductViewController : public VelmoraBaseViewController {
public:
  static constexpr const char* storyboardName = "SdkStoryboard";
  static constexpr const char* storyboardIdentifier = "ProductViewController";
  // The form's top margin when the product asks the buyer for nothing.
  static constexpr double emptyFormMarginTop = 400;

  // A screen with its views wired as the storyboard builds it.
  static std::shared_ptr<ProductViewController> instantiate();

  std::shared_ptr<PaymentDelegate> mDelegate;
  std::shared_ptr<SKUPurchase> mPurchase;
  std::shared_ptr<PaymentViewModel> viewModel;
  std::function<void(std::string)> completion;

  // Outlets; any of them may be absent.
  std::shared_ptr<ui::LayoutConstraint> marginTopConstraint;
  std::shared_ptr<PaymentInfoHeaderUIView> paymentHeaderUIView;
  std::shared_ptr<CustomButton> btnContinueOutlet;
  std::shared_ptr<CustomUIView> bigLoadingView;
  std::shared_ptr<ui::StackView> placeHolderContainer;
  std::shared_ptr<ui::StackView> stackViewName;
  std::shared_ptr<ui::StackView> stackViewEmail;
  std::shared_ptr<ui::StackView> stackViewMobile;
  std::shared_ptr<ui::StackView> stackViewDescription;
  std::shared_ptr<ui::Label> lablePlaceholderName;
  std::shared_ptr<ui::Label> labelPlaceholderEmail;
  std::shared_ptr<ui::Label> labelPlaceholderMobile;
  std::shared_ptr<ui::Label> labelPlaceholderDescription;
  std::shared_ptr<ui::TextField> textFieldName;
  std::shared_ptr<ui::TextField> textFieldEmail;
  std::shared_ptr<ui::TextField> textFieldMobile;
  std::shared_ptr<ui::TextField> textfieldDescription;
  std::shared_ptr<ui::Label> labelTitlePlaceHolder;
  std::shared_ptr<ui::ActivityIndicatorView> indicator;
  std::shared_ptr<ui::Label> lableCompleteForms;
  std::shared_ptr<ui::View> coupounLayout;

  void viewDidLoad() override;
  void viewDidDisappear(bool animated) override;
  void didCloseDelegate() override;
  std::string typeName() const override { return storyboardIdentifier; }

  // Actions.
  void btnCoupon();
  void btnContinue();
  // What the coupon screen hands back; none changes nothing.
  void onCoupon(std::optional<SKUCouponMeta::SKUCoupon> result);

  // The loaded product (its price lowered by an applied coupon) and the applied coupon's code.
  const std::optional<ProductInfo>& product() const { return productInfo; }
  const std::optional<std::string>& appliedCoupon() const { return couponCode; }

private:
  std::shared_ptr<ProductViewController> self();
  void onProduct(GatewayResult<ProductInfo> product);
  void loadFailed(GatewayError error);
  void populatePaymentHeaderUIView(const ProductInfo& product);
  void populatePlaceHolders();
  void handleVisibilityPlaceholders();
  bool validationInputs();
  void onAuthority(std::optional<std::string> authority);
  void setSubmitting(bool submitting);

  std::optional<ProductInfo> productInfo;
  std::optional<std::string> couponCode;

  bool submitting_ = false;
  bool couponApplied_ = false;  // one coupon per screen
  bool closed_ = false;  // gone from the window; late answers change nothing
  std::optional<GatewayError> loadError_;  // why the product could not be loaded
};

}  // namespace velmora
