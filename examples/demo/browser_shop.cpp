/*
 * Builds a host app's front screen offering three ways to buy, and serves it to a web browser.
 * Shop creates its title, buttons and status label in viewDidLoad; each button either gets an
 * authority through PaymentViewModel or opens the library's product screen, and then presents the
 * card screen and hands it a fresh ShopDelegate through the default notification center.
 * ShopDelegate writes how each checkout ended into the status label and forwards every call to the
 * optional observer. runShopInBrowser wraps the window in a BrowserCheckout and runs the main
 * loop, with a 250 ms task that prints new dynamic passwords and stops the loop after SIGINT or
 * SIGTERM.
 */
#include "browser_shop.hpp"

#include <velmora/payment/shaparak_mobile_payment_view_controller.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/notification_center.hpp>
#include <velmora/screens/product_view_controller.hpp>
#include <velmora/sdk/payment_view_model.hpp>
#include <velmora/sdk/purchase.hpp>
#include <velmora/ui/storyboard.hpp>
#include <velmora/ui/view.hpp>
#include <velmora/web/browser_checkout.hpp>

#include <atomic>
#include <csignal>
#include <iostream>
#include <set>

namespace velmora::demo {
namespace {

// Written only by the signal handler and read by the repeating task on the main loop, so it is
// atomic; the handler itself does nothing else.
std::atomic<bool> interrupted{false};

extern "C" void onSignal(int) { interrupted = true; }

// Tells the shop's front screen how each checkout ended, and the observer every call.
class ShopDelegate final : public PaymentDelegate {
public:
  ShopDelegate(std::function<void(const std::string&)> report, std::shared_ptr<PaymentDelegate> observer)
      : report_(std::move(report)), observer_(std::move(observer)) {}
  void didReceive(std::optional<nlohmann::json> receipt, std::optional<std::string> raw) override {
    // The ref_id is dumped as JSON, so a receipt {"ref_id": 42} gives 42, a string ref_id keeps
    // its quotes, a receipt without one gives null, and no receipt at all gives "?".
    const auto ref = receipt ? receipt->value("ref_id", nlohmann::json()).dump() : std::string("?");
    report_("پرداخت انجام شد؛ شماره مرجع " + ref);
    std::cout << "host: receipt received, ref_id " << ref << std::endl;
    if (observer_) observer_->didReceive(std::move(receipt), std::move(raw));
  }
  void didException(const PaymentException& exception) override {
    report_("پرداخت آغاز نشد");
    std::cout << "host: the checkout could not start" << std::endl;
    if (observer_) observer_->didException(exception);
  }
  void didClose() override {
    report_("صفحه پرداخت بسته شد");
    std::cout << "host: the checkout screens closed" << std::endl;
    if (observer_) observer_->didClose();
  }
  // Nothing is written on screen here; only the observer hears the outcome.
  void didFinish(const PaymentOutcome& outcome) override {
    if (observer_) observer_->didFinish(outcome);
  }

private:
  std::function<void(const std::string&)> report_;
  std::shared_ptr<PaymentDelegate> observer_;
};

// The host app's own front screen.
class Shop final : public ui::ViewController {
public:
  Shop(sandbox::Gateway& gateway, std::shared_ptr<PaymentDelegate> observer)
      : gateway_(gateway), observer_(std::move(observer)) {}

  std::string typeName() const override { return "Shop"; }

  void viewDidLoad() override {
    auto root = view();
    auto title = std::make_shared<ui::Label>();
    title->identifier = "shopTitle";
    title->setText("فروشگاه نمونه: یک روش خرید را انتخاب کنید");
    root->addSubview(title);
    addChoice("btnDirect", "پرداخت مستقیم (120,000 ریال)", [this] { payDirect(); });
    addChoice("btnAuthority", "پرداخت با شناسه از سرور فروشگاه (75,000 ریال)", [this] { payExistingAuthority(); });
    addChoice("btnProduct", "خرید محصول course101 با کد تخفیف", [this] { buyProduct(); });
    status_ = std::make_shared<ui::Label>();
    status_->identifier = "shopStatus";
    root->addSubview(status_);
  }

private:
  void addChoice(const std::string& id, const std::string& title, std::function<void()> action) {
    auto button = std::make_shared<ui::Button>();
    button->identifier = id;
    button->setTitle(title);
    button->addAction(std::move(action));
    view()->addSubview(button);
  }

  // Each call makes a new delegate. It holds the label weakly, so a delegate kept by the library's
  // screens after the Shop is gone writes nothing rather than keeping the label alive.
  std::shared_ptr<PaymentDelegate> delegate() {
    std::weak_ptr<ui::Label> status = status_;
    return std::make_shared<ShopDelegate>(
        [status](const std::string& text) {
          if (auto label = status.lock()) label->setText(text);
        },
        observer_);
  }

  // status_ is created in viewDidLoad, so this may only run once the view has loaded.
  void say(const std::string& text) { status_->setText(text); }

