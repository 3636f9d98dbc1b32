/*
 * Builds the discount-code sheet's views in code and runs its single request. The submit button
 * calls btnSubmit, which swaps the button for a spinner and asks the view model about the typed
 * code. The answer reaches onAnswer, which restores the button and then either shows an alert or
 * hands the discount back through completion and dismisses the sheet. The button's action holds
 * the screen weakly, while the pending request holds it strongly until its answer arrives.
 */
#include <velmora/screens/coupon_view_controller.hpp>

#include <velmora/payloads/strings.hpp>
#include <velmora/screens/ui_extensions.hpp>
#include <velmora/ui/window.hpp>

namespace velmora {

std::shared_ptr<CouponViewController> CouponViewController::instantiate() {
  auto screen = std::make_shared<CouponViewController>();
  // The factory assigns the views onto the screen's outlet fields, so viewDidLoad and btnSubmit
  // only see them once the view has been built.
  screen->setViewFactory([](ui::ViewController& owner) {
    auto s = std::static_pointer_cast<CouponViewController>(owner.shared_from_this());
    std::weak_ptr<CouponViewController> weak = s;
    auto root = std::make_shared<ui::View>(ui::Screen::main().bounds());
    auto title = ui::makeView<ui::Label>("labelTitle", ui::makeRect(20, 560, 350, 24));
    title->setText("کد تخفیف");
    title->textAlignment = ui::TextAlignment::center;
    root->addSubview(title);
    s->textField = ui::makeView<ui::TextField>("textField", ui::makeRect(20, 600, 350, 44));
    s->textField->placeholder = "کد تخفیف";
    root->addSubview(s->textField);
    s->btnSubmitOutlet = ui::makeView<ui::Button>("btnSubmitOutlet", ui::makeRect(20, 660, 350, 48));
    s->btnSubmitOutlet->setTitle("ثبت");
    // A weak capture, because the button lives in the screen's own view tree and a strong capture
    // would keep the screen alive through a cycle.
    s->btnSubmitOutlet->addAction([weak] {
      if (auto screen = weak.lock()) screen->btnSubmit();
    });
    root->addSubview(s->btnSubmitOutlet);
    s->indicator = ui::makeView<ui::ActivityIndicatorView>("indicator", ui::makeRect(183, 672, 24, 24));
    s->indicator->hidden = true;
    root->addSubview(s->indicator);
    return root;
  });
  return screen;
}

void CouponViewController::viewDidLoad() {
  VelmoraBaseViewController::viewDidLoad();
  checkKeyboardheight();
  addDoneButtonOnKeyboard(textField);
}

void CouponViewController::btnSubmit() {
  if (!textField || textField->text().empty()) return;
  const std::string code = textField->text();
  if (indicator) indicator->hidden = false;
  if (btnSubmitOutlet) btnSubmitOutlet->hidden = true;
  if (!viewModel) return;
  viewModel->validationCoupon(productID, code,
                              [s = std::static_pointer_cast<CouponViewController>(shared_from_this()), code](auto coupon) {
                                s->onAnswer(code, std::move(coupon));
                              });
}

void CouponViewController::onAnswer(const std::string& code, std::optional<SKUCouponMeta::SKUCoupon> coupon) {
  if (indicator) indicator->hidden = true;
  if (btnSubmitOutlet) btnSubmitOutlet->hidden = false;
  if (!coupon) {
    // Closed while asking: there is no sheet left to hold the alert.
    if (window()) showAlert(Strings::INVALID_COUPON);
    return;
  }
  // The product screen sends the code back with the authority request, so it travels as typed;
  // the gateway's own message is not needed.
  const SKUCouponMeta::SKUCoupon result{coupon->discount_amount, code};
  if (completion) completion(result);
  ui::ViewController::dismiss(true);
}

}  // namespace velmora
