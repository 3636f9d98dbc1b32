// velmora-demo: whole checkouts, one for each kind of purchase, against the sandbox gateway (started
// in-process unless --gateway names one). The SKU purchase runs on the library's product and coupon
// screens and every card leg on its card screen, used as a person would use them; the screens are
// printed as the renderer draws them. Then one declined payment, and the payer's purchase history.
// Like every host, it first resumes the payments that a run killed mid-payment left in the journal.
#include "browser_shop.hpp"
#include "card_payer.hpp"
#include "product_buyer.hpp"

#include <velmora/gateway/apis.hpp>
#include <velmora/gateway/network_client.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/text.hpp>
#include <velmora/platform/url_session.hpp>
#include <velmora/sandbox/gateway.hpp>
#include <velmora/sandbox/redaction.hpp>
#include <velmora/sandbox/server.hpp>
#include <velmora/sdk/payment_journal.hpp>
#include <velmora/sdk/purchase.hpp>
#include <velmora/sdk/sku_query_params.hpp>

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

using namespace velmora;
using std::chrono::seconds;

void step(const std::string& line) { std::cout << line << std::endl; }

// Drives the main loop until `done` holds; a checkout that hangs is a failure of the demo.
void await(const std::function<bool()>& done, const std::string& what) {
  if (!platform::MainLoop::main().runUntil(done, seconds(60))) throw std::runtime_error("timed out waiting for " + what);
}

class PrintingDelegate final : public PaymentDelegate {
public:
  void didReceive(std::optional<nlohmann::json> receipt, std::optional<std::string> raw) override {
    ++receipts;
    step("delegate: didReceive");
    if (receipt) std::cout << receipt->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    else step("receipt (raw): " + raw.value_or("(none)"));
  }
  void didException(const PaymentException&) override { step("delegate: didException"); }
  void didClose() override { step("delegate: didClose"); }
  void didFinish(const PaymentOutcome& outcome) override { step("delegate: didFinish: " + outcome.describe()); }
  int receipts = 0;
};

struct Demo {
  std::string gateway;  // https://HOST:PORT
  sandbox::Seed seed = sandbox::Seed::builtIn();
  std::shared_ptr<PrintingDelegate> delegate = std::make_shared<PrintingDelegate>();
  PaymentViewModel viewModel;

  std::shared_ptr<ui::Window> window = ui::Window::create(std::make_shared<ui::ViewController>());

  // The payer's phone: the sandbox's outbox of dynamic passwords, read for this payment (by its
  // authority) so that other checkouts with the same card, even at the same time, do not get in the
  // way. The card goes into the address only masked; the password itself is never printed.
  demo::PasswordSource phone() const {
    return [gateway = gateway](const std::string& pan, const std::string& authority) {
      std::optional<std::optional<std::string>> password;
      NetworkClient(HTTPMethod::get, gateway + "/sandbox/outbox?authority=" + authority + "&pan=" + sandbox::maskPan(pan))
          .execute([&password](auto body, auto, int) {
            std::optional<std::string> latest;
            if (body) {
              const auto messages = nlohmann::json::parse(*body, nullptr, false);
              if (messages.is_array()) {
                for (const auto& message : messages) {
                  if (message.value("valid", false)) latest = message.value("password", "");
                }
              }
            }
            password = latest;
          });
      await([&] { return password.has_value(); }, "the payer's phone");
      return *password;
    };
  }

  demo::CardInput card(const std::string& label) const {
    const auto& c = seed.card(label);
    return {c.pan, c.cvv2, c.expire_year, c.expire_month};
  }

  // Prints every screen the payer sees while `printScreens` is on.
  bool printScreens = true;
  demo::CardPayer payer() {
    return demo::CardPayer(window, phone(), [this](const std::string& title, const std::string& screen) {
      if (!printScreens) return;
      std::cout << "--- " << title << "\n" << screen << std::flush;
    });
  }

  void payWithCard(const std::string& authority, const std::string& cardLabel) {
    auto person = payer();
    const auto failure = person.pay(authority, delegate, card(cardLabel));
    if (!failure.empty()) throw std::runtime_error("the card payment failed: " + failure);
  }

