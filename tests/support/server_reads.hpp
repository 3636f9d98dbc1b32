#pragma once

#include <velmora/websocket/ws_framer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace velmora::testing {

// Hands `stream` to the framer as the server reads a socket: on the framer's queue, each read
// straight into a long frame's room when the framer offers some (and `direct` allows it), else
// through the framer's buffer. `readSize()` gives the size of each read. Returns how many reads
// went straight into a frame.
template <typename ReadSize>
std::size_t readAsTheServer(WSFramer& framer, std::span<const std::uint8_t> stream, bool direct, ReadSize readSize) {
  std::size_t directReads = 0;
  framer.queue().sync([&] {
    for (std::size_t pos = 0; pos < stream.size();) {
      const std::size_t n = std::min<std::size_t>(stream.size() - pos, readSize());
      const auto room = direct ? framer.directReadSpace(64 * 1024) : std::span<std::uint8_t>();
      if (room.empty()) {
        framer.addNow(stream.subspan(pos, n));
        pos += n;
        continue;
      }
      const std::size_t got = std::min(n, room.size());
      std::memcpy(room.data(), stream.data() + pos, got);
      framer.addDirect(got);
      pos += got;
      ++directReads;
    }
  });
  return directReads;
}

}  // namespace velmora::testing
