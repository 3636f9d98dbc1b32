// A host app for the kill-and-resume test, against a sandbox that runs in the test's process.
//
//   checkout_child GATEWAY CA_FILE JOURNAL pay AUTHORITY CARD_LABEL
//       opens the card screen for the authority and pays as a payer does, then stays at whatever
//       the screen shows until it is killed
//   checkout_child GATEWAY CA_FILE JOURNAL resume
//       what a host does on its next start: resumePayments, then it exits
//
// Standard output, one line each: "ready" (the form takes input); "alert\t" and the message on
// screen once paying stopped ("success" for the success alert); for each outcome the delegate
// hears, "outcome\t<authority>\t<kind>\t<ref_id or ->\t<describe>"; "resumed\t<n>". No card data
// is printed.
#include "card_payer.hpp"

#include <velmora/gateway/apis.hpp>
#include <velmora/gateway/network_client.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/url.hpp>
#include <velmora/platform/url_session.hpp>
#include <velmora/sandbox/redaction.hpp>
#include <velmora/sandbox/seed.hpp>
#include <velmora/sdk/payment_journal.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

using namespace velmora;

void say(const std::string& line) { std::cout << line << std::endl; }

class PrintingDelegate final : public PaymentDelegate {
public:
  void didReceive(std::optional<nlohmann::json>, std::optional<std::string>) override {}
  void didException(const PaymentException&) override {}
  void didClose() override {}
  void didFinish(const PaymentOutcome& outcome) override {
    const auto* paid = outcome.completed();
    const auto ref = paid && paid->receipt.ref_id ? std::to_string(*paid->receipt.ref_id) : std::string("-");
    say("outcome\t" + outcome.authority() + "\t" + toString(outcome.kind()) + "\t" + ref + "\t" + outcome.describe());
  }
};

bool await(const std::function<bool()>& done, std::chrono::seconds limit) {
  return platform::MainLoop::main().runUntil(done, limit);
}

// The payer's phone: the sandbox's outbox, read for this payment; the card goes there masked.
demo::PasswordSource phone(const std::string& gateway) {
  return [gateway](const std::string& pan, const std::string& authority) -> std::optional<std::string> {
    std::optional<std::optional<std::string>> password;
    NetworkClient(HTTPMethod::get, gateway + "/sandbox/outbox?authority=" + authority + "&pan=" + sandbox::maskPan(pan))
        .execute([&password](auto body, auto, int) {
          std::optional<std::string> latest;
          const auto messages = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
          if (messages.is_array()) {
            for (const auto& message : messages) {
              if (message.value("valid", false)) latest = message.value("password", "");
            }
          }
          password = latest;
        });
    await([&] { return password.has_value(); }, std::chrono::seconds(60));
    return password.value_or(std::nullopt);
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: checkout_child GATEWAY CA_FILE JOURNAL pay AUTHORITY CARD_LABEL | resume\n";
    return 2;
  }
  const std::string gateway = argv[1];
  const std::string mode = argv[4];
  std::ifstream caFile(argv[2]);
  std::stringstream ca;
  ca << caFile.rdbuf();
  const auto url = platform::URL::parse(gateway);
  if (!url || !url->host() || !url->port()) {
    std::cerr << "checkout_child: not a gateway address: " << gateway << "\n";
    return 2;
  }
  const auto host = *url->host() + ":" + std::to_string(*url->port());
  APIs::setHosts({host, host, host, host});
  platform::URLSession::shared().addTrustedCertificate(ca.str());
  setPaymentJournalFolder(argv[3]);
  auto delegate = std::make_shared<PrintingDelegate>();

  if (mode == "resume") {
    std::optional<std::size_t> reported;
    resumePayments(delegate, [&](std::size_t n) { reported = n; });
    if (!await([&] { return reported.has_value(); }, std::chrono::seconds(120))) return 1;
    say("resumed\t" + std::to_string(*reported));
    return 0;
  }
  if (mode != "pay" || argc < 7) return 2;

  const auto seed = sandbox::Seed::builtIn();
  const auto& card = seed.card(argv[6]);
  demo::CardPayer payer(ui::Window::create(nullptr), phone(gateway));
  payer.timeout = std::chrono::seconds(600);
  payer.open(argv[5], delegate);
  if (!payer.waitForForm()) return 1;
  say("ready");
  const auto stopped = payer.payFilledForm({card.pan, card.cvv2, card.expire_year, card.expire_month});
  say("alert\t" + (stopped.empty() ? std::string("success") : stopped));
  // The payer looks at the screen and does nothing more, until the process is killed.
  for (;;) platform::MainLoop::main().runUntil([] { return false; }, std::chrono::seconds(60));
}
