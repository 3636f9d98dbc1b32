#include "support/log_capture.hpp"
#include "support/watchdog.hpp"

#include <velmora/platform/background_queue.hpp>
#include <velmora/platform/log.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/serial_queue.hpp>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, ThrowingWorkIsReportedAndTheQueueAndPoolGoOn) {
  testing::LogCapture console;
  SerialQueue queue("velmora.test.throwing");
  queue.async([] { throw std::runtime_error("queue fault"); });
  // Straight on the pool, as the WebSocket sockets' handlers run: more than one on every lane.
  const std::size_t lanes = ioLaneCount();
  for (std::size_t i = 0; i < 4 * lanes; ++i) {
    boost::asio::post(ioLane(i % lanes), [] { throw std::runtime_error("pool fault"); });
  }
  int ran = 0;
  testing::mustFinishWithin(20s, "the queue after a throwing task", [&] { queue.sync([&] { ++ran; }); });
  for (std::size_t i = 0; i < lanes; ++i) {
    std::promise<bool> laneRuns;
    boost::asio::post(ioLane(i), [&] { laneRuns.set_value(onIoLane()); });
    testing::mustFinishWithin(20s, "every lane after throwing handlers", [&] { EXPECT_TRUE(laneRuns.get_future().get()); });
  }
  EXPECT_FALSE(onIoLane());
  EXPECT_EQ(ran, 1);
  // A sync caller still receives its own work's exception.
  EXPECT_THROW(queue.sync([] { throw std::logic_error("to the caller"); }), std::logic_error);
  EXPECT_TRUE(console.contains("velmora.test.throwing: a task threw an exception: queue fault"));
  const auto lines = console.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.find("pool fault") != std::string::npos; }),
            static_cast<std::ptrdiff_t>(4 * lanes));
}

// Many queues whose work waits on other queues: with a blocking wait, every thread of the small
// pool ends up waiting for work queued behind it and nothing moves again.
TEST(SerialQueue, SyncFromQueueWorkCannotUseUpThePool) {
  constexpr int kQueues = 64;
  std::vector<std::unique_ptr<SerialQueue>> callers, callees;
  for (int i = 0; i < kQueues; ++i) {
    callers.push_back(std::make_unique<SerialQueue>("velmora.test.caller"));
    callees.push_back(std::make_unique<SerialQueue>("velmora.test.callee"));
  }
  std::atomic<int> finished{0};
  std::promise<void> all;
  for (int i = 0; i < kQueues; ++i) {
    callers[i]->async([&, i] {
      int inner = 0;
      callees[i]->sync([&] {
        EXPECT_TRUE(callees[i]->isCurrent());
        std::this_thread::sleep_for(1ms);
        inner = 1;
      });
      EXPECT_EQ(inner, 1);
      EXPECT_TRUE(callers[i]->isCurrent());
      if (finished.fetch_add(1) + 1 == kQueues) all.set_value();
    });
  }
  testing::mustFinishWithin(60s, "serial queues waiting on serial queues", [&] { all.get_future().get(); });
  EXPECT_EQ(finished.load(), kQueues);
}