  // A direct payment request made by the app itself.
  void requestAuthority(std::int64_t amount, const std::string& description, std::function<void(std::string)> next) {
    const auto& seed = gateway_.seed();
    const auto purchase = Purchase::newBuilder()
                              .asPaymentRequest(seed.merchant.id, amount, "https://shopdemo.ir/callback", description,
                                                "09120000000", "payer@example.com")
                              .build();
    say("در حال دریافت شناسه پرداخت…");
    // On failure the error's description goes to the status line and next is never called; on
    // success the line is cleared before next runs.
    viewModel_.getAuthorityOrError(*purchase, [this, next = std::move(next)](GatewayResult<std::string> result) {
      if (!result) return say("شناسه پرداخت دریافت نشد: " + result.error().describe());
      say("");
      next(result.value());
    });
  }

  void payDirect() {
    requestAuthority(120'000, "Browser demo: direct payment request", [this](std::string authority) { openCardScreen(authority); });
  }

  // The merchant's server obtains the authority; the app receives only its text.
  void payExistingAuthority() {
    // The authority comes from the same request as a direct payment, then goes back through
    // getAuthorityOrError as an asAuthority purchase, and the card screen opens with the authority
    // that second call returns.
    requestAuthority(75'000, "Browser demo: authority from the merchant's server", [this](std::string obtained) {
      const auto purchase = Purchase::newBuilder().asAuthority(obtained).build();
      viewModel_.getAuthorityOrError(*purchase, [this](GatewayResult<std::string> result) {
        if (!result) return say("شناسه پرداخت پذیرفته نشد: " + result.error().describe());
        openCardScreen(result.value());
      });
    });
  }

  // The product screen is built from the library's storyboard and given the SKU purchase, its own
  // view model and a delegate. shared_from_this needs the Shop to be owned by a shared_ptr, which
  // makeShop ensures; the weak pointer keeps the completion from keeping the Shop alive.
  void buyProduct() {
    const ui::Storyboard board(ProductViewController::storyboardName, platform::Bundle::library());
    auto screen = std::dynamic_pointer_cast<ProductViewController>(
        board.instantiateViewController(ProductViewController::storyboardIdentifier));
    if (!screen) return say("the product screen is not registered");
    const auto purchase = Purchase::newBuilder().asSku("course101").build();
    screen->mPurchase = std::dynamic_pointer_cast<SKUPurchase>(purchase->purchase);
    screen->viewModel = std::make_shared<PaymentViewModel>();
    screen->mDelegate = delegate();
    auto weak = std::weak_ptr<Shop>(std::static_pointer_cast<Shop>(shared_from_this()));
    screen->completion = [weak](std::string authority) {
      if (auto self = weak.lock()) self->openCardScreen(authority);
    };
    present(screen, true);
  }

  void openCardScreen(const std::string& authority) {
    const ui::Storyboard board(ShaparakMobilePaymentViewController::storyboardName, platform::Bundle::library());
    auto screen = board.instantiateViewController(ShaparakMobilePaymentViewController::storyboardIdentifier);
    if (!screen) return say("the card screen is not registered");
    present(screen, true);
    // The screen is presented first, and then the delegate and authority are posted under
    // passDataOrv's name rather than set on the screen's fields.
    platform::NotificationCenter::defaultCenter().post(VelmoraBaseViewController::passDataOrv(),
                                                       {{"mDelegate", delegate()}, {"authority", authority}});
    std::cout << "host: card screen opened for authority " << authority << std::endl;
  }

  // Held by reference, so the gateway must outlive the Shop.
  sandbox::Gateway& gateway_;
  std::shared_ptr<PaymentDelegate> observer_;
  PaymentViewModel viewModel_;
  std::shared_ptr<ui::Label> status_;
};

}  // namespace

std::shared_ptr<ui::ViewController> makeShop(sandbox::Gateway& gateway, std::shared_ptr<PaymentDelegate> observer) {
  return std::make_shared<Shop>(gateway, std::move(observer));
}

int runShopInBrowser(sandbox::Gateway& gateway) {
  auto window = ui::Window::create(makeShop(gateway));
  web::BrowserCheckout checkout(window);
  checkout.start();
  // The seeded approved card is printed so that the person at the browser has a card to type.
  const auto& card = gateway.seed().card("approved");
  std::cout << "open the checkout in a browser on this machine: " << checkout.url() << "\n"
            << "test cards: " << card.pan << " (CVV2 " << card.cvv2 << ", expiry " << card.expire_year << "/"
            << card.expire_month << "); the dynamic password appears here when it is sent. Ctrl-C ends the demo."
            << std::endl;

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  auto& loop = platform::MainLoop::main();
  // The payer's phone: every dynamic password the sandbox sends, once.
  std::set<std::string> shown;
  // Messages are keyed by token plus password, so a message seen again on a later poll is printed
  // only once.
  auto phone = loop.scheduleRepeating(std::chrono::milliseconds(250), [&] {
    // Checked at each tick, so the loop stops within about 250 ms of the signal.
    if (interrupted) return loop.stop();
    for (const auto& message : gateway.outbox()) {
      if (!shown.insert(message.token + message.password).second) continue;
      std::cout << "payer's phone: dynamic password " << message.password << " for card "
                << ui::maskCardNumber(message.pan) << std::endl;
    }
  });
  loop.run();
  // The repeating task is invalidated before the checkout stops, once run has returned.
  phone.invalidate();
  checkout.stop();
  std::cout << "demo ended" << std::endl;
  return 0;
}

}  // namespace velmora::demo
