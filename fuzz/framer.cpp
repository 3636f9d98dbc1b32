// Feeds arbitrary bytes, cut into arbitrary chunks, through the frame codec and the message
// assembler (with inflation), in client and server mode.
#include <velmora/websocket/frame_collector.hpp>
#include <velmora/websocket/ws_compression.hpp>
#include <velmora/websocket/ws_framer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace velmora;

class Sink : public FramerEventClient, public FrameCollectorDelegate {
public:
  explicit Sink(std::uint64_t limit) {
    compression.load({{"Sec-WebSocket-Extensions", "permessage-deflate; server_max_window_bits=15"}});
    compression.setMaxMessageSize(limit);
    collector.setMaxMessageSize(limit);
  }
  void frameProcessed(FrameEvent event) override {
    if (const auto* frame = event.frame()) {
      // The announced length must match what was handed on.
      if (frame->payloadLength != frame->payload.size()) std::abort();
      collector.add(*frame);
    }
  }
  void didForm(FrameCollector::Event event) override {
    if (const auto* text = std::get_if<FrameCollector::Text>(&event)) {
      if (text->text.size() > collector.maxMessageSize()) std::abort();
    }
  }
  std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data, bool isFinal) override {
    return compression.decompress(data, isFinal);
  }

  WSCompression compression;
  FrameCollector collector;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t cut = data[1];
  data += 2;
  size -= 2;

  const std::uint64_t limit = 1 << 16;
  auto sink = std::make_shared<Sink>(limit);
  sink->collector.registerDelegate(sink);
  auto framer = std::make_shared<WSFramer>((mode & 1) != 0);
  framer->updateCompression((mode & 2) != 0);
  framer->setMaxMessageSize(limit);
  framer->registerDelegate(sink);

  // Each read is a hop to the framer's queue; at most ~8 reads keep runs fast.
  const std::size_t step = std::max<std::size_t>(cut == 0 ? size : cut, size / 8);
  for (std::size_t pos = 0; pos < size; pos += step) {
    const std::size_t n = std::min(step, size - pos);
    framer->add(std::vector<std::uint8_t>(data + pos, data + pos + n));
  }
  framer->queue().sync([] {});
  return 0;
}
