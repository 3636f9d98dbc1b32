// Requests started from several threads at once while the gateway hosts, the trusted CAs and the
// console sink change under them: every request completes exactly once, on the main loop. Meant
// for the ThreadSanitizer build (./run tsan), where any unsynchronised access fails the run.
#include "support/sandbox_fixture.hpp"

#include <velmora/gateway/apis.hpp>
#include <velmora/gateway/network_client.hpp>
#include <velmora/payloads/json_extension.hpp>
#include <velmora/payloads/meta.hpp>
#include <velmora/platform/log.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/url_session.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using testing::sandbox;

class ConcurrencyStress : public testing::SandboxTest {};

TEST_F(ConcurrencyStress, RequestsFromManyThreadsWhileSettingsChange) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  testing::LogCapture console;  // the sink the churn below swaps out and back
  sandbox().script("POST", "/t/stress", {.status = 200, .body = R"({"code":100})"});
  const std::string url = sandbox().baseUrl() + "/t/stress";
  const std::string ca = sandbox().caCertificatePem();
  auto& loop = platform::MainLoop::main();
  const auto mainThread = std::this_thread::get_id();

  std::mutex seenMutex;
  std::map<int, int> completions;  // request number -> times completed
  std::vector<std::string> errors;
  std::atomic<int> wrongThread{0}, failed{0};

  std::vector<std::thread> senders;
  for (int s = 0; s < kThreads; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerThread; ++i) {
        const int number = s * kPerThread + i;
        NetworkClient client(HTTPMethod::post, url, {{"pan", "6037991234567890"}, {"n", number}});
        // One request in flight per thread: the sandbox serves a handful of connections at once.
        auto done = std::make_shared<std::promise<void>>();
        client.execute([&, number, done](std::optional<std::string> body, std::optional<std::string> error, int code) {
          if (std::this_thread::get_id() != mainThread) ++wrongThread;
          {
            std::lock_guard lock(seenMutex);
            if (code != 200 || !toModel<Meta>(body)) errors.push_back(std::to_string(code) + " " + error.value_or(""));
            ++completions[number];
          }
          done->set_value();
        });
        // Console lines from these threads too, while the sink is being replaced.
        platform::log("stress: request " + std::to_string(number) + " started");
        (void)toModel<Meta>(std::optional<std::string>("not json"));
        if (done->get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) return;
      }
    });
  }

  const APIs::Hosts hosts = APIs::hosts();  // in use from here on: a change must be refused
  std::atomic<bool> churning{true};
  std::vector<std::thread> churn;
  churn.emplace_back([&] {
    while (churning) {
      try {
        APIs::setHosts(hosts);
        ++failed;
      } catch (const std::logic_error&) {
      }
      if (APIs::payByCard().find(testing::sandboxHost()) == std::string::npos) ++failed;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  churn.emplace_back([&] {
    for (int i = 0; churning && i < 200; ++i) {
      platform::URLSession::shared().addTrustedCertificate(ca);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  churn.emplace_back([&] {
    std::atomic<int> lines{0};
    while (churning) {
      auto previous = platform::setLogSink([&lines](std::string_view) { ++lines; });
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      platform::setLogSink(std::move(previous));
    }
  });

  const bool allDone = loop.runUntil(
      [&] {
        std::lock_guard lock(seenMutex);
        return completions.size() == kThreads * kPerThread;
      },
      std::chrono::seconds(120));
  for (auto& t : senders) t.join();
  churning = false;
  for (auto& t : churn) t.join();
  // Anything that would arrive twice arrives now.
  loop.runUntil([] { return false; }, std::chrono::milliseconds(200));

  EXPECT_TRUE(allDone);
  EXPECT_EQ(wrongThread.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  std::lock_guard lock(seenMutex);
  EXPECT_EQ(completions.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& [number, times] : completions) EXPECT_EQ(times, 1) << "request " << number;
  EXPECT_TRUE(errors.empty()) << errors.size() << " requests failed, the first: " << errors.front();
}

}  // namespace
}  // namespace velmora
