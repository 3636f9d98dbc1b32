#pragma once

#include <velmora/payment/choose_date_view_controller.hpp>
#include <velmora/payment/shaparak_payment_view_model.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/screens/velmora_base_view_controller.hpp>
#include <velmora/sdk/payment_delegate.hpp>
#include <velmora/sdk/payment_journal.hpp>
#include <velmora/sdk/payment_recovery.hpp>
#include <velmora/sdk/payment_view_model.hpp>
#include <velmora/ui/view.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Texts of the card screen. Its error alerts are titled Strings::ERROR ("خطا!") and its success alert
// successTitle; every alert has the one button Strings::OK ("باشه").
namespace CardScreenText {
inline const std::string enterCCV2 = "لطفا CCV2 را وارد نمایید";
inline const std::string harimFailed = "خطایی رخ داده است، لطفا دوباره درخواست رمز پویا دهید";
inline const std::string unknownError = "خطای نامشخص رخ داده است!";
// The payment's answer was lost and the gateway could not say whether the card was charged; or it
// said the card was charged but the payment could not be verified.
inline const std::string outcomeUnknown =
    "نتیجه پرداخت مشخص نشد. اگر مبلغی از حساب شما کسر شده باشد، پس از بررسی تأیید یا به حساب شما بازگردانده می‌شود.";
inline const std::string chargedUnverified =
    "مبلغ از حساب شما کسر شد اما تأیید پرداخت ممکن نشد. پرداخت پس از بررسی تأیید یا مبلغ به حساب شما بازگردانده می‌شود.";
inline const std::string successTitle = "پرداخت";
inline const std::string successMessage = "پرداخت با موفقیت انجام شد!";
inline const std::string payPrefix = "پرداخت ";
inline const std::string paySuffix = " ریال";
inline const std::string handOverIgnored =
    "ORV_NOTIFICATION_NAME ignored: mDelegate or authority missing (mDelegate must hold a "
    "std::shared_ptr<velmora::PaymentDelegate>, authority a std::string; start() takes them typed)";
inline const std::string secondHandOverIgnored = "ORV_NOTIFICATION_NAME ignored: this card screen already has its checkout";
}  // namespace CardScreenText

// The identifiers of the card screen's views: what a host's bindings and tests find them by (the
// toolkit's user actions and the renderer use them). The expiry chooser's are pickerView and
// btnChoose (ChooseDateViewController).
namespace CardScreenViews {
inline constexpr const char* imgLogo = "imgLogo";
inline constexpr const char* labelMerchantName = "labelMerchantName";
inline constexpr const char* labelPaymentID = "labelPaymentID";
inline constexpr const char* labelTimer = "labelTimer";
inline constexpr const char* textFieldCardNumber = "textFieldCardNumber";
inline constexpr const char* imgBankLogo = "imgBankLogo";
inline constexpr const char* textFieldCCV2 = "textFieldCCV2";
inline constexpr const char* textFieldExpiryDate = "textFieldExpiryDate";
inline constexpr const char* btnchooseExpireDate = "btnchooseExpireDate";
inline constexpr const char* textFieldPassword = "textFieldPassword";
inline constexpr const char* btnHarimOutlet = "btnHarimOutlet";
inline constexpr const char* indicatorHarim = "indicatorHarim";
inline constexpr const char* labelHarimTimer = "labelHarimTimer";
inline constexpr const char* btnPayOutlet = "btnPayOutlet";
inline constexpr const char* payIndicator = "payIndicator";
inline constexpr const char* indicatorBigLayout = "indicatorBigLayout";
inline constexpr const char* btnCancel = "btnCancel";
}  // namespace CardScreenViews