  std::string directAuthority(std::int64_t amount, const std::string& description) {
    const auto purchase = Purchase::newBuilder()
                              .asPaymentRequest(seed.merchant.id, amount, "https://shopdemo.ir/callback",
                                                description, "09120000000", "payer@example.com")
                              .build();
    // The form that also reports failures: an unreachable gateway or a certificate it cannot
    // verify is told at once, with the reason, instead of after the wait runs out.
    std::optional<GatewayResult<std::string>> authority;
    viewModel.getAuthorityOrError(*purchase, [&](GatewayResult<std::string> a) { authority = std::move(a); });
    await([&] { return authority.has_value(); }, "the payment request");
    if (!*authority) throw std::runtime_error("the payment request failed: " + authority->error().describe());
    return **authority;
  }

  void directRequest() {
    step("== 1. direct payment request");
    const auto authority = directAuthority(120'000, "Demo: direct payment request");
    step("authority: " + authority);
    payWithCard(authority, "approved");
  }

  void existingAuthority() {
    step("== 2. existing authority");
    // The merchant's own server obtains the authority; the app only receives its text.
    const auto obtained = directAuthority(75'000, "Demo: authority from the merchant's server");
    const auto purchase = Purchase::newBuilder().asAuthority(obtained).build();
    std::optional<std::string> authority;
    viewModel.getAuthority(*purchase, [&](std::string a) { authority = std::move(a); });
    step("authority: " + authority.value_or("?"));
    std::optional<GatewayResult<AuthorityInfo::Data>> details;
    viewModel.getAuthorityInfoOrError(*authority, [&](auto info) { details = std::move(info); });
    await([&] { return details.has_value(); }, "the authority's details");
    if (!*details) throw std::runtime_error("the authority's details did not load: " + details->error().describe());
    const auto& info = **details;
    step("checkout: " + info.description + ", " + std::to_string(info.amount) + " rials, to " + info.merchant_info.name);
    payWithCard(*authority, "second");
  }

  // The host's SKU checkout: the product screen (with the coupon screen over it) hands over an
  // authority, and the host starts the card screen with it.
  void productWithCoupon() {
    step("== 3. SKU product with a coupon");
    demo::ProductBuyer buyer(window, [this](const std::string& title, const std::string& screen) {
      if (printScreens) std::cout << "--- " << title << "\n" << screen << std::flush;
    });
    buyer.timeout = seconds(60);
    buyer.open("course101", delegate);
    if (!buyer.waitForForm()) throw std::runtime_error("the product did not load: " + buyer.alertMessage().value_or("?"));
    const auto& product = *buyer.screen()->product();
    step("product: " + product.description.value_or("") + ", " + std::to_string(product.price) + " rials");
    buyer.show("product screen, loaded");
    buyer.fillForm({"Sara Ahmadi", "sara@example.com", "09121234567", "Demo: product purchase"});
    buyer.show("product screen, filled in");
    if (const auto refused = buyer.applyCoupon("OFF50"); !refused.empty()) throw std::runtime_error("coupon OFF50: " + refused);
    step("coupon OFF50 applied: " + std::to_string(buyer.screen()->product()->price) + " rials to pay");
    buyer.show("product screen, coupon applied");
    const auto authority = buyer.continueToPayment();
    if (!authority) throw std::runtime_error("no authority for the product: " + buyer.alertMessage().value_or("?"));
    step("authority: " + *authority);
    payWithCard(*authority, "approved");
  }

  // A payer who types a wrong dynamic password: the switch declines, the screen says why and clears
  // CVV2 and password; the payer gives up and cancels, so the host hears didClose and then, in
  // didFinish, that the payment was declined and with which switch code.
  void declinedPayment() {
    step("== 4. a declined payment (wrong dynamic password)");
    const auto authority = directAuthority(40'000, "Demo: a declined payment");
    step("authority: " + authority);
    auto person = payer();
    person.open(authority, delegate);
    if (!person.waitForForm()) throw std::runtime_error("the card screen did not load");
    const auto message = person.payFilledForm(card("approved"), std::string("000000"));
    step("the screen says: " + message);
    person.confirmAlert();
    person.show("card screen after the decline");
    person.window()->tap("btnCancel");
    step("the payer cancelled");
  }

  void history() {
    step("== purchase history of sara@example.com");
    std::optional<std::optional<std::vector<SkuPurchased>>> list;
    querySkuPurchased(SkuQueryParams::newBuilder(seed.merchant.id).orderByEmail("sara@example.com").build(),
                      [&](auto purchases) { list = std::move(purchases); });
    await([&] { return list.has_value(); }, "the purchase history");
    if (!*list) throw std::runtime_error("the purchase history did not load");
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : **list) out.push_back(payloads::encode(p));
    std::cout << out.dump(2) << std::endl;
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs checkouts of every kind against the sandbox gateway and prints each step."};
  std::string gateway, caFile;
  app.add_option("--gateway", gateway, "a running sandbox, https://HOST:PORT (default: one started in-process)");
  app.add_option("--ca", caFile, "the CA certificate (PEM) that --gateway's certificate chains to")->check(CLI::ExistingFile);
  bool browser = false;
  app.add_flag("--browser", browser,
               "serve the checkout to a web browser on this machine and let a person buy there, until Ctrl-C")
      ->excludes("--gateway");
  CLI11_PARSE(app, argc, argv);

  try {
    std::unique_ptr<sandbox::Server> server;
    std::unique_ptr<sandbox::Gateway> inProcess;
    std::string ca;
    if (gateway.empty()) {
      server = std::make_unique<sandbox::Server>();
      inProcess = std::make_unique<sandbox::Gateway>(*server);
      server->start();
      gateway = server->baseUrl();
      ca = server->caCertificatePem();
      step("sandbox gateway started at " + gateway);
    } else {
      if (caFile.empty()) throw std::invalid_argument("--gateway needs --ca");
      std::ifstream in(caFile);
      std::stringstream text;
      text << in.rdbuf();
      ca = text.str();
    }
    const auto url = platform::URL::parse(gateway);
    if (!url || !url->host()) throw std::invalid_argument("--gateway is not an address: " + gateway);
    const auto host = *url->host() + (url->port() ? ":" + std::to_string(*url->port()) : "");
    APIs::setHosts({host, host, host, host});
    platform::URLSession::shared().addTrustedCertificate(ca);
    platform::Bundle::main().setBundleIdentifier("ir.velmora.demo");
    const auto hostFolder = std::filesystem::temp_directory_path() / ("velmora-demo-" + std::to_string(::getpid()));
    demo::provideAppIcon(hostFolder);
    const std::unique_ptr<const std::filesystem::path, void (*)(const std::filesystem::path*)> removeHostFolder(
        &hostFolder, [](const std::filesystem::path* folder) {
          std::error_code ignored;
          std::filesystem::remove_all(*folder, ignored);
        });

    // Amounts are grouped as in the payer's locale; the demo pins one so its output is the same everywhere.
    platform::text::setCurrentLocale("en_US");
    if (browser) return demo::runShopInBrowser(*inProcess);

    Demo demo;
    demo.gateway = gateway;
    // What a host does at every start: payments that an earlier run left under way (the app was
    // killed mid-payment) are finished and told, each once.
    step("payment journal: " + paymentJournalFolder().string());
    std::optional<std::size_t> resumed;
    resumePayments(std::make_shared<PrintingDelegate>(), [&](std::size_t n) { resumed = n; });
    await([&] { return resumed.has_value(); }, "the payments left in the journal");
    step("payments resumed from the journal: " + std::to_string(*resumed));
    // Each checkout's wall time, and the TLS handshakes it cost when the sandbox runs in-process
    // (one per new connection: the session keeps connections to a host open between requests).
    std::vector<std::string> costs;
    const auto measured = [&](const std::string& name, const std::function<void()>& checkout) {
      const auto handshakesBefore = server ? server->tlsHandshakes() : 0;
      const auto started = std::chrono::steady_clock::now();
      checkout();
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      costs.push_back(name + ": " + std::to_string(elapsed.count()) + " ms" +
                      (server ? ", " + std::to_string(server->tlsHandshakes() - handshakesBefore) + " TLS handshakes" : ""));
    };
    measured("direct request", [&] { demo.directRequest(); });
    demo.printScreens = false;  // the first checkout showed the card screen; the second shows only the outcome
    measured("existing authority", [&] { demo.existingAuthority(); });
    demo.printScreens = true;
    measured("SKU product", [&] { demo.productWithCoupon(); });
    for (const auto& cost : costs) step("cost of the checkout, " + cost);
    demo.declinedPayment();
    demo.history();
    if (demo.delegate->receipts != 3) {
      step("only " + std::to_string(demo.delegate->receipts) + " of 3 checkouts ended in a receipt");
      return 1;
    }
    step("done: 3 receipts");
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "velmora-demo: " << e.what() << std::endl;
    return 1;
  }
}
