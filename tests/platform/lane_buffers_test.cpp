#include "support/watchdog.hpp"

#include <velmora/platform/lane_buffers.hpp>
#include <velmora/platform/serial_queue.hpp>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using Buffer = std::vector<std::uint8_t>;

// Runs `work` on a lane's thread and waits for it.
template <typename Work>
void onLane(Work work) {
  std::promise<void> done;
  boost::asio::post(ioLane(0), [&] {
    work();
    done.set_value();
  });
  testing::mustFinishWithin(20s, "work on a lane", [&] { done.get_future().get(); });
}

Buffer filled(std::size_t size) { return Buffer(size, 0xAB); }

TEST(LaneBuffers, ALaneLendsAWrittenBufferToTheNextMessageOfItsSize) {
  onLane([] {
    dropLaneBuffers();
    Buffer first = filled(1 << 20);
    const std::uint8_t* memory = first.data();
    giveLaneBuffer(std::move(first));
    EXPECT_EQ(laneBufferBytesKept(), std::size_t{1} << 20);

    // Too small a message, or one that needs more room, gets a buffer of its own.
    for (const std::size_t wanted : {std::size_t{256} << 10, (std::size_t{1} << 20) + 1}) {
      const Buffer other = takeLaneBuffer(wanted);
      EXPECT_NE(other.data(), memory) << wanted;
      EXPECT_GE(other.capacity(), wanted);
    }
    // One of about its size gets it back, at the size it had, so that growing into it zeroes
    // nothing (the taker overwrites what it uses).
    const Buffer again = takeLaneBuffer((1 << 20) - 1000);
    EXPECT_EQ(again.data(), memory);
    EXPECT_EQ(again.size(), std::size_t{1} << 20);
    EXPECT_EQ(laneBufferBytesKept(), 0u);
  });
}

TEST(LaneBuffers, ALaneKeepsAtMostItsShareAndNothingOnceItSleeps) {
  onLane([] {
    dropLaneBuffers();
    for (int i = 0; i < 10; ++i) giveLaneBuffer(filled(1 << 20));
    EXPECT_EQ(laneBufferBytesKept(), kLaneBufferBytes);
    giveLaneBuffer(filled(kLaneBufferBytes + 1));  // larger than a lane keeps at all
    giveLaneBuffer(filled(kLeastLaneBuffer - 1));  // small ones are the allocator's business
    EXPECT_EQ(laneBufferBytesKept(), kLaneBufferBytes);
    // Traffic of another size takes over: the oldest buffers make room for the newest.
    Buffer larger = filled(2 << 20);
    const std::uint8_t* memory = larger.data();
    giveLaneBuffer(std::move(larger));
    EXPECT_EQ(laneBufferBytesKept(), kLaneBufferBytes);
    EXPECT_EQ(takeLaneBuffer(2 << 20).data(), memory);
    EXPECT_EQ(laneBufferBytesKept(), std::size_t{2} << 20);
  });
  // The lane sleeps once it has nothing to do, and lets go of what it kept.
  std::this_thread::sleep_for(50ms);
  std::size_t kept = 1;
  onLane([&] { kept = laneBufferBytesKept(); });
  EXPECT_EQ(kept, 0u);
}

TEST(LaneBuffers, OffTheLanesNothingIsKept) {
  giveLaneBuffer(filled(1 << 20));
  EXPECT_EQ(laneBufferBytesKept(), 0u);
  const Buffer fresh = takeLaneBuffer(1 << 20);
  EXPECT_TRUE(fresh.empty());
  EXPECT_GE(fresh.capacity(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace velmora::platform
