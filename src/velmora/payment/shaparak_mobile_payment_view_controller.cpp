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

#include <stdexcept>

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

// Tells the delegate later, on the main loop: from places where host code must not run. The
// checkout's journal entry goes once the delegate has heard.
void tellLater(std::shared_ptr<PaymentDelegate> delegate, PaymentOutcome outcome,
               std::shared_ptr<JournalEntry> journal = nullptr) {
  platform::MainLoop::main().post([delegate = std::move(delegate), outcome = std::move(outcome), journal = std::move(journal)] {
    tellDelegate(*delegate, outcome);
    if (journal) journal->finish();
  });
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
    s->imgLogo = add(ui::makeView<ui::ImageView>(CardScreenViews::imgLogo, ui::makeRect(165, 40, 60, 60)));
    s->labelMerchantName = add(ui::makeView<ui::Label>(CardScreenViews::labelMerchantName, ui::makeRect(20, 110, 350, 24)));
    s->labelPaymentID = add(ui::makeView<ui::Label>(CardScreenViews::labelPaymentID, ui::makeRect(20, 140, 170, 20)));
    s->labelTimer = add(ui::makeView<ui::Label>(CardScreenViews::labelTimer, ui::makeRect(200, 140, 170, 20)));
    add(caption("شماره کارت", 180));
    s->textFieldCardNumber = add(ui::makeView<ui::TextField>(CardScreenViews::textFieldCardNumber, ui::makeRect(20, 200, 290, 44)));
    s->textFieldCardNumber->placeholder = "شماره کارت";
    s->imgBankLogo = add(ui::makeView<ui::ImageView>(CardScreenViews::imgBankLogo, ui::makeRect(320, 200, 44, 44)));
    add(caption("CVV2", 256));
    s->textFieldCCV2 = add(ui::makeView<ui::TextField>(CardScreenViews::textFieldCCV2, ui::makeRect(20, 276, 170, 44)));
    s->textFieldCCV2->placeholder = "CVV2";
    s->textFieldCCV2->secureTextEntry = true;
    add(caption("تاریخ انقضا", 256));
    s->textFieldExpiryDate = add(ui::makeView<ui::TextField>(CardScreenViews::textFieldExpiryDate, ui::makeRect(200, 276, 170, 44)));
    s->textFieldExpiryDate->placeholder = "تاریخ انقضا";
    auto choose = add(ui::makeView<ui::Button>(CardScreenViews::btnchooseExpireDate, ui::makeRect(200, 276, 170, 44)));
    choose->addAction(action(weak, &Screen::btnchooseExpireDate));
    add(caption("رمز دوم پویا", 332));
    s->textFieldPassword = add(ui::makeView<ui::TextField>(CardScreenViews::textFieldPassword, ui::makeRect(20, 352, 200, 44)));
    s->textFieldPassword->placeholder = "رمز دوم پویا";
    s->textFieldPassword->secureTextEntry = true;
    s->btnHarimOutlet = add(ui::makeView<ui::Button>(CardScreenViews::btnHarimOutlet, ui::makeRect(230, 352, 140, 44)));
    s->btnHarimOutlet->setTitle("درخواست رمز پویا");
    s->btnHarimOutlet->addAction(action(weak, &Screen::btnHarim));
    s->indicatorHarim = add(ui::makeView<ui::ActivityIndicatorView>(CardScreenViews::indicatorHarim, ui::makeRect(285, 362, 24, 24)));
    s->indicatorHarim->hidden = true;
    s->labelHarimTimer = add(ui::makeView<ui::Label>(CardScreenViews::labelHarimTimer, ui::makeRect(230, 352, 140, 44)));
    s->labelHarimTimer->hidden = true;
    s->btnPayOutlet = add(ui::makeView<ui::Button>(CardScreenViews::btnPayOutlet, ui::makeRect(20, 420, 350, 48)));
    s->btnPayOutlet->addAction(action(weak, &Screen::btnPay));
    s->payIndicator = add(ui::makeView<ui::ActivityIndicatorView>(CardScreenViews::payIndicator, ui::makeRect(183, 432, 24, 24)));
    s->payIndicator->hidden = true;
    // While it is there, nothing of the form drawn before it takes a touch.
    s->indicatorBigLayout = add(ui::makeView<ui::View>(CardScreenViews::indicatorBigLayout, ui::Screen::main().bounds()));
    s->indicatorBigLayout->blocksInteractionBelow = true;
    s->indicatorBigLayout->addSubview(ui::makeView<ui::ActivityIndicatorView>("", ui::makeRect(183, 410, 24, 24)));
    // Drawn over the cover: the payer can always leave, also while the payment loads or when its
    // hand-over never comes.
    s->btnCancelOutlet = add(ui::makeView<ui::Button>(CardScreenViews::btnCancel, ui::makeRect(20, 480, 350, 44)));
    s->btnCancelOutlet->setTitle("انصراف");
    s->btnCancelOutlet->addAction(action(weak, &Screen::btnCancel));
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
  // Released without ever disappearing (never shown, or its window dropped while only the host
  // held it): nothing is under way, since every request holds the screen. The delegate hears on
  // the main loop, not from inside a destructor.
  if (!finished_ && mCallback) tellLater(mCallback, outcome(), journal_);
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

  // Number pads, as on the phone, whoever types: digits only, never more than a field can use.
  const auto numberPad = [](const std::shared_ptr<ui::TextField>& field, std::size_t digits) {
    if (!field) return;
    field->keyboardType = ui::TextField::KeyboardType::numberPad;
    field->maxDigits = digits;
  };
  numberPad(textFieldCardNumber, kMaxCardNumberDigits);
  numberPad(textFieldCCV2, kMaxCCV2Digits);
  numberPad(textFieldPassword, kMaxPasswordDigits);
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

void Screen::start(const std::string& authority, std::shared_ptr<PaymentDelegate> delegate) {
  if (authority.empty()) throw std::invalid_argument("ShaparakMobilePaymentViewController::start: the authority is empty");
  if (!delegate) throw std::invalid_argument("ShaparakMobilePaymentViewController::start: the delegate is null");
  if (handedOver_) throw std::logic_error("ShaparakMobilePaymentViewController::start: the screen already has its checkout");
  loadViewIfNeeded();
  begin(authority, std::move(delegate));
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
    // No payment starts; but a delegate that came with it hears when the payer leaves.
    if (delegate && *delegate) mCallback = *delegate;
    return;
  }
  begin(*text, *delegate);
}

