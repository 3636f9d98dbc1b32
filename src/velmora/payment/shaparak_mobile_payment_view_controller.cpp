#include <velmora/payment/shaparak_mobile_payment_view_controller.hpp>

#include <velmora/payment/bank.hpp>
#include <velmora/gateway/string_extension.hpp>
#include <velmora/payloads/strings.hpp>
#include <velmora/payment/validation_error.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/crypto.hpp>
#include <velmora/platform/log.hpp>
#include <velmora/platform/text.hpp>
#include <velmora/screens/ui_extensions.hpp>
#include <velmora/ui/storyboard.hpp>
#include <velmora/ui/window.hpp>

namespace velmora {
namespace {

using Screen = ShaparakMobilePaymentViewController;
using std::chrono::seconds;

std::shared_ptr<ui::Label> caption(const std::string& text, double y) {
  auto label = ui::makeView<ui::Label>("", ui::makeRect(20, y, 350, 20));
  label->setText(text);
  return label;
}

// Storyboard-wired actions hold their screen weakly.
std::function<void()> action(const std::weak_ptr<Screen>& weak, void (Screen::*method)()) {
  return [weak, method] {
    if (auto s = weak.lock()) (s.get()->*method)();
  };
}

// The payer may type Persian or Arabic-Indic digits; the field then holds ASCII ones. The edit
// that replaces the text fires no event.
void latinDigitsIn(ui::TextField& field) {
  auto latin = toLatinDigits(field.text());
  if (latin != field.text()) field.setText(std::move(latin));
  else platform::crypto::cleanse(latin);
}

std::string firstCharacters(const std::string& text, std::size_t count) {
  std::string out;
  for (auto c : platform::text::characters(text)) {
    if (count-- == 0) break;
    out += c;
  }
  return out;
}

}  // namespace

std::shared_ptr<Screen> Screen::instantiate() {
  auto screen = std::shared_ptr<Screen>(new Screen());
  screen->setViewFactory([](ui::ViewController& owner) {
    auto s = std::static_pointer_cast<Screen>(owner.shared_from_this());
    std::weak_ptr<Screen> weak = s;
    auto root = std::make_shared<ui::View>(ui::Screen::main().bounds());
    auto add = [&root](auto view) {
      root->addSubview(view);
      return view;
    };
    s->imgLogo = add(ui::makeView<ui::ImageView>("imgLogo", ui::makeRect(165, 40, 60, 60)));
    s->labelMerchantName = add(ui::makeView<ui::Label>("labelMerchantName", ui::makeRect(20, 110, 350, 24)));
    s->labelPaymentID = add(ui::makeView<ui::Label>("labelPaymentID", ui::makeRect(20, 140, 170, 20)));
    s->labelTimer = add(ui::makeView<ui::Label>("labelTimer", ui::makeRect(200, 140, 170, 20)));
    add(caption("شماره کارت", 180));
    s->textFieldCardNumber = add(ui::makeView<ui::TextField>("textFieldCardNumber", ui::makeRect(20, 200, 290, 44)));
    s->textFieldCardNumber->placeholder = "شماره کارت";
    s->imgBankLogo = add(ui::makeView<ui::ImageView>("imgBankLogo", ui::makeRect(320, 200, 44, 44)));
    add(caption("CVV2", 256));
    s->textFieldCCV2 = add(ui::makeView<ui::TextField>("textFieldCCV2", ui::makeRect(20, 276, 170, 44)));
    s->textFieldCCV2->placeholder = "CVV2";
    s->textFieldCCV2->secureTextEntry = true;
    add(caption("تاریخ انقضا", 256));
    s->textFieldExpiryDate = add(ui::makeView<ui::TextField>("textFieldExpiryDate", ui::makeRect(200, 276, 170, 44)));
    s->textFieldExpiryDate->placeholder = "تاریخ انقضا";
    auto choose = add(ui::makeView<ui::Button>("btnchooseExpireDate", ui::makeRect(200, 276, 170, 44)));
    choose->addAction(action(weak, &Screen::btnchooseExpireDate));
    add(caption("رمز دوم پویا", 332));
    s->textFieldPassword = add(ui::makeView<ui::TextField>("textFieldPassword", ui::makeRect(20, 352, 200, 44)));
    s->textFieldPassword->placeholder = "رمز دوم پویا";
    s->textFieldPassword->secureTextEntry = true;
    s->btnHarimOutlet = add(ui::makeView<ui::Button>("btnHarimOutlet", ui::makeRect(230, 352, 140, 44)));
    s->btnHarimOutlet->setTitle("درخواست رمز پویا");
    s->btnHarimOutlet->addAction(action(weak, &Screen::btnHarim));
    s->indicatorHarim = add(ui::makeView<ui::ActivityIndicatorView>("indicatorHarim", ui::makeRect(285, 362, 24, 24)));
    s->indicatorHarim->hidden = true;
    s->labelHarimTimer = add(ui::makeView<ui::Label>("labelHarimTimer", ui::makeRect(230, 352, 140, 44)));
    s->labelHarimTimer->hidden = true;
    s->btnPayOutlet = add(ui::makeView<ui::Button>("btnPayOutlet", ui::makeRect(20, 420, 350, 48)));
    s->btnPayOutlet->addAction(action(weak, &Screen::btnPay));
    s->payIndicator = add(ui::makeView<ui::ActivityIndicatorView>("payIndicator", ui::makeRect(183, 432, 24, 24)));
    s->payIndicator->hidden = true;
    s->btnCancelOutlet = add(ui::makeView<ui::Button>("btnCancel", ui::makeRect(20, 480, 350, 44)));
    s->btnCancelOutlet->setTitle("انصراف");
    s->btnCancelOutlet->addAction(action(weak, &Screen::btnCancel));
    // Drawn last: while it is there, nothing of the form takes a touch.
    s->indicatorBigLayout = add(ui::makeView<ui::View>("indicatorBigLayout", ui::Screen::main().bounds()));
    s->indicatorBigLayout->blocksInteractionBelow = true;
    s->indicatorBigLayout->addSubview(ui::makeView<ui::ActivityIndicatorView>("", ui::makeRect(183, 410, 24, 24)));
    s->keyboardHeightLayoutConstraint = std::make_shared<ui::LayoutConstraint>();
    s->keyboardHeightLayoutConstraint->identifier = "keyboardHeightLayoutConstraint";
    return root;
  });
  return screen;
}

Screen::~ShaparakMobilePaymentViewController() {
  timerPay.invalidate();
  timerHarim.invalidate();
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

std::shared_ptr<Screen> Screen::self() { return std::static_pointer_cast<Screen>(shared_from_this()); }

void Screen::viewDidLoad() {
  VelmoraBaseViewController::viewDidLoad();
  keyboardPaddingSize = 120;
  checkKeyboardheight();
  overrideUserInterfaceStyle = ui::UserInterfaceStyle::light;

  std::weak_ptr<Screen> weak = self();
  auto& centre = platform::NotificationCenter::defaultCenter();
  centre.addObserver(this, passDataOrv(), [weak](const platform::Notification& n) {
    if (auto s = weak.lock()) s->orvData(n);
  });
  navigationBarTitleFont = ui::Font::named(iransans(), 16).value_or(ui::Font::system(16));

  if (textFieldCardNumber) {
    textFieldCardNumber->isCardNumber = true;
    textFieldCardNumber->onEditingChanged([weak](ui::TextField& f) {
      if (auto s = weak.lock()) s->textFieldDidChange(f);
    });
  }
  if (textFieldCCV2) {
    textFieldCCV2->secureTextEntry = true;
    textFieldCCV2->onEditingChanged([weak](ui::TextField& f) {
      if (auto s = weak.lock()) s->textFieldCCV2DidChange(f);
    });
  }
  if (textFieldPassword) {
    textFieldPassword->secureTextEntry = true;
    textFieldPassword->onEditingChanged([](ui::TextField& f) { latinDigitsIn(f); });
  }
  if (textFieldExpiryDate) textFieldExpiryDate->enabled = false;
  addDoneButtonOnKeyboard(textFieldPassword);
  addDoneButtonOnKeyboard(textFieldCCV2);
  addDoneButtonOnKeyboard(textFieldCardNumber);

  if (labelTimer) labelTimer->setText(timeFormat(timerValue));
  timerPay = platform::MainLoop::main().scheduleRepeating(seconds(1), [weak] {
    if (auto s = weak.lock()) s->counterPay();
  });
  centre.addObserver(this, ui::keyboardWillChangeFrameNotification, [weak](const platform::Notification& n) {
    if (auto s = weak.lock()) s->keyboardNotification(n);
  });
}

void Screen::orvData(const platform::Notification& notification) {
  if (handedOver_ || closed_) {
    platform::log(CardScreenText::secondHandOverIgnored);
    return;
  }
  const auto& info = notification.userInfo;
  const auto delegateEntry = info.find("mDelegate");
  const auto authorityEntry = info.find("authority");
  const auto* delegate = delegateEntry == info.end() ? nullptr
                                                     : std::any_cast<std::shared_ptr<PaymentDelegate>>(&delegateEntry->second);
  const auto* text = authorityEntry == info.end() ? nullptr : std::any_cast<std::string>(&authorityEntry->second);
  if (!delegate || !*delegate || !text) {
    platform::log(CardScreenText::handOverIgnored);
    return;
  }
  handedOver_ = true;
  mCallback = *delegate;
  authority = *text;
  getPayByCard();
}

void Screen::getPayByCard() {
  paymentViewModel.payByCard(*authority, [s = self()](std::optional<PayByCard> answer) {
    if (s->closed_) return;
    if (!answer) return s->startFailed();
    s->payByCard = std::move(answer->data);
    s->paymentViewModel.paymentDetails(*s->payByCard, [s](std::optional<PaymentDetails::Data> details) {
      if (s->closed_) return;
      if (!details) return s->startFailed();
      s->paymentDetails = std::move(details);
      s->populateData();
      if (s->indicatorBigLayout) s->indicatorBigLayout->removeFromSuperview();
    });
  });
}

void Screen::startFailed() {
  if (mCallback) mCallback->didException(PaymentException{});
  dismiss(false);
}

void Screen::populateData() {
  if (!paymentDetails) return;
  const auto& details = *paymentDetails;
  if (labelPaymentID) labelPaymentID->setText(std::to_string(details.id));
  if (labelMerchantName) labelMerchantName->setText(details.merchant ? details.merchant->name : "");
  load(imgLogo, details.psp ? std::optional(details.psp->logo) : std::nullopt, false);
  if (btnPayOutlet) {
    btnPayOutlet->setTitle(CardScreenText::payPrefix + currrency(std::to_string(details.amount)) + CardScreenText::paySuffix);
  }
  payViewMondel.secretKey = details.secret;
  const auto& params = payByCard ? payByCard->params : std::nullopt;
  payViewMondel.token = params ? params->token.value_or("") : "";
  payViewMondel.url = params ? params->params.value_or("") : "";
}

void Screen::textFieldDidChange(ui::TextField& field) {
  latinDigitsIn(field);
  std::string clean = clearPanFormat(field.text());
  const auto count = platform::text::length(clean);
  if (imgBankLogo) {
    // The bank follows the first six digits however they arrived: typed, pasted or edited.
    std::optional<Bank> bank;
    if (count >= 6) bank = toBankModel(firstCharacters(clean, 6));
    imgBankLogo->image = bank ? ui::Image::named(bank->logo, platform::Bundle::library()) : std::nullopt;
  }
  field.setText(toPanFormat(clean));
  platform::crypto::cleanse(clean);
  if (count == 16 && textFieldCCV2) textFieldCCV2->becomeFirstResponder();
}

void Screen::textFieldCCV2DidChange(ui::TextField& field) {
  latinDigitsIn(field);
  if (platform::text::length(field.text()) == 4 && textFieldPassword) textFieldPassword->becomeFirstResponder();
}

void Screen::showError(const std::string& message) { present(alert(Strings::OK, Strings::ERROR, message, nullptr)); }

void Screen::btnHarim() {
  std::string card = textFieldCardNumber ? clearPanFormat(textFieldCardNumber->text()) : "";
  const auto& checker = payViewMondel.validationChecker();
  if (!checker.cardNumberChecker(card)) {
    platform::crypto::cleanse(card);
    return showError(ValidationError::description(ValidationError::Case::invalidCardNumber));
  }
  if (!checker.ccv2Checker(textFieldCCV2 ? std::optional(textFieldCCV2->text()) : std::nullopt)) {
    platform::crypto::cleanse(card);
    return showError(CardScreenText::enterCCV2);
  }
  if (btnHarimOutlet) btnHarimOutlet->hidden = true;
  if (indicatorHarim) indicatorHarim->hidden = false;
  const auto& params = payByCard ? payByCard->params : std::nullopt;
  if (params) {
    paymentRequestViewModel.harim(params->otp.value_or(""), params->token, card, [s = self()](int status) { s->onHarim(status); });
  } else {
    // Nothing can be requested without the service's address: the same as a refused request.
    onHarim(-1);
  }
  platform::crypto::cleanse(card);
}

void Screen::onHarim(int status) {
  if (closed_) return;
  if (indicatorHarim) indicatorHarim->hidden = true;
  if (status != 200) {
    if (btnHarimOutlet) btnHarimOutlet->hidden = false;
    if (labelHarimTimer) labelHarimTimer->hidden = true;
    return showError(CardScreenText::harimFailed);
  }
  timerHarimValue = harimSeconds;
  if (labelHarimTimer) {
    labelHarimTimer->setText(timeFormat(timerHarimValue));
    labelHarimTimer->hidden = false;
  }
  timerHarim.invalidate();
  std::weak_ptr<Screen> weak = self();
  timerHarim = platform::MainLoop::main().scheduleRepeating(seconds(1), [weak] {
    if (auto s = weak.lock()) s->counterHarim();
  });
}

void Screen::counterPay() {
  timerValue -= 1;
  if (labelTimer) labelTimer->setText(timeFormat(timerValue));
  if (timerValue <= 0) timerPay.invalidate();
}

void Screen::counterHarim() {
  timerHarimValue -= 1;
  if (labelHarimTimer) labelHarimTimer->setText(timeFormat(timerHarimValue));
  if (timerHarimValue <= 0) {
    if (btnHarimOutlet) btnHarimOutlet->hidden = false;
    if (labelHarimTimer) labelHarimTimer->hidden = true;
    timerHarim.invalidate();
  }
}

void Screen::btnchooseExpireDate() {
  auto chooser = std::dynamic_pointer_cast<ChooseDateViewController>(
      ui::Storyboard(storyboardName, platform::Bundle::library()).instantiateViewController("ChooseDateViewController"));
  if (!chooser) return;
  chooser->delegate = self();
  present(chooser);
}

void Screen::didDateSelected(const ExpierDateModel& date) {
  expireDate = date;
  if (textFieldExpiryDate) textFieldExpiryDate->setText(date.year + "/" + date.month);
}

void Screen::btnPay() { pay(); }

void Screen::pay() {
  if (paying_) return;
  if (unverified_) {
    // The card was charged already; only the verification is missing. Never pay twice.
    showLoading(true);
    return verify(*unverified_);
  }
  std::optional<std::string> card;
  if (textFieldCardNumber && !textFieldCardNumber->text().empty()) card = clearPanFormat(textFieldCardNumber->text());
  std::optional<std::string> cvv2 = textFieldCCV2 ? std::optional(textFieldCCV2->text()) : std::nullopt;
  std::optional<std::string> pass = textFieldPassword ? std::optional(textFieldPassword->text()) : std::nullopt;
  const auto year = expireDate ? std::optional(expireDate->year) : std::nullopt;
  const auto month = expireDate ? std::optional(expireDate->month) : std::nullopt;
  showLoading(true);
  try {
    paying_ = true;
    payViewMondel.pay(card, cvv2, pass, year, month, [s = self()](auto paid, auto refused) {
      s->onPaid(std::move(paid), std::move(refused));
    });
  } catch (const ValidationError& e) {
    paying_ = false;
    showLoading(false);
    showError(e.what());
  }
  for (auto* secret : {&card, &cvv2, &pass}) {
    if (*secret) platform::crypto::cleanse(**secret);
  }
}

void Screen::onPaid(std::optional<ShaparakPayData::ShaparakPay> paid,
                    std::optional<ShaparakPayErrorMeta::ShaparakPayErrorData> refused) {
  if (paid) {
    unverified_ = paid;
    return verify(*paid);
  }
  paying_ = false;
  if (closed_) {
    if (closeDeferred_ && mCallback && !outcomeSent_) {
      outcomeSent_ = true;
      mCallback->didClose();
    }
    return;
  }
  showLoading(false);
  if (refused) return handleErrorPayment(refused->message);
  showError(CardScreenText::unknownError);
}

void Screen::verify(const ShaparakPayData::ShaparakPay& record) {
  paying_ = true;
  paymentRequestViewModel.verify(record.identifier, record.amount, record.token,
                                 [s = self()](std::optional<Receipt> receipt) { s->onVerified(std::move(receipt)); });
}

void Screen::onVerified(std::optional<Receipt> receipt) {
  paying_ = false;
  if (receipt) unverified_.reset();
  if (closed_) {
    // Closed while paying: the host hears now, and a verified payment is never reported as a close.
    if (receipt) {
      receipt_ = std::move(receipt);
      deliverReceipt();
    } else if (closeDeferred_ && mCallback && !outcomeSent_) {
      outcomeSent_ = true;
      mCallback->didClose();
    }
    return;
  }
  showLoading(false);
  if (!receipt) {
    // Paid but not verified: keep the fields and the payment; the next pay verifies again.
    return showError(CardScreenText::unknownError);
  }
  handleSuccessPayment(*receipt);
}

void Screen::handleErrorPayment(const std::string& message) {
  showError(message);
  if (textFieldPassword) clearText(*textFieldPassword);
  if (textFieldCCV2) clearText(*textFieldCCV2);
}

void Screen::handleSuccessPayment(const Receipt& receipt) {
  receipt_ = receipt;
  auto success = std::make_shared<ui::AlertController>(CardScreenText::successTitle, CardScreenText::successMessage);
  std::weak_ptr<Screen> weak = self();
  success->addAction(ui::AlertAction(Strings::OK, ui::AlertAction::Style::defaultStyle, [weak](const ui::AlertAction&) {
    auto s = weak.lock();
    if (!s) return;
    s->deliverReceipt();
    s->presentNewUIViewViewController = true;
    s->ui::ViewController::dismiss(true);
  }));
  if (traitCollection().userInterfaceStyle == ui::UserInterfaceStyle::dark) {
    success->contentView()->backgroundColor = ui::Color::black();
    success->view()->tintColor = ui::Color::white();
  }
  present(success);
}

void Screen::deliverReceipt() {
  if (!receipt_ || outcomeSent_) return;
  outcomeSent_ = true;
  if (mCallback) mCallback->didReceive(receipt_->toDictionary(), receipt_->toRaw());
}

void Screen::showLoading(bool show) {
  if (payIndicator) payIndicator->hidden = !show;
  if (btnPayOutlet) btnPayOutlet->hidden = show;
  // Cancelling while the card may be charged would report a close for a paid payment.
  if (btnCancelOutlet) btnCancelOutlet->hidden = show;
}

void Screen::btnCancel() { dismiss(false); }

void Screen::keyboardNotification(const platform::Notification& notification) {
  const auto& info = notification.userInfo;
  std::optional<ui::Rect> end;
  double duration = 0;
  auto curve = ui::AnimationCurve::easeInOut;
  if (auto it = info.find(ui::keyboardFrameEndUserInfoKey); it != info.end()) {
    if (const auto* r = std::any_cast<ui::Rect>(&it->second)) end = *r;
  }
  if (auto it = info.find(ui::keyboardAnimationDurationUserInfoKey); it != info.end()) {
    if (const auto* d = std::any_cast<double>(&it->second)) duration = *d;
  }
  if (auto it = info.find(ui::keyboardAnimationCurveUserInfoKey); it != info.end()) {
    if (const auto* c = std::any_cast<ui::AnimationCurve>(&it->second)) curve = *c;
  }
  if (keyboardHeightLayoutConstraint) {
    const bool down = !end || end->minY() >= ui::Screen::main().bounds().maxY();
    keyboardHeightLayoutConstraint->constant = down ? 0 : end->height();
  }
  auto root = view();
  ui::View::animate(duration, 0, curve, [root] { root->layoutIfNeeded(); });
}

void Screen::didCloseDelegate() {
  if (paying_) {
    // The card may be charged right now; what the host hears waits for the answer.
    closeDeferred_ = true;
    return;
  }
  if (mCallback && !outcomeSent_) {
    outcomeSent_ = true;
    mCallback->didClose();
  }
}

void Screen::viewDidDisappear(bool animated) {
  closed_ = true;
  // A verified receipt whose alert was never confirmed still reaches the host, instead of a close.
  if (receipt_ && !outcomeSent_) {
    deliverReceipt();
    presentNewUIViewViewController = true;
  }
  VelmoraBaseViewController::viewDidDisappear(animated);
  stopEverything();
}

void Screen::stopEverything() {
  timerPay.invalidate();
  timerHarim.invalidate();
  auto& centre = platform::NotificationCenter::defaultCenter();
  centre.removeObserver(this, passDataOrv());
  centre.removeObserver(this, ui::keyboardWillChangeFrameNotification);
  centre.removeObserver(this, ui::keyboardWillShowNotification);
  centre.removeObserver(this, ui::keyboardWillHideNotification);
  for (const auto& field : {textFieldCardNumber, textFieldCCV2, textFieldPassword}) {
    if (field) field->wipeText();
  }
}

}  // namespace velmora
