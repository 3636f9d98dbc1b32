// The library's storyboards and nibs: the toolkit calls this once, before its first lookup. It names
// screens of payment/ and screens/, so it sits above both and neither has to include the other's
// screens to be found by name.
#include <velmora/payment/choose_date_view_controller.hpp>
#include <velmora/payment/shaparak_mobile_payment_view_controller.hpp>
#include <velmora/screens/coupon_view_controller.hpp>
#include <velmora/screens/payment_info_header_ui_view.hpp>
#include <velmora/screens/product_view_controller.hpp>
#include <velmora/ui/storyboard.hpp>

extern "C" void velmora_register_library_storyboards() {
  using namespace velmora;
  ui::Storyboard::registerViewController(ShaparakMobilePaymentViewController::storyboardName,
                                         ShaparakMobilePaymentViewController::storyboardIdentifier,
                                         [] { return ShaparakMobilePaymentViewController::instantiate(); });
  ui::Storyboard::registerViewController("OrvStoryboard", "ChooseDateViewController",
                                         [] { return ChooseDateViewController::instantiate(); });
  ui::Storyboard::registerViewController(ProductViewController::storyboardName, ProductViewController::storyboardIdentifier,
                                         [] { return ProductViewController::instantiate(); });
  ui::Storyboard::registerViewController(CouponViewController::storyboardName, CouponViewController::storyboardIdentifier,
                                         [] { return CouponViewController::instantiate(); });
  ui::Nib::registerNib(PaymentInfoHeaderUIView::nibName, [](std::shared_ptr<ui::View> owner) {
    return std::vector<std::shared_ptr<ui::View>>{PaymentInfoHeaderUIView::buildNib(owner)};
  });
}
