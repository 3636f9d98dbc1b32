/*
 * Keeps, per thread, a pool of large byte vectors together with a running total of their capacity.
 * Giving adds a buffer, evicting the oldest to stay within the budget, and taking hands back the
 * tightest fit.
 */
#include <velmora/platform/lane_buffers.hpp>

#include <velmora/platform/serial_queue.hpp>

#include <utility>

namespace velmora::platform {
namespace {

struct Kept {
  std::vector<std::vector<std::uint8_t>> buffers;
  std::size_t bytes = 0;
};

thread_local Kept kept;

}  // namespace

std::vector<std::uint8_t> takeLaneBuffer(std::size_t capacity) {
  if (capacity >= kLeastLaneBuffer) {
    auto& buffers = kept.buffers;
    auto best = buffers.end();
    for (auto it = buffers.begin(); it != buffers.end(); ++it) {
      // A request for 80 KiB accepts capacities from 80 to 90 KiB (80/8 = 10) and takes the
      // smallest among them.
      if (it->capacity() >= capacity && it->capacity() - capacity <= capacity / 8 &&
          (best == buffers.end() || it->capacity() < best->capacity())) {
        best = it;
      }
    }
    if (best != buffers.end()) {
      std::vector<std::uint8_t> buffer = std::move(*best);
      *best = std::move(buffers.back());
      buffers.pop_back();
      kept.bytes -= buffer.capacity();
      return buffer;
    }
  }
  std::vector<std::uint8_t> buffer;
  buffer.reserve(capacity);
  return buffer;
}

void giveLaneBuffer(std::vector<std::uint8_t>&& buffer) {
  std::vector<std::uint8_t> given = std::move(buffer);
  const std::size_t capacity = given.capacity();
  // Returning here destroys `given`, which frees the buffer.
  if (!onIoLane() || capacity < kLeastLaneBuffer || capacity > kLaneBufferBytes) return;
  // The oldest go first, so that what is kept follows the sizes of the traffic now.
  auto& buffers = kept.buffers;
  std::size_t oldest = 0;
  while (kept.bytes + capacity > kLaneBufferBytes) kept.bytes -= buffers[oldest++].capacity();
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(oldest));
  kept.bytes += capacity;
  kept.buffers.push_back(std::move(given));
}

std::size_t laneBufferBytesKept() { return kept.bytes; }

void dropLaneBuffers() {
  kept.buffers.clear();
  kept.bytes = 0;
}

}  // namespace velmora::platform