// The card leg of a checkout. The host presents the screen and hands it the authority and its
// delegate, with start() (or presentCardPayment, which does both), or by posting
// "ORV_NOTIFICATION_NAME" with "mDelegate" and "authority". The screen loads the payment, takes the
// card, requests the dynamic password, pays, verifies, and tells the delegate exactly one outcome:
// didReceive with the receipt, or didException then didClose when the payment cannot start, or
// didClose alone; then didFinish with the PaymentOutcome.
//
// The outcome does not depend on the screen staying: however it goes (the payer cancels, the host
// or the system dismisses it, the host drops its window or its references), the delegate hears
// exactly once, on the main loop. A payment or verification under way when the screen goes is
// followed to its answer first, so a charged and verified card always ends in didReceive.
//
// A lost answer never ends as a cancel. When the payment's answer is lost (no answer, one cut
// short, a server failure, or one that is not the expected document), the screen asks the gateway
// whether the card was charged before it says anything: not charged, the payer sees the error and
// may pay again; charged, or no telling, the outcome is unknown (didException naming the authority,
// then didClose). The verification is asked again with backoff while its answers are lost. Each
// step is written down in the payment journal first (see payment_journal.hpp), so a host killed
// mid-payment learns its outcome from resumePayments on its next start.
class ShaparakMobilePaymentViewController : public VelmoraBaseViewController, public ChooseDateDelegate {
public:
  static constexpr const char* storyboardName = "OrvStoryboard";
  static constexpr const char* storyboardIdentifier = "ShaparakMobilePaymentViewController";
  static constexpr int paymentSeconds = 900;
  static constexpr int harimSeconds = 120;
  // The most digits each secret field takes: 19 for the longest card numbers, 4 for a CVV2, 12 for
  // a static or dynamic password.
  static constexpr std::size_t kMaxCardNumberDigits = 19;
  static constexpr std::size_t kMaxCCV2Digits = 4;
  static constexpr std::size_t kMaxPasswordDigits = 12;

  // A screen with its views wired as the storyboard builds it.
  static std::shared_ptr<ShaparakMobilePaymentViewController> instantiate();
  ~ShaparakMobilePaymentViewController() override;

  // Outlets; any of them may be absent.
  std::shared_ptr<ui::LayoutConstraint> keyboardHeightLayoutConstraint;
  std::shared_ptr<ui::View> indicatorBigLayout;
  std::shared_ptr<ui::ImageView> imgLogo;
  std::shared_ptr<ui::Label> labelMerchantName;
  std::shared_ptr<ui::Label> labelPaymentID;
  std::shared_ptr<ui::Label> labelTimer;
  std::shared_ptr<ui::TextField> textFieldCardNumber;
  std::shared_ptr<ui::ImageView> imgBankLogo;
  std::shared_ptr<ui::TextField> textFieldCCV2;
  std::shared_ptr<ui::TextField> textFieldExpiryDate;
  std::shared_ptr<ui::TextField> textFieldPassword;
  std::shared_ptr<ui::Button> btnHarimOutlet;
  std::shared_ptr<ui::ActivityIndicatorView> indicatorHarim;
  std::shared_ptr<ui::Label> labelHarimTimer;
  std::shared_ptr<ui::Button> btnPayOutlet;
  std::shared_ptr<ui::ActivityIndicatorView> payIndicator;
  std::shared_ptr<ui::Button> btnCancelOutlet;

  void viewDidLoad() override;
  void viewDidDisappear(bool animated) override;
  void didCloseDelegate() override;
  void didDateSelected(const ExpierDateModel& date) override;
  std::string typeName() const override { return storyboardIdentifier; }

  // The typed hand-over, addressed to this screen alone: the same as the notification, but a bad
  // argument is an error rather than a console line. Loads the view if it is not loaded yet.
  // Throws std::invalid_argument for an empty authority or a null delegate, and std::logic_error
  // when the screen already has its checkout (nothing changes then).
  void start(const std::string& authority, std::shared_ptr<PaymentDelegate> delegate);

  // Ready: the payment details are shown and the form takes input (the loading cover is gone).
  bool isReady() const { return ready_ && !closed_; }
  // Runs `handler` on the main loop once the screen is ready, at once when it already is; never
  // when the screen closes first.
  void onReady(std::function<void()> handler);

  // Inputs and actions.
  void orvData(const platform::Notification& notification);
  void textFieldDidChange(ui::TextField& field);
  void textFieldCCV2DidChange(ui::TextField& field);
  void btnHarim();
  void btnchooseExpireDate();
  void btnPay();
  void btnCancel();
  void keyboardNotification(const platform::Notification& notification);
  void counterPay();
  void counterHarim();

