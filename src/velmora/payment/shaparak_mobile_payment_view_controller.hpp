#pragma once

#include <velmora/payment/choose_date_view_controller.hpp>
#include <velmora/payment/shaparak_payment_view_model.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/screens/velmora_base_view_controller.hpp>
#include <velmora/sdk/payment_delegate.hpp>
#include <velmora/sdk/payment_view_model.hpp>
#include <velmora/ui/view.hpp>

#include <memory>
#include <optional>
#include <string>

namespace velmora {

// Texts of the card screen.
namespace CardScreenText {
inline const std::string enterCCV2 = "لطفا CCV2 را وارد نمایید";
inline const std::string harimFailed = "خطایی رخ داده است، لطفا دوباره درخواست رمز پویا دهید";
inline const std::string unknownError = "خطای نامشخص رخ داده است!";
inline const std::string successTitle = "پرداخت";
inline const std::string successMessage = "پرداخت با موفقیت انجام شد!";
inline const std::string payPrefix = "پرداخت ";
inline const std::string paySuffix = " ریال";
inline const std::string handOverIgnored = "ORV_NOTIFICATION_NAME ignored: mDelegate or authority missing";
inline const std::string secondHandOverIgnored = "ORV_NOTIFICATION_NAME ignored: this card screen already has its checkout";
}  // namespace CardScreenText

// The card leg of a checkout. The host presents the screen, then posts "ORV_NOTIFICATION_NAME" with
// its delegate ("mDelegate") and the authority; the screen loads the payment, takes the card,
// requests the dynamic password, pays, verifies, and tells the delegate exactly one outcome:
// didReceive with the receipt, or didException then didClose when the payment cannot start, or
// didClose alone.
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
  void getPayByCard();
  void startFailed();
  void populateData();
  void pay();
  void onHarim(int status);
  void onPaid(std::optional<ShaparakPayData::ShaparakPay> paid,
              std::optional<ShaparakPayErrorMeta::ShaparakPayErrorData> refused);
  void verify(const ShaparakPayData::ShaparakPay& record);
  void onVerified(std::optional<Receipt> receipt);
  void handleErrorPayment(const std::string& message);
  void handleSuccessPayment(const Receipt& receipt);
  void deliverReceipt();
  void showLoading(bool show);
  void showError(const std::string& message);
  void stopEverything();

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
  bool closed_ = false;      // dismissed; nothing more is shown
  bool paying_ = false;      // a card payment or its verification is under way
  bool closeDeferred_ = false;  // closed while paying: the answer decides what the host hears
  // A payment that went through but is not verified yet; pay then repeats only the verification.
  std::optional<ShaparakPayData::ShaparakPay> unverified_;
  std::optional<Receipt> receipt_;  // verified, not yet handed to the host
  bool outcomeSent_ = false;
};

}  // namespace velmora
