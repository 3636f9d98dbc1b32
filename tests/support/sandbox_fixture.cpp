#include "sandbox_fixture.hpp"

#include <velmora/gateway/apis.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/url_session.hpp>
#include <velmora/sdk/payment_journal.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <strings.h>

namespace velmora::testing {

namespace {

struct World {
  // The wire tests decrypt what the library sent, so the record keeps card data as it came.
  sandbox::Server server{sandbox::Server::Options{.keepCardData = true}};
  sandbox::Gateway gateway{server};
};

World* made_world = nullptr;

// Checkouts of this process journal their payments under here, never in the user's state folder.
const std::filesystem::path& journalRoot() {
  static const auto root = std::filesystem::temp_directory_path() / ("velmora-test-journal-" + std::to_string(::getpid()));
  return root;
}

World& world() {
  static std::unique_ptr<World> w = [] {
    auto made = std::make_unique<World>();
    made_world = made.get();
    auto* s = &made->server;
    s->start();
    const auto host = "127.0.0.1:" + std::to_string(s->port());
    APIs::setHosts({host, host, host, host});
    platform::URLSession::shared().addTrustedCertificate(s->caCertificatePem());
    return made;
  }();
  return *w;
}

// The shared sandbox stops, and its connection threads end, while the program is still whole. Left
// to static destruction, a thread still answering the last test's request could read the HTTP
// library's own statics after they were destroyed.
class StopSandboxAtEnd final : public ::testing::Environment {
 public:
  void TearDown() override {
    if (made_world != nullptr) made_world->server.stop();
    std::error_code ignored;
    std::filesystem::remove_all(journalRoot(), ignored);
  }
};

[[maybe_unused]] const auto* const stop_sandbox_at_end = ::testing::AddGlobalTestEnvironment(new StopSandboxAtEnd);

}  // namespace

sandbox::Server& sandbox() { return world().server; }

sandbox::Gateway& gateway() { return world().gateway; }

std::string sandboxHost() { return "127.0.0.1:" + std::to_string(sandbox().port()); }

std::filesystem::path freshJournalFolder() {
  static std::atomic<int> made{0};
  auto folder = journalRoot() / std::to_string(++made);
  setPaymentJournalFolder(folder);
  return folder;
}

void SandboxTest::SetUp() {
  freshJournalFolder();
  sandbox().reset();
  sandbox().clearScripts();
  sandbox().clearFaults();
  gateway().reset();
}

void SandboxTest::TearDown() {
  // Completions still in flight belong to this test, not to the next one.
  platform::MainLoop::main().drainPending();
}

std::optional<std::string> header(const sandbox::Exchange& exchange, const std::string& name) {
  std::optional<std::string> found;
  for (const auto& [n, v] : exchange.headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) {
      EXPECT_FALSE(found) << "header sent twice: " << name;
      found = v;
    }
  }
  return found;
}

bool runMainLoopUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  return platform::MainLoop::main().runUntil(predicate, timeout);
}

}  // namespace velmora::testing
