#include <velmora/platform/main_loop.hpp>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora::platform
