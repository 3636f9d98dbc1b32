// A host that runs its own event loop drives the main loop through the wake-up descriptor, the
// wake-up handler, timeUntilDue() and drainPending(), never through run().
#include <velmora/platform/main_loop.hpp>

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(HostLoop, APollingHostRunsWorkPostedFromAnotherThreadInOrderOnItsOwnThread) {
  MainLoop loop;
  const int fd = loop.wakeFileDescriptor();
  EXPECT_EQ(loop.wakeFileDescriptor(), fd);  // one descriptor for the loop's life

  constexpr int count = 200;
  std::vector<int> ran;
  std::atomic<bool> offThread{false};
  const auto host = std::this_thread::get_id();
  std::thread poster([&] {
    for (int i = 0; i < count; ++i) {
      loop.post([&, i] {
        if (std::this_thread::get_id() != host) offThread = true;
        ran.push_back(i);
      });
    }
  });
  // The host's loop: sleep in poll() until the descriptor or a timer says there is work. The
  // deadline only keeps a broken wake-up from hanging the suite.
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (static_cast<int>(ran.size()) < count && std::chrono::steady_clock::now() < giveUp) {
    pollfd p{fd, POLLIN, 0};
    const auto due = loop.timeUntilDue();
    ::poll(&p, 1, due ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*due).count()) : 1000);
    loop.drainPending();
  }
  poster.join();
  ASSERT_EQ(static_cast<int>(ran.size()), count);
  for (int i = 0; i < count; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_FALSE(offThread);
}

TEST(HostLoop, TheDescriptorIsReadableExactlyWhileWorkMayBeDue) {
  MainLoop loop;
  auto clock = std::make_shared<ManualClock>();
  loop.setClock(clock);
  loop.post([] {});  // before the host asked for the descriptor
  const int fd = loop.wakeFileDescriptor();
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(loop.drainPending(), 1u);
  EXPECT_FALSE(readable(fd));

  int fired = 0;
  loop.postAfter(5s, [&] { ++fired; });
  EXPECT_TRUE(readable(fd));  // the host must learn its new sleep budget
  loop.drainPending();
  EXPECT_FALSE(readable(fd));
  EXPECT_EQ(fired, 0);

  clock->advance(5s);
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(loop.drainPending(), 1u);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(readable(fd));
}

TEST(HostLoop, TimeUntilDueTellsTheHostHowLongItMaySleep) {
  MainLoop loop;
  auto clock = std::make_shared<ManualClock>();
  loop.setClock(clock);
  EXPECT_EQ(loop.timeUntilDue(), std::nullopt);

  auto later = loop.postAfter(10s, [] {});
  loop.postAfter(30s, [] {});
  EXPECT_EQ(loop.timeUntilDue(), Clock::duration(10s));
  clock->advance(4s);
  EXPECT_EQ(loop.timeUntilDue(), Clock::duration(6s));
  later.invalidate();  // a cancelled timer does not wake anyone
  EXPECT_EQ(loop.timeUntilDue(), Clock::duration(26s));
  loop.post([] {});
  EXPECT_EQ(loop.timeUntilDue(), Clock::duration::zero());
  loop.drainPending();
  clock->advance(30s);
  EXPECT_EQ(loop.timeUntilDue(), Clock::duration::zero());  // overdue
  loop.drainPending();
  EXPECT_EQ(loop.timeUntilDue(), std::nullopt);
}

TEST(HostLoop, TheWakeHandlerHearsOfEveryNewItemAndMayAskForTheSleepBudget) {
  MainLoop loop;
  auto clock = std::make_shared<ManualClock>();
  loop.setClock(clock);
  std::vector<std::optional<Clock::duration>> heard;
  loop.setWakeHandler([&] { heard.push_back(loop.timeUntilDue()); });

  loop.postAfter(3s, [] {});
  loop.post([] {});
  loop.drainPending();
  clock->advance(3s);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0], Clock::duration(3s));
  EXPECT_EQ(heard[1], Clock::duration::zero());
  EXPECT_EQ(heard[2], Clock::duration::zero());

  loop.setWakeHandler({});
  loop.post([] {});
  EXPECT_EQ(heard.size(), 3u);
  loop.drainPending();
}

}  // namespace
}  // namespace velmora::platform
