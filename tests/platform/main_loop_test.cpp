#include "support/log_capture.hpp"
#include "support/watchdog.hpp"

#include <velmora/platform/main_loop.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

class ManualLoop : public ::testing::Test {
protected:
  void SetUp() override { loop.setClock(clock); }
  MainLoop loop;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(ManualLoop, PostedWorkRunsInOrderIncludingWorkItPosts) {
  std::vector<int> seen;
  loop.post([&] {
    seen.push_back(1);
    loop.post([&] { seen.push_back(3); });
  });
  loop.post([&] { seen.push_back(2); });
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(loop.drainPending(), 3u);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(loop.drainPending(), 0u);
}

TEST_F(ManualLoop, ARepeatingTimerTicksOncePerPeriodOfTheClock) {
  int ticks = 0;
  Timer countdown = loop.scheduleRepeating(1s, [&] { ++ticks; });
  int once = 0;
  loop.postAfter(1500ms, [&] { ++once; });

  clock->advance(999ms);
  loop.drainPending();
  EXPECT_EQ(ticks, 0);
  clock->advance(1ms);
  loop.drainPending();
  EXPECT_EQ(ticks, 1);
  clock->advance(900s);  // a whole payment countdown, at once
  loop.drainPending();
  EXPECT_EQ(ticks, 901);
  EXPECT_EQ(once, 1);
  EXPECT_TRUE(countdown.isValid());

  countdown.invalidate();
  clock->advance(10s);
  loop.drainPending();
  EXPECT_EQ(ticks, 901);
  EXPECT_FALSE(countdown.isValid());
}

TEST_F(ManualLoop, ATimerMayInvalidateItselfWhileTicking) {
  int ticks = 0;
  Timer timer;
  timer = loop.scheduleRepeating(1s, [&] {
    if (++ticks == 3) timer.invalidate();
  });
  clock->advance(10s);
  loop.drainPending();
  EXPECT_EQ(ticks, 3);
}

TEST(MainLoop, WorkPostedFromOtherThreadsRunsOnTheDrivingThread) {
  MainLoop loop;
  std::vector<std::thread::id> ran;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) loop.post([&] { ran.push_back(std::this_thread::get_id()); });
    });
  }
  EXPECT_TRUE(loop.runUntil([&] { return ran.size() == 400; }, 10s));
  for (auto& t : threads) t.join();
  for (const auto& id : ran) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(MainLoop, RunUntilGivesUpAfterItsTimeoutAndRunStopsOnRequest) {
  MainLoop loop;
  EXPECT_FALSE(loop.runUntil([] { return false; }, 20ms));

  bool ticked = false;
  loop.postAfter(10ms, [&] {
    ticked = true;
    EXPECT_TRUE(loop.isCurrent());
    loop.stop();
  });
  loop.run();
  EXPECT_TRUE(ticked);
  EXPECT_FALSE(loop.isCurrent());
}

TEST(MainLoop, AStopBeforeRunIsNotLost) {
  MainLoop loop;
  loop.stop();
  testing::mustFinishWithin(std::chrono::seconds(20), "run() after stop()", [&] { loop.run(); });
  // That stop is used up: the next run goes on until its own stop.
  int ran = 0;
  loop.post([&] { ++ran; });
  loop.post([&] { loop.stop(); });
  loop.post([&] { ++ran; });
  testing::mustFinishWithin(std::chrono::seconds(20), "a second run()", [&] { loop.run(); });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(loop.drainPending(), 1u);
}

// Each way of driving the loop survives a task and a timer that throw, reports them, and runs on.
TEST_F(ManualLoop, AThrowingTaskIsReportedAndTheLoopGoesOn) {
  testing::LogCapture console;
  const std::vector<std::pair<std::string, std::function<void()>>> drivers = {
      {"drainPending", [&] { loop.drainPending(); }},
      {"runUntil", [&] { loop.runUntil([] { return false; }, 50ms); }},
      {"run", [&] {
         loop.postAfter(0s, [&] { loop.stop(); });  // due after the timers below
         loop.run();
       }},
  };
  for (const auto& [name, drive] : drivers) {
    SCOPED_TRACE(name);
    int after = 0;
    loop.post([] { throw std::runtime_error("task fault " + std::string("one")); });
    loop.post([&] { ++after; });
    loop.postAfter(1s, [] { throw 42; });
    loop.postAfter(2s, [&] { ++after; });
    clock->advance(3s);
    testing::mustFinishWithin(std::chrono::seconds(20), name, drive);
    EXPECT_EQ(after, 2);
  }
  EXPECT_TRUE(console.contains("task fault one"));
  EXPECT_TRUE(console.contains("not a std::exception"));
}

// The loop, asleep on another thread with only a future timer, must wake for a clock advance that
// makes the timer due, however closely the advance follows the timer's scheduling.
TEST_F(ManualLoop, AdvancingTheClockAlwaysWakesAWaitingLoop) {
  std::thread driver([&] { loop.run(); });
  std::atomic<int> fired{0};
  int expected = 0;
  for (int i = 0; i < 20000 && !HasFailure(); ++i) {
    loop.postAfter(1ms, [&] { fired.fetch_add(1); });
    // The timer's own wake-up sets the loop looking at the clock; the advance comes after a
    // pause that varies from round to round, so that some land while the loop is between its
    // look at the clock and its wait.
    const auto pause = std::chrono::nanoseconds(200 * (i % 128));
    for (const auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < pause;) {
    }
    clock->advance(1ms);
    ++expected;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fired.load() != expected && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(fired.load(), expected) << "the loop slept through a due timer, round " << i;
  }
  loop.stop();
  driver.join();
}

}  // namespace
}  // namespace velmora::platform
