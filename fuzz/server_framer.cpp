// A server's receive path on arbitrary client bytes, cut into arbitrary reads: the server-mode
// framer, the collector and (when the input asks for it) permessage-deflate negotiated from a
// client offer. Whatever arrives, what is handed on must keep the protocol's promises.
#include "support/server_reads.hpp"

#include <velmora/platform/utf8.hpp>
#include <velmora/websocket/frame_collector.hpp>
#include <velmora/websocket/ws_compression.hpp>
#include <velmora/websocket/ws_framer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace {

using namespace velmora;

constexpr std::uint64_t kLimit = 1 << 16;

bool isSendableCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

class Sink : public FramerEventClient, public FrameCollectorDelegate {
public:
  void frameProcessed(FrameEvent event) override {
    if (failed) return;  // a server stops reading once the connection has failed
    const auto* frame = event.frame();
    if (!frame) {
      failed = true;
      return;
    }
    // Only masked frames get through a server, control frames are whole and short, and RSV1
    // marks only the first frame of a message on a connection that negotiated it.
    if (!frame->isMasked || frame->payloadLength != frame->payload.size()) std::abort();
    const bool control = frame->opcode == FrameOpCode::connectionClose || frame->opcode == FrameOpCode::ping ||
                         frame->opcode == FrameOpCode::pong;
    if (control && (!frame->isFin || frame->payload.size() > 125)) std::abort();
    if (frame->needsDecompression && (!compression.negotiated() || control ||
                                      frame->opcode == FrameOpCode::continueFrame)) {
      std::abort();
    }
    if (frame->opcode == FrameOpCode::connectionClose && !isSendableCloseCode(frame->closeCode)) std::abort();
    if (frame->payload.size() > kLimit + kLimit / 4096 + 64) std::abort();
    collector.add(*frame);
  }
  void didForm(FrameCollector::Event event) override {
    if (const auto* text = std::get_if<FrameCollector::Text>(&event)) {
      // Checked with the byte-by-byte validator, independent of the vector code and the stream.
      if (text->text.size() > kLimit || !platform::isValidUTF8Scalar(std::span(
                                             reinterpret_cast<const std::uint8_t*>(text->text.data()), text->text.size()))) {
        std::abort();
      }
    }
    if (const auto* binary = std::get_if<FrameCollector::Binary>(&event)) {
      if (binary->data.size() > kLimit) std::abort();
    }
    if (const auto* closed = std::get_if<FrameCollector::Closed>(&event)) {
      if (!platform::isValidUTF8Scalar(std::span(reinterpret_cast<const std::uint8_t*>(closed->reason.data()),
                                                 closed->reason.size()))) {
        std::abort();
      }
    }
    if (std::holds_alternative<FrameCollector::Error>(event)) failed = true;
  }
  std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data, bool isFinal) override {
    return compression.decompress(data, isFinal);
  }
  bool decompressInto(std::span<const std::uint8_t> data, bool isFinal, std::vector<std::uint8_t>& message,
                      std::uint64_t maxSize) override {
    return compression.decompressInto(data, isFinal, message, maxSize);
  }

  WSCompression compression;
  FrameCollector collector;
  bool failed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t cut = data[1];
  data += 2;
  size -= 2;

  auto sink = std::make_shared<Sink>();
  if (mode & 1) {
    const char* offers[] = {"permessage-deflate", "permessage-deflate; client_no_context_takeover",
                            "permessage-deflate; client_max_window_bits=9", "permessage-deflate; client_max_window_bits=8"};
    if (!sink->compression.acceptOffer({{"Sec-WebSocket-Extensions", offers[(mode >> 1) & 3]}})) std::abort();
  }
  sink->collector.registerDelegate(sink);
  sink->collector.setMaxMessageSize(kLimit);
  auto framer = std::make_shared<WSFramer>(true);
  framer->updateCompression(sink->compression.negotiated());
  framer->setMaxMessageSize(kLimit);
  framer->registerDelegate(sink);

  // Each read is a hop to the framer's queue; at most ~8 reads keep runs fast. With mode bit 3 the
  // reads run as the server's do, on the queue, and go straight into a long frame when offered.
  const std::size_t step = std::max<std::size_t>(cut == 0 ? size : cut, size / 8);
  if (mode & 8) {
    velmora::testing::readAsTheServer(*framer, std::span(data, size), true, [&] { return step; });
    return 0;
  }
  for (std::size_t pos = 0; pos < size; pos += step) {
    const std::size_t n = std::min(step, size - pos);
    framer->add(std::vector<std::uint8_t>(data + pos, data + pos + n));
  }
  framer->queue().sync([] {});
  return 0;
}
