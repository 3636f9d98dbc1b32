// One whole checkout (direct request, then the card screen used as a person would: pay-by-card,
// details, dynamic password, payment, verification, success alert) against the in-process sandbox.
#include "card_payer.hpp"

#include <velmora/gateway/apis.hpp>
#include <velmora/gateway/purchase.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/url_session.hpp>
#include <velmora/sandbox/gateway.hpp>
#include <velmora/sandbox/server.hpp>
#include <velmora/sdk/payment_journal.hpp>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

namespace {

using namespace velmora;

class CountingDelegate final : public PaymentDelegate {
public:
  void didReceive(std::optional<nlohmann::json>, std::optional<std::string>) override { ++receipts; }
  void didException(const PaymentException&) override {}
  void didClose() override {}
  int receipts = 0;
};

// The gateway's hosts are fixed once per process, so one sandbox serves every run.
struct World {
  World() {
    server.start();
    const auto host = "127.0.0.1:" + std::to_string(server.port());
    APIs::setHosts({host, host, host, host});
    platform::URLSession::shared().addTrustedCertificate(server.caCertificatePem());
    platform::Bundle::main().setBundleIdentifier("ir.velmora.bench");
    // Every checkout journals its payment, as in a host; in a folder of the benchmark's own.
    setPaymentJournalFolder(std::filesystem::temp_directory_path() / ("velmora-bench-journal-" + std::to_string(::getpid())));
  }
  sandbox::Server server;
  sandbox::Gateway gateway{server};
};

void BM_CardScreenCheckout(benchmark::State& state) {
  static World world;
  auto& server = world.server;
  auto& gateway = world.gateway;
  auto& loop = platform::MainLoop::main();
  const auto& card = gateway.seed().card("approved");
  const auto purchase =
      Purchase::newBuilder().asPaymentRequest(gateway.seed().merchant.id, 10'000, "https://shop.ir/cb", "bench").build();
  demo::PasswordSource phone = [&gateway](const std::string& pan, const std::string& authority) -> std::optional<std::string> {
    auto password = gateway.latestPasswordForAuthority(authority, pan);
    if (password.empty()) return std::nullopt;
    return password;
  };
  auto window = ui::Window::create(nullptr);
  auto delegate = std::make_shared<CountingDelegate>();
  PaymentViewModel model;

  server.reset();
  const auto handshakesBefore = server.tlsHandshakes();
  std::int64_t checkouts = 0;
  for (auto _ : state) {
    std::optional<std::string> authority;
    model.getAuthority(*purchase, [&](std::string a) { authority = a; });
    loop.runUntil([&] { return authority.has_value(); }, std::chrono::seconds(30));
    demo::CardPayer payer(window, phone);
    const auto failure =
        payer.pay(authority.value_or(""), delegate, {card.pan, card.cvv2, card.expire_year, card.expire_month});
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    ++checkouts;
  }
  // The record keeps the newest exchanges only; the dropped ones were requests too.
  const auto requests = server.requests().size() + server.droppedExchanges();
  state.counters["checkouts_per_second"] = benchmark::Counter(static_cast<double>(checkouts), benchmark::Counter::kIsRate);
  state.counters["requests_per_checkout"] = static_cast<double>(requests) / static_cast<double>(std::max<std::int64_t>(checkouts, 1));
  state.counters["receipts"] = delegate->receipts;
  state.counters["tls_handshakes"] = static_cast<double>(server.tlsHandshakes() - handshakesBefore);
}
BENCHMARK(BM_CardScreenCheckout)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