// Queues of one connection hand each other work all the time: on one lane that work runs at once
// on the thread that hands it over, in order, instead of waiting for another thread.
TEST(SerialQueue, ACompanionQueueRunsDispatchedWorkOnTheSameThread) {
  SerialQueue first("velmora.test.first");
  SerialQueue second("velmora.test.second", &first);
  std::vector<int> order;
  std::thread::id firstThread, secondThread;
  first.sync([&] {
    firstThread = std::this_thread::get_id();
    second.dispatch([&] {
      EXPECT_TRUE(second.isCurrent());
      secondThread = std::this_thread::get_id();
      order.push_back(1);
    });
    order.push_back(2);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(firstThread, secondThread);
}

// A lane's polling window over a run of quiet spells: it opens only when polling would have
// caught the next work, never beyond the limit, and closes again while the lane waits longer.
TEST(IoPollWindow, OpensForWorkThatComesBackSoonAndClosesForLongWaits) {
  struct Step {
    std::chrono::nanoseconds quiet;
    std::chrono::microseconds limit;
    std::chrono::microseconds window;  // after the step
  };
  const Step steps[] = {
      {5us, 100us, 10us},    // short: polling would have paid; opens at the start size
      {30us, 100us, 20us},   // beyond the window, within the limit: doubles
      {15us, 100us, 20us},   // caught by the window: unchanged
      {90us, 100us, 40us},   {90us, 100us, 80us},
      {90us, 100us, 100us},  // never beyond the limit
      {100us, 100us, 100us}, // caught
      {1ms, 100us, 50us},    // a long wait: polling was wasted, halves
      {1ms, 100us, 25us},    {1ms, 100us, 12us},
      {1ms, 100us, 0us},     // below the start size: no polling at all
      {1ms, 100us, 0us},     // and a lane with sparse work stays so
      {2us, 100us, 10us},    {2us, 100us, 10us},
      {90us, 100us, 20us},   {90us, 100us, 40us},
      {20us, 30us, 30us},    // a lowered limit holds the window at once
      {80us, 30us, 15us},    // and a spell beyond it counts as a long wait
      {80us, 30us, 0us},
      {20us, 30us, 10us},    {25us, 30us, 20us}, {25us, 30us, 30us}, {25us, 30us, 30us},
      {1us, 0us, 0us},       // limit zero: polling is off whatever the spells
      {1us, 0us, 0us},
  };
  IoPollWindow window;
  EXPECT_EQ(window.current(), 0us);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    window.observe(steps[i].quiet, steps[i].limit);
    EXPECT_EQ(window.current(), steps[i].window) << "step " << i;
  }
}

// Work posted to the lanes still runs, in order and promptly, whether they poll or not.
TEST(IoPollWindow, LanesRunWorkWithPollingOffAndOn) {
  for (const std::chrono::microseconds limit : {0us, kDefaultIoPollLimit, 5000us}) {
    setIoPollLimit(limit);
    EXPECT_EQ(ioPollLimit(), limit);
    SerialQueue queue("velmora.test.polling");
    std::vector<int> order;
    for (int round = 0; round < 200; ++round) {
      queue.async([&order, round] { order.push_back(round); });
      if (round % 50 == 0) std::this_thread::sleep_for(1ms);  // quiet spells longer than a short limit
    }
    testing::mustFinishWithin(20s, "work on polling lanes", [&] { queue.sync([] {}); });
    ASSERT_EQ(order.size(), 200u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
  setIoPollLimit(kDefaultIoPollLimit);
}

TEST(BackgroundQueue, AThrowingTaskIsReportedAndThePoolGoesOn) {
  testing::LogCapture console;
  auto& queue = BackgroundQueue::global();
  for (int i = 0; i < 4; ++i) queue.async([] { throw std::runtime_error("background fault"); });
  std::promise<void> ran;
  queue.async([&] { ran.set_value(); });
  testing::mustFinishWithin(20s, "the background pool after throwing tasks", [&] { ran.get_future().get(); });
  EXPECT_TRUE(console.contains("BackgroundQueue: a task threw an exception: background fault"));
}

// At exit, work still running on the background pool hands its result to the main loop; the loop
// must still exist then, even when the queue was used before anything touched the loop. Runs in a
// fresh process, where neither exists yet.
TEST(BackgroundQueueDeathTest, TheMainLoopOutlivesTheQueueAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> started;
        BackgroundQueue::global().async([&started] {
          auto& loop = MainLoop::main();
          started.set_value();
          std::this_thread::sleep_for(300ms);
          for (int i = 0; i < 10000; ++i) loop.post([] {});
        });
        started.get_future().get();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Log, ASinkThatLogsDoesNotDeadlockAndItsOwnLinesGoToStandardError) {
  std::vector<std::string> seen;
  auto previous = setLogSink([&](std::string_view line) {
    seen.emplace_back(line);
    log("inner line from the sink");
  });
  ::testing::internal::CaptureStderr();
  testing::mustFinishWithin(20s, "log() from inside the sink", [] { log("outer line"); });
  const auto err = ::testing::internal::GetCapturedStderr();
  setLogSink(std::move(previous));
  EXPECT_EQ(seen, std::vector<std::string>{"outer line"});
  EXPECT_NE(err.find("inner line from the sink"), std::string::npos);
}

// A sink may wait for another thread that logs; replacing a sink waits until calls to it that are
// under way have returned, so that the replaced sink's captures may go right after.
TEST(Log, SinksRunWithoutALockAndAreReleasedOnlyWhenIdle) {
  std::promise<void> inSink, release;
  auto released = release.get_future().share();
  std::atomic<bool> sinkAlive{true};
  std::vector<std::string> lines;
  std::mutex linesMutex;
  auto previous = setLogSink([&, released](std::string_view line) {
    {
      std::lock_guard lock(linesMutex);
      lines.emplace_back(line);
    }
    if (line == "first") {
      // Another thread logs while this call is under way.
      std::thread([] { log("second"); }).join();
      inSink.set_value();
      released.wait();
      EXPECT_TRUE(sinkAlive.load());
    }
  });
  std::thread first([] { log("first"); });
  testing::mustFinishWithin(20s, "a sink that waits for another thread's line", [&] { inSink.get_future().get(); });

  auto replacing = std::async(std::launch::async, [&] {
    auto sink = setLogSink(std::move(previous));
    sinkAlive = false;
    return sink;
  });
  EXPECT_EQ(replacing.wait_for(100ms), std::future_status::timeout) << "the sink was handed back while still running";
  release.set_value();
  testing::mustFinishWithin(20s, "replacing a busy sink", [&] { replacing.get(); });
  first.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace velmora::platform