void Screen::begin(std::string authorityText, std::shared_ptr<PaymentDelegate> delegate) {
  handedOver_ = true;
  // Handed a checkout after it was closed: nothing can be shown or paid.
  if (closed_) return tellLater(std::move(delegate), PaymentOutcome::Cancelled{});
  mCallback = std::move(delegate);
  authority = std::move(authorityText);
  // From here on the checkout has an outcome to tell, also if the app is killed before it does.
  journal_ = JournalEntry::begin(*authority);
  getPayByCard();
}

void Screen::getPayByCard() {
  paymentViewModel.payByCardOrError(*authority, [s = self()](GatewayResult<PayByCard> answer) {
    if (s->closed_) return;
    if (!answer) return s->startFailed(answer.error());
    s->payByCard = std::move(answer->data);
    s->paymentViewModel.paymentDetailsOrError(*s->payByCard, [s](GatewayResult<PaymentDetails::Data> details) {
      if (s->closed_) return;
      if (!details) return s->startFailed(details.error());
      s->paymentDetails = std::move(*details);
      s->populateData();
      if (s->indicatorBigLayout) s->indicatorBigLayout->removeFromSuperview();
      s->becomeReady();
    });
  });
}

void Screen::startFailed(GatewayError error) {
  startError_ = std::move(error);
  // The disappearance reports it; a screen that is not shown has nothing to take away.
  if (window()) return dismiss(false);
  closed_ = true;
  finish();
  stopEverything();
}

void Screen::onReady(std::function<void()> handler) {
  if (!handler) return;
  if (isReady()) return handler();
  if (!closed_) readyHandlers_.push_back(std::move(handler));
}

void Screen::becomeReady() {
  ready_ = true;
  auto handlers = std::move(readyHandlers_);
  readyHandlers_.clear();
  for (auto& handler : handlers) {
    if (!isReady()) break;  // a handler closed the screen
    handler();
  }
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
  if (paying_ || unresolved_) return;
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
    // Written down once the fields are valid, before the payment goes out.
    payViewMondel.pay(
        card, cvv2, pass, year, month, [s = self()](ShaparakPayResult result) { s->onPaid(std::move(result)); },
        [this] { journal(JournalRecord::Step::paying); });
  } catch (const ValidationError& e) {
    paying_ = false;
    showLoading(false);
    showError(e.what());
  }
  for (auto* secret : {&card, &cvv2, &pass}) {
    if (*secret) platform::crypto::cleanse(**secret);
  }
}

