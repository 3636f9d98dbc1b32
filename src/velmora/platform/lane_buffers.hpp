#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::platform {

// Large byte buffers an I/O lane keeps between the messages of a busy spell. A buffer that a
// connection is done with (a message written out) is given back here and taken up by the next
// message of about its size on the same lane, which then neither maps fresh pages nor faults them
// in. Each lane keeps at most kLaneBufferBytes, only buffers of kLeastLaneBuffer bytes or more
// (the oldest go first to make room), and drops them all whenever its thread goes to sleep, so
// that the memory is held only while traffic flows. Off the lanes, giving frees the buffer and taking allocates.
inline constexpr std::size_t kLaneBufferBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kLeastLaneBuffer = 64 * 1024;

// A buffer with room for at least `capacity` bytes. A fresh one is empty. A kept one has at most
// an eighth more room and comes back with the size it was given back with, holding the bytes of
// its last use: growing into that size then zeroes nothing. The taker must overwrite or trim
// every byte it goes on to use.
std::vector<std::uint8_t> takeLaneBuffer(std::size_t capacity);
void giveLaneBuffer(std::vector<std::uint8_t>&& buffer);
// What this thread keeps now, in bytes of capacity.
std::size_t laneBufferBytesKept();
// Frees what this thread keeps; a lane calls it before it sleeps.
void dropLaneBuffers();

}  // namespace velmora::platform
