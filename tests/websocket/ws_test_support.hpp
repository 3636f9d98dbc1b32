/*
 * Helpers for websocket tests: byte-vector builders, plus recorders that capture what a framer or
 * a frame collector reports so a test can inspect it afterwards. FramerRig owns a framer with a
 * FrameRecorder registered as its delegate and compression set at construction. Tests feed bytes,
 * then read and clear the captured events with recorder->take().
 */
#pragma once

#include <velmora/websocket/frame_collector.hpp>
#include <velmora/websocket/ws_framer.hpp>

#include <functional>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

namespace velmora::testing_ws {

using Bytes = std::vector<std::uint8_t>;

// Each int is truncated to its low byte, so bytes({0x81, 256}) yields {0x81, 0x00}.
inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Records what a framer reports.
class FrameRecorder : public FramerEventClient {
public:
  void frameProcessed(FrameEvent event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<FrameEvent> take() {
    std::lock_guard lock(mutex);
    // Swaps in an empty vector under the lock, so each event is handed out by exactly one take()
    // call.
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<FrameEvent> events;
};

// A framer wired to a recorder; feed() waits until the framer's queue has parsed the bytes.
struct FramerRig {
  explicit FramerRig(bool isServer, bool compression = false)
      : framer(std::make_shared<WSFramer>(isServer)), recorder(std::make_shared<FrameRecorder>()) {
    framer->registerDelegate(recorder);
    framer->updateCompression(compression);
  }
  void feed(Bytes data) {
    framer->add(std::move(data));
    drain();
  }
  // An empty task run synchronously on the framer's queue returns only once the queue reaches it,
  // which is what feed() relies on.
  void drain() { framer->queue().sync([] {}); }
  std::size_t buffered() {
    std::size_t n = 0;
    // The count is read inside a task on the framer's queue rather than directly from this thread.
    framer->queue().sync([&] { n = framer->bufferedByteCount(); });
    return n;
  }
  std::shared_ptr<WSFramer> framer;
  std::shared_ptr<FrameRecorder> recorder;
};

// Records what a collector reports; decompression is answered by `inflate` when set.
class CollectorRecorder : public FrameCollectorDelegate {
public:
  void didForm(FrameCollector::Event event) override { events.push_back(std::move(event)); }
  std::optional<Bytes> decompress(std::span<const std::uint8_t> data, bool isFinal) override {
    // With no inflate set, every decompression request answers nullopt.
    if (!inflate) return std::nullopt;
    return inflate(data, isFinal);
  }
  std::function<std::optional<Bytes>(std::span<const std::uint8_t>, bool)> inflate;
  std::vector<FrameCollector::Event> events;
};

}  // namespace velmora::testing_ws
