#pragma once

#include "support/sandbox_fixture.hpp"

#include <velmora/platform/main_loop.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velmora::testing {

// Records what a completion receives and how often it ran.
template <class T>
struct Received {
  std::optional<T> value;
  int calls = 0;

  auto callback() {
    return [this](T v) {
      value = std::move(v);
      ++calls;
    };
  }
};

// Waits until the completion ran; then lets anything else that might follow arrive.
template <class T>
void waitFor(Received<T>& received) {
  ASSERT_TRUE(runMainLoopUntil([&] { return received.calls > 0; })) << "the completion was never called";
  platform::MainLoop::main().drainPending();
  EXPECT_EQ(received.calls, 1);
}

// Waits until the sandbox has answered `count` requests and the answers had every chance to arrive,
// for completions that must not run.
inline void settle(std::size_t count) {
  ASSERT_TRUE(runMainLoopUntil([&] { return sandbox().requests().size() >= count; }));
  runMainLoopUntil([] { return false; }, std::chrono::milliseconds(300));
}

inline nlohmann::json body(const sandbox::Exchange& e) { return nlohmann::json::parse(e.body); }

inline sandbox::Exchange onlyRequest() {
  const auto requests = sandbox().requests();
  EXPECT_EQ(requests.size(), 1u);
  return requests.empty() ? sandbox::Exchange{} : requests.back();
}

}  // namespace velmora::testing