  // Seconds left on the two countdowns.
  int secondsLeft() const { return timerValue; }
  int harimSecondsLeft() const { return timerHarimValue; }

private:
  std::shared_ptr<ShaparakMobilePaymentViewController> self();
  void begin(std::string authority, std::shared_ptr<PaymentDelegate> delegate);
  void getPayByCard();
  void startFailed(GatewayError error);
  void becomeReady();
  void populateData();
  void pay();
  void onHarim(int status);
  void onPaid(ShaparakPayResult result);
  // The payment's answer was lost (or the switch said it was made already): asks the gateway.
  void investigate(GatewayError lost, std::optional<ShaparakPayErrorMeta::ShaparakPayErrorData> duplicate);
  void onInvestigated(const GatewayError& lost, const std::optional<ShaparakPayErrorMeta::ShaparakPayErrorData>& duplicate,
                      const ChargeAnswer& answer);
  // Writes the journal's record for the checkout as it stands now.
  void journal(JournalRecord::Step step, const ShaparakPayData::ShaparakPay* paid = nullptr);
  void verify(const ShaparakPayData::ShaparakPay& record);
  void onVerified(GatewayResult<Receipt> result);
  void handleErrorPayment(const std::string& message);
  // Shows the success alert for the verified receipt held; confirming it hands the receipt over.
  void handleSuccessPayment();
  void showLoading(bool show);
  void showError(const std::string& message);
  // The outcome cannot be known here: says so; confirming closes the screen.
  void showUnresolved(bool charged);
  void stopEverything();
  // The screen is gone, however it went: the host hears now, or when the payment under way answers.
  void uiGone();
  // What the checkout came to so far.
  PaymentOutcome outcome() const;
  // Tells the delegate the outcome, once.
  void finish();

  std::shared_ptr<PaymentDelegate> mCallback;
  std::optional<std::string> authority;
  std::optional<PayByCard::Data> payByCard;
  std::optional<PaymentDetails::Data> paymentDetails;
  PaymentViewModel paymentViewModel;
  PaymentViewModel paymentRequestViewModel;
  ShaparakPaymentViewModel payViewMondel;
  int timerValue = paymentSeconds;
  int timerHarimValue = harimSeconds;
  platform::Timer timerPay;
  platform::Timer timerHarim;
  std::optional<ExpierDateModel> expireDate;

  bool handedOver_ = false;  // the one hand-over this screen accepts has arrived
  bool closed_ = false;      // gone from the screen; nothing more is shown
  bool paying_ = false;      // a card payment or its verification is under way
  bool ready_ = false;
  bool finished_ = false;    // the delegate has heard the outcome
  std::vector<std::function<void()>> readyHandlers_;
  // A payment that went through but is not verified yet; pay then repeats only the verification.
  std::optional<ShaparakPayData::ShaparakPay> unverified_;
  std::optional<Receipt> receipt_;  // the verified receipt
  std::optional<GatewayError> startError_;  // why the payment could not start
  // How the last payment attempt that did not complete ended: declined, failed or unknown.
  std::optional<PaymentOutcome> lastAttempt_;
  // The outcome is unknown and cannot become known here: nothing more is paid.
  bool unresolved_ = false;
  // This checkout's entry in the payment journal; null when the journal is off.
  std::shared_ptr<JournalEntry> journal_;
};

// Presents a new card screen from `presenter` and starts it with the authority and the delegate:
// the typed, one-call form of the hand-over. Returns the screen (for onReady). Throws
// std::invalid_argument for an empty authority or a null delegate, before anything is shown. When
// `presenter` is not on screen (its window has gone), nothing is shown or sent and the checkout
// ends as cancelled: the delegate hears didClose and didFinish, later, on the main loop.
std::shared_ptr<ShaparakMobilePaymentViewController> presentCardPayment(ui::ViewController& presenter,
                                                                        const std::string& authority,
                                                                        std::shared_ptr<PaymentDelegate> delegate);

}  // namespace velmora