void Screen::onPaid(ShaparakPayResult result) {
  if (result.paid) {
    // Charged: written down, then verified whether or not the screen is still there.
    journal(JournalRecord::Step::paid, &*result.paid);
    unverified_ = result.paid;
    return verify(*result.paid);
  }
  if (result.refused && result.refused->switch_code == PaymentStatusCodes::duplicate) {
    // "Made already": an earlier attempt of this checkout went through and its answer was lost.
    const auto& refused = *result.refused;
    return investigate(GatewayError{GatewayError::Kind::status, static_cast<int>(refused.switch_code), refused.message, 0},
                       refused);
  }
  if (!result.refused) {
    // No answer that says what happened: the card may have been charged. Find out first.
    return investigate(result.error.value_or(GatewayError{}), std::nullopt);
  }
  paying_ = false;
  lastAttempt_ = PaymentOutcome::Declined{result.refused->switch_code, result.refused->message, result.refused->rrn};
  journal(JournalRecord::Step::open);
  // Closed while paying: the host hears now.
  if (closed_) return finish();
  showLoading(false);
  handleErrorPayment(result.refused->message);
}

void Screen::investigate(GatewayError lost, std::optional<ShaparakPayErrorMeta::ShaparakPayErrorData> duplicate) {
  platform::log(platform::LogLevel::warning, "payment " + *authority + ": no usable answer (" + lost.describe() +
                                                 "); asking the gateway whether the card was charged");
  askWhetherCharged(*authority, [s = self(), lost = std::move(lost), duplicate = std::move(duplicate)](ChargeAnswer answer) {
    s->onInvestigated(lost, duplicate, answer);
  });
}

void Screen::onInvestigated(const GatewayError& lost,
                            const std::optional<ShaparakPayErrorMeta::ShaparakPayErrorData>& duplicate,
                            const ChargeAnswer& answer) {
  paying_ = false;
  if (answer.state == ChargeAnswer::State::notCharged) {
    // Nothing was taken: the attempt failed (or was declined, as the switch said), and the payer
    // may try again.
    if (duplicate) {
      lastAttempt_ = PaymentOutcome::Declined{duplicate->switch_code, duplicate->message, duplicate->rrn};
    } else {
      lastAttempt_ = PaymentOutcome::Failed{lost, PaymentOutcome::Failed::Step::pay};
    }
    journal(JournalRecord::Step::open);
    if (closed_) return finish();
    showLoading(false);
    if (duplicate) return handleErrorPayment(duplicate->message);
    return showError(CardScreenText::unknownError);
  }
  // Charged, or no telling: the library cannot verify a payment whose answer it never had. Only
  // the gateway, asked with the authority, can say more; nothing more is paid here. The journal
  // keeps the step "paying", so a resume after a kill asks the gateway again.
  const bool charged = answer.state == ChargeAnswer::State::charged;
  lastAttempt_ = PaymentOutcome::Unknown{*authority, charged ? lost : answer.error.value_or(lost), charged};
  unresolved_ = true;
  if (closed_) return finish();
  showUnresolved(charged);
}

void Screen::journal(JournalRecord::Step step, const ShaparakPayData::ShaparakPay* paid) {
  if (!journal_) return;
  JournalRecord record = journal_->record();
  record.step = step;
  if (paymentDetails) record.amount = paymentDetails->amount;
  record.sessionId.clear();
  record.token.clear();
  if (paid) {
    record.amount = paid->amount;
    record.sessionId = paid->identifier;
    record.token = paid->token;
  }
  record.lastAttempt = step == JournalRecord::Step::open ? lastAttempt_ : std::nullopt;
  journal_->write(std::move(record));
}

void Screen::showUnresolved(bool charged) {
  showLoading(false);
  if (btnPayOutlet) btnPayOutlet->hidden = true;
  auto notice = std::make_shared<ui::AlertController>(Strings::ERROR, charged ? CardScreenText::chargedUnverified
                                                                               : CardScreenText::outcomeUnknown);
  std::weak_ptr<Screen> weak = self();
  notice->addAction(ui::AlertAction(Strings::OK, ui::AlertAction::Style::defaultStyle, [weak](const ui::AlertAction&) {
    if (auto s = weak.lock()) s->dismiss(false);
  }));
  present(notice);
}

void Screen::verify(const ShaparakPayData::ShaparakPay& record) {
  paying_ = true;
  // Safe to repeat: asked again with backoff while its answers are lost.
  retryWhileLost<Receipt>(
      "the verification of payment " + *authority,
      [s = self(), record](std::function<void(GatewayResult<Receipt>)> answered) {
        s->paymentRequestViewModel.verifyOrError(record.identifier, record.amount, record.token, std::move(answered));
      },
      [s = self()](GatewayResult<Receipt> result) { s->onVerified(std::move(result)); });
}

