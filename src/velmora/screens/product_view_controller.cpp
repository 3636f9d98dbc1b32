/*
 * Builds the product screen's view tree in code and runs its flow. viewDidLoad asks the view model
 * for the product. onProduct fills the header and the input captions and drops the groups the
 * product does not show. btnContinue checks the inputs and asks for an authority, and onAuthority
 * hands that authority over. State shared across these steps: productInfo holds the price that
 * onCoupon may lower once, submitting_ turns away a second request and a late coupon, closed_
 * makes late gateway answers change nothing, and loadError_ decides what didCloseDelegate reports.
 */
#include <velmora/screens/product_view_controller.hpp>

#include <velmora/payloads/strings.hpp>
#include <velmora/gateway/string_extension.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/log.hpp>
#include <velmora/platform/text.hpp>
#include <velmora/screens/coupon_view_controller.hpp>
#include <velmora/ui/storyboard.hpp>
#include <velmora/ui/window.hpp>

namespace velmora {
namespace {

using Screen = ProductViewController;
using Status = RequiredFieldPlaceHolderEnum;

// Storyboard-wired actions hold their screen weakly.
std::function<void()> action(const std::weak_ptr<Screen>& weak, void (Screen::*method)()) {
  // The lambda keeps only the weak pointer because the buttons live in the screen's own view tree.
  // A strong pointer would let the screen keep itself alive through its views. Once the screen is
  // gone, a tap does nothing.
  return [weak, method] {
    if (auto s = weak.lock()) (s.get()->*method)();
  };
}

// One input group: its caption over its field.
std::shared_ptr<ui::StackView> inputGroup(const std::string& stackId, const std::string& labelId, const std::string& fieldId,
                                          double y, std::shared_ptr<ui::Label>& label, std::shared_ptr<ui::TextField>& field) {
  // Each group is 72 points tall: its caption is 20 high at the top and its field is 44 high from
  // y 24. Callers space the groups 76 apart, so the four sit at 0, 76, 152 and 228.
  auto group = ui::makeView<ui::StackView>(stackId, ui::makeRect(0, y, 350, 72));
  label = ui::makeView<ui::Label>(labelId, ui::makeRect(0, 0, 350, 20));
  field = ui::makeView<ui::TextField>(fieldId, ui::makeRect(0, 24, 350, 44));
  group->addArrangedSubview(label);
  group->addArrangedSubview(field);
  return group;
}

// A missing field reads as empty text, which validation treats like a blank input.
std::string entry(const std::shared_ptr<ui::TextField>& field) { return field ? field->text() : std::string(); }

}  // namespace

// The factory runs when the view is first needed, not here. It casts the owner back to a Screen,
// which holds because this screen is made with make_shared, and it assigns every outlet before
// returning the root.
std::shared_ptr<Screen> Screen::instantiate() {
  auto screen = std::make_shared<Screen>();
  screen->setViewFactory([](ui::ViewController& owner) {
    auto s = std::static_pointer_cast<Screen>(owner.shared_from_this());
    std::weak_ptr<Screen> weak = s;
    auto root = std::make_shared<ui::View>(ui::Screen::main().bounds());

    s->paymentHeaderUIView = PaymentInfoHeaderUIView::create(ui::makeRect(0, 0, 390, 220));
    s->paymentHeaderUIView->identifier = "paymentHeaderUIView";
    root->addSubview(s->paymentHeaderUIView);

    s->labelTitlePlaceHolder = ui::makeView<ui::Label>("labelTitlePlaceHolder", ui::makeRect(20, 230, 350, 24));
    s->labelTitlePlaceHolder->setText(ProductScreenText::formTitle);
    root->addSubview(s->labelTitlePlaceHolder);
    s->lableCompleteForms = ui::makeView<ui::Label>("lableCompleteForms", ui::makeRect(20, 256, 350, 20));
    s->lableCompleteForms->setText(ProductScreenText::completeForms);
    root->addSubview(s->lableCompleteForms);

    s->placeHolderContainer = ui::makeView<ui::StackView>("placeHolderContainer", ui::makeRect(20, 280, 350, 300));
    s->stackViewName = inputGroup("stackViewName", "lablePlaceholderName", "textFieldName", 0, s->lablePlaceholderName,
                                  s->textFieldName);
    s->stackViewEmail = inputGroup("stackViewEmail", "labelPlaceholderEmail", "textFieldEmail", 76, s->labelPlaceholderEmail,
                                   s->textFieldEmail);
    s->stackViewMobile = inputGroup("stackViewMobile", "labelPlaceholderMobile", "textFieldMobile", 152,
                                    s->labelPlaceholderMobile, s->textFieldMobile);
    s->stackViewDescription = inputGroup("stackViewDescription", "labelPlaceholderDescription", "textfieldDescription", 228,
                                         s->labelPlaceholderDescription, s->textfieldDescription);
    for (const auto& group : {s->stackViewName, s->stackViewEmail, s->stackViewMobile, s->stackViewDescription}) {
      s->placeHolderContainer->addArrangedSubview(group);
    }
    root->addSubview(s->placeHolderContainer);
    s->marginTopConstraint = std::make_shared<ui::LayoutConstraint>();
    s->marginTopConstraint->identifier = "marginTopConstraint";
    s->marginTopConstraint->constant = 16;

    s->coupounLayout = ui::makeView<ui::View>("coupounLayout", ui::makeRect(20, 600, 350, 44));
    // The coupon button is kept in no field. setSubmitting finds it again by this identifier, so
    // the two strings must match.
    auto coupon = ui::makeView<ui::Button>("btnCoupon", ui::makeRect(0, 0, 350, 44));
    coupon->setTitle(ProductScreenText::couponTitle);
    coupon->addAction(action(weak, &Screen::btnCoupon));
    s->coupounLayout->addSubview(coupon);
    root->addSubview(s->coupounLayout);

    s->btnContinueOutlet = ui::makeView<CustomButton>("btnContinueOutlet", ui::makeRect(20, 660, 350, 48));
    s->btnContinueOutlet->setTitle(ProductScreenText::continueTitle);
    s->btnContinueOutlet->setCornerRadiusV(8);
    s->btnContinueOutlet->addAction(action(weak, &Screen::btnContinue));
    root->addSubview(s->btnContinueOutlet);
    // The small indicator sits over the middle of the continue button and stays hidden until
    // setSubmitting shows it in the button's place.
    s->indicator = ui::makeView<ui::ActivityIndicatorView>("indicator", ui::makeRect(183, 672, 24, 24));
    s->indicator->hidden = true;
    root->addSubview(s->indicator);

    // Drawn last: until the product is there, nothing of the form takes a touch.
    s->bigLoadingView = ui::makeView<CustomUIView>("bigLoadingView", ui::makeRect(0, 220, 390, 624));
    s->bigLoadingView->blocksInteractionBelow = true;
    s->bigLoadingView->addSubview(ui::makeView<ui::ActivityIndicatorView>("", ui::makeRect(183, 200, 24, 24)));
    root->addSubview(s->bigLoadingView);
    return root;
  });
  return screen;
}

// This works only while a shared_ptr owns the screen; otherwise shared_from_this throws
// std::bad_weak_ptr.
std::shared_ptr<Screen> Screen::self() { return std::static_pointer_cast<Screen>(shared_from_this()); }

void Screen::viewDidLoad() {
  VelmoraBaseViewController::viewDidLoad();
  // The form rises a fixed 200 points when the keyboard shows, instead of the keyboard's height.
  keyboardPaddingSize = 200;
  checkKeyboardheight();
  // Each input gets the done bar; a missing field is skipped by addDoneButtonOnKeyboard.
  for (const auto& field : {textFieldName, textFieldEmail, textFieldMobile, textfieldDescription}) addDoneButtonOnKeyboard(field);

  // Without a view model, a purchase or its id, no product is asked for. The loading cover stays
  // over the form, and only a log line says why.
  if (!viewModel || !mPurchase || !mPurchase->id) {
    platform::log(ProductScreenText::notStarted);
    return;
  }
  // A rejected purchase is logged the same way and also leaves the cover in place.
  try {
    // The callback holds the screen strongly, so the screen survives until the gateway answers.
    // closed_ then decides whether the answer still counts.
    viewModel->productInfoOrError(*mPurchase, [s = self()](GatewayResult<ProductInfo> product) { s->onProduct(std::move(product)); });
  } catch (const PurchaseRejectedError&) {
    platform::log(ProductScreenText::notStarted);
  }
}

void Screen::onProduct(GatewayResult<ProductInfo> product) {
  // An answer that arrives after the screen left changes nothing, even a failure, so no alert goes
  // up over a screen that is gone.
  if (closed_) return;
  if (!product) return loadFailed(product.error());
  // The cover comes off only on success. On failure it stays, and the form is never usable.
  if (bigLoadingView) bigLoadingView->removeFromSuperview();
  // productInfo must be set before the two populate steps below, since both read it rather than
  // the argument.
  productInfo = std::move(*product);
  populatePaymentHeaderUIView(*productInfo);
  populatePlaceHolders();
  handleVisibilityPlaceholders();
}

void Screen::loadFailed(GatewayError error) {
  // Without a product the form can never be used: say so, and let the host know once the buyer
  // has read it, the same way the card screen reports a payment that cannot start. The host
  // hears the exception however the screen goes, also when it takes the alert away with it.
  loadError_ = std::move(error);
  std::weak_ptr<Screen> weak = self();
  present(alert(Strings::ERROR, Strings::ERROR_UNKNOWN, [weak] {
    auto s = weak.lock();
    // Closing through the alert dismisses with no hand-over, so viewDidDisappear calls
    // didCloseDelegate, which finds loadError_ and reports the failure. If the screen already
    // went, it has reported and nothing more happens.
    if (!s || s->closed_) return;
    s->dismiss(false);
  }));
}

void Screen::populatePaymentHeaderUIView(const ProductInfo& product) {
  if (!paymentHeaderUIView) return;
  auto& header = *paymentHeaderUIView;
  // A purchase without an id shows an empty id.
  header.setId(mPurchase ? mPurchase->id.value_or("") : "");
  header.setAmount(product.price);
  // The large image is the AppIcon asset from the main bundle.
  header.setBigImage(ui::Image::named("AppIcon", platform::Bundle::main()));
  header.setSmallImage(toAvatar(product.merchant.avatar));
  header.setProductName(product.merchant.name);
  header.setProductDescription(product.description.value_or(""));
}

void Screen::populatePlaceHolders() {
  if (!productInfo) return;
  // Each caption gets the field's placeholder text. Each field's own placeholder is that same text
  // followed by what title gives for the field's status.
  const auto& r = productInfo->required_fields;
  if (lablePlaceholderName) lablePlaceholderName->setText(r.name.placeholder);
  if (labelPlaceholderEmail) labelPlaceholderEmail->setText(r.email.placeholder);
  if (labelPlaceholderMobile) labelPlaceholderMobile->setText(r.mobile.placeholder);
  if (labelPlaceholderDescription) labelPlaceholderDescription->setText(r.description.placeholder);
  if (textFieldName) textFieldName->placeholder = r.name.placeholder + title(r.name.status);
  if (textFieldEmail) textFieldEmail->placeholder = r.email.placeholder + title(r.email.status);
  if (textFieldMobile) textFieldMobile->placeholder = r.mobile.placeholder + title(r.mobile.status);
  if (textfieldDescription) textfieldDescription->placeholder = r.description.placeholder + title(r.description.status);
}

void Screen::handleVisibilityPlaceholders() {
  if (!productInfo) return;
  const auto& p = *productInfo;
  const std::pair<bool, std::shared_ptr<ui::StackView>> groups[] = {{p.isShowNameField(), stackViewName},
                                                                    {p.isShowEmailField(), stackViewEmail},
                                                                    {p.isShowMobileField(), stackViewMobile},
                                                                    {p.isShowDescriptionField(), stackViewDescription}};
  for (const auto& [shown, group] : groups) {
    // A hidden group is removed from the container, so it takes no space. Its field still exists,
    // and btnContinue sends it as empty.
    if (!shown && group) group->removeFromSuperview();
  }
  // Example: a product that shows no input leaves the container without subviews. The container
  // and the form title then go, and the top margin becomes emptyFormMarginTop, 400.
  if (placeHolderContainer && placeHolderContainer->subviews().empty()) {
    placeHolderContainer->removeFromSuperview();
    if (labelTitlePlaceHolder) labelTitlePlaceHolder->removeFromSuperview();
    if (marginTopConstraint) marginTopConstraint->constant = emptyFormMarginTop;
  }
}

// Checks run in the fixed order name, email, mobile, description. Only the first problem is
// alerted, with false returned; the result is true when every input not marked hidden passes.
bool Screen::validationInputs() {
  if (!productInfo) return false;
  const auto& r = productInfo->required_fields;
  struct Rule {
    Status status;
    std::string text;
    const std::string& whenEmpty;
    std::function<bool(const std::string&)> acceptable;
    const std::string& whenWrong;
  };
  // Lengths are as platform::text::length counts them. For example, a name of length 3 gets the
  // longer-name alert while 4 passes, and a description needs at least 11.
  const auto atLeast = [](std::size_t n) { return [n](const std::string& t) { return platform::text::length(t) >= n; }; };
  const Rule rules[] = {
      {r.name.status, entry(textFieldName), Strings::PLEASE_ENTER_NAME, atLeast(4), Strings::PLEASE_ENTER_LONGER_NAME},
      {r.email.status, entry(textFieldEmail), Strings::PLEASE_ENTER_EMAIL, [](const std::string& t) { return isEmail(t); },
       Strings::PLEASE_ENTER_CORRECT_EMAIL},
      {r.mobile.status, entry(textFieldMobile), Strings::PLEASE_ENTER_MOBILE, [](const std::string& t) { return isPhone(t); },
       Strings::PLEASE_ENTER_CORRECT_MOBILE},
      {r.description.status, entry(textfieldDescription), Strings::PLEASE_ENTER_DESCRIPTION, atLeast(11),
       Strings::PLEASE_ENTER_LOBGER_DESCRIPTION},
  };
  for (const auto& rule : rules) {
    // A hidden input is skipped even if text was typed into it.
    if (rule.status == Status::hidden) continue;
    // An empty optional input is accepted without its check, but a filled optional input must
    // still pass it.
    if (rule.text.empty()) {
      if (rule.status == Status::optional) continue;
      showAlert(rule.whenEmpty);
      return false;
    }
    if (!rule.acceptable(rule.text)) {
      showAlert(rule.whenWrong);
      return false;
    }
  }
  return true;
}

// The continue button and the indicator switch as a pair, so during a request the indicator shows
// in the button's place.
void Screen::setSubmitting(bool submitting) {
  submitting_ = submitting;
  if (btnContinueOutlet) btnContinueOutlet->hidden = submitting;
  if (indicator) indicator->hidden = !submitting;
  // A coupon applied now would change the price after the authority was asked for at the old one.
  if (auto coupon = view()->find<ui::Button>("btnCoupon")) coupon->enabled = !submitting;
}

void Screen::btnContinue() {
  // A tap before the product loaded, or while a request runs, does nothing.
  if (!productInfo || submitting_) return;
  if (!validationInputs()) return;
  // The flag is raised before the request, so a second tap or a coupon arriving meanwhile is
  // turned away.
  setSubmitting(true);
  const auto& p = *productInfo;
  // Inputs whose group the product does not show are sent as empty strings, whatever the field
  // holds.
  const std::string name = p.isShowNameField() ? entry(textFieldName) : "";
  const std::string email = p.isShowEmailField() ? entry(textFieldEmail) : "";
  const std::string mobile = p.isShowMobileField() ? entry(textFieldMobile) : "";
  const std::string description = p.isShowDescriptionField() ? entry(textfieldDescription) : "";
  if (!viewModel) return;
  // The price sent is productInfo's, already lowered by any applied coupon, together with that
  // coupon's code. A purchase without an id sends an empty one.
  viewModel->authorityProduct(mPurchase && mPurchase->id ? *mPurchase->id : "", p.price, couponCode, name, email, mobile,
                              description, [s = self()](std::optional<std::string> authority) {
                                s->onAuthority(std::move(authority));
                              });
}

void Screen::onAuthority(std::optional<std::string> authority) {
  // Submitting ends first on every path, so after a failed request the button is back for another
  // try.
  setSubmitting(false);
  // The buyer closed the screen meanwhile and the host heard didClose: no payment starts now.
  if (closed_) return;
  // A missing or empty authority counts as failure, and the buyer stays on the form.
  if (!authority || authority->empty()) return showAlert(Strings::ERROR_UNKNOWN);
  // dismiss(true) marks the going as a hand-over, so viewDidDisappear reports no close and the
  // delegate hears nothing from this screen.
  dismiss(true);
  if (completion) completion(*authority);
}

void Screen::btnCoupon() {
  // The coupon screen comes from the library bundle's storyboard. If what it builds is not a
  // CouponViewController, the tap does nothing.
  auto coupon = std::dynamic_pointer_cast<CouponViewController>(
      ui::Storyboard(CouponViewController::storyboardName, platform::Bundle::library())
          .instantiateViewController(CouponViewController::storyboardIdentifier));
  if (!coupon) return;
  coupon->viewModel = viewModel;
  coupon->productID = mPurchase ? mPurchase->id.value_or("") : "";
  // The completion holds this screen strongly, so an open coupon screen keeps it alive. onCoupon
  // checks closed_ for that case.
  coupon->completion = [s = self()](std::optional<SKUCouponMeta::SKUCoupon> result) { s->onCoupon(std::move(result)); };
  present(coupon);
}

void Screen::onCoupon(std::optional<SKUCouponMeta::SKUCoupon> result) {
  // An empty result, a missing product, a closed screen or an already applied coupon drops the
  // answer without a word.
  if (!result || !productInfo || closed_ || couponApplied_) return;
  if (submitting_) {
    platform::log(ProductScreenText::lateCouponIgnored);
    return;
  }
  const std::int64_t old = productInfo->price;
  // A discount below zero would raise the price and one above it would ask for a negative
  // amount; neither is a coupon the buyer can use.
  if (result->discount_amount < 0 || result->discount_amount > old) return showAlert(Strings::INVALID_COUPON);
  // Example: a price of 50000 with a discount of 12000 gives 38000. The header shows 38000 as the
  // amount and 50000 as the discount. A discount equal to the price gives 0, and 60000 on 50000
  // gets the invalid-coupon alert.
  productInfo->price = old - result->discount_amount;
  if (paymentHeaderUIView) {
    paymentHeaderUIView->setAmount(productInfo->price);
    paymentHeaderUIView->setDiscount(old);
  }
  couponApplied_ = true;
  // The coupon's message is what btnContinue later sends as the coupon code. Hiding the coupon row
  // keeps the buyer from trying a second one.
  couponCode = result->message;
  if (coupounLayout) coupounLayout->hidden = true;
}

void Screen::didCloseDelegate() {
  // The order is the exception first, only if the product never loaded, then didClose, then
  // didFinish. didFinish reports a failure at the start step after a failed load, or a
  // cancellation otherwise.
  if (!mDelegate) return;
  if (loadError_) mDelegate->didException(PaymentException::from(*loadError_));
  mDelegate->didClose();
  mDelegate->didFinish(loadError_ ? PaymentOutcome(PaymentOutcome::Failed{*loadError_, PaymentOutcome::Failed::Step::start})
                                  : PaymentOutcome(PaymentOutcome::Cancelled{}));
}

void Screen::viewDidDisappear(bool animated) {
  // closed_ is set before the base call, which may report the close, so every callback arriving
  // afterwards already sees the screen as gone.
  closed_ = true;
  VelmoraBaseViewController::viewDidDisappear(animated);
}

}  // namespace velmora