void Screen::onVerified(GatewayResult<Receipt> result) {
  paying_ = false;
  if (result) {
    unverified_.reset();
    receipt_ = std::move(*result);
  } else if (answerLost(result.error())) {
    // Charged, and whether the gateway verified it is not known.
    lastAttempt_ = PaymentOutcome::Unknown{*authority, result.error(), true};
  } else {
    lastAttempt_ = PaymentOutcome::Failed{result.error(), PaymentOutcome::Failed::Step::verify};
  }
  // Closed while paying: the host hears now, and a verified payment is never reported as a close.
  if (closed_) return finish();
  showLoading(false);
  if (!result) {
    // Paid but not verified: keep the fields and the payment; the next pay verifies again.
    return showError(CardScreenText::unknownError);
  }
  handleSuccessPayment();
}

void Screen::handleErrorPayment(const std::string& message) {
  showError(message);
  if (textFieldPassword) clearText(*textFieldPassword);
  if (textFieldCCV2) clearText(*textFieldCCV2);
}

void Screen::handleSuccessPayment() {
  auto success = std::make_shared<ui::AlertController>(CardScreenText::successTitle, CardScreenText::successMessage);
  std::weak_ptr<Screen> weak = self();
  success->addAction(ui::AlertAction(Strings::OK, ui::AlertAction::Style::defaultStyle, [weak](const ui::AlertAction&) {
    auto s = weak.lock();
    if (!s) return;
    s->finish();
    s->presentNewUIViewViewController = true;
    s->ui::ViewController::dismiss(true);
  }));
  if (traitCollection().userInterfaceStyle == ui::UserInterfaceStyle::dark) {
    success->contentView()->backgroundColor = ui::Color::black();
    success->view()->tintColor = ui::Color::white();
  }
  present(success);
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

void Screen::didCloseDelegate() { uiGone(); }

void Screen::viewDidDisappear(bool animated) {
  closed_ = true;
  VelmoraBaseViewController::viewDidDisappear(animated);
  // Also when the screen was dismissed as if handing over: only the outcome ends a checkout.
  uiGone();
  stopEverything();
}

void Screen::uiGone() {
  closed_ = true;
  readyHandlers_.clear();
  // The card may be charged right now; what the host hears waits for the answer.
  if (paying_) return;
  finish();
}

PaymentOutcome Screen::outcome() const {
  PaymentOutcome result = PaymentOutcome::Cancelled{};
  // A verified receipt, even one whose alert was never confirmed, is never reported as a close.
  if (receipt_) result = PaymentOutcome::Completed{*receipt_, receipt_->toRaw().value_or("")};
  else if (startError_) result = PaymentOutcome::Failed{*startError_, PaymentOutcome::Failed::Step::start};
  else if (lastAttempt_) result = *lastAttempt_;
  if (authority) result.setAuthority(*authority);
  return result;
}

void Screen::finish() {
  // A screen closed before any delegate came has nobody to tell; one given later still hears.
  if (finished_ || !mCallback) return;
  finished_ = true;
  const auto delegate = mCallback;  // the host's code may release this screen
  const auto entry = std::move(journal_);
  tellDelegate(*delegate, outcome());
  // Told: the journal's entry goes. (A host killed inside its delegate call hears it again from
  // resumePayments.)
  if (entry) entry->finish();
}

void Screen::stopEverything() {
  readyHandlers_.clear();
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

std::shared_ptr<ShaparakMobilePaymentViewController> presentCardPayment(ui::ViewController& presenter,
                                                                        const std::string& authority,
                                                                        std::shared_ptr<PaymentDelegate> delegate) {
  if (authority.empty()) throw std::invalid_argument("presentCardPayment: the authority is empty");
  if (!delegate) throw std::invalid_argument("presentCardPayment: the delegate is null");
  auto screen = ShaparakMobilePaymentViewController::instantiate();
  presenter.present(screen, true);
  if (!screen->window()) {
    // Typically the window went while the authority was being asked for: nobody can pay, and the
    // host still hears how the checkout ended.
    platform::log("presentCardPayment: the card screen could not be shown; the checkout ends as cancelled");
    tellLater(std::move(delegate), PaymentOutcome::Cancelled{});
    return screen;
  }
  screen->start(authority, std::move(delegate));
  return screen;
}

}  // namespace velmora
