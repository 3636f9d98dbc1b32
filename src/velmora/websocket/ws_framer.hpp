#pragma once

#include <velmora/platform/serial_queue.hpp>
#include <velmora/websocket/framer.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace velmora {

// Frame codec of one connection. Bytes handed to `add` are parsed on the framer's own serial
// queue and every complete frame (or the first error) goes to the delegate in arrival order.
// Create it with std::make_shared: queued work holds the framer weakly.
class WSFramer : public Framer, public std::enable_shared_from_this<WSFramer> {
public:
  struct ProcessEvent {
    struct ProcessedFrame {
      Frame frame;
      std::int64_t used = 0;
    };
    struct Failed {
      std::exception_ptr error;
    };
    struct NeedsMoreData {};
    std::variant<ProcessedFrame, Failed, NeedsMoreData> value;
  };

  explicit WSFramer(bool isServer = false);

  void add(std::vector<std::uint8_t> data) override;
  void registerDelegate(std::weak_ptr<FramerEventClient> delegate) override;
  std::vector<std::uint8_t> createWriteFrame(FrameOpCode opcode, std::span<const std::uint8_t> payload,
                                             bool isCompressed) override;
  void updateCompression(bool supports) override;
  bool supportsCompression() override;

  // Parses one frame from the front of `buffer`; nothing is consumed or copied but the payload.
  ProcessEvent process(std::span<const std::uint8_t> buffer) const;

  // A frame announcing more payload than this fails with close code 1009 before its bytes are
  // awaited, so a peer cannot make the framer buffer without bound.
  void setMaxMessageSize(std::uint64_t bytes) { maxMessageSize_.store(bytes, std::memory_order_relaxed); }
  std::uint64_t maxMessageSize() const { return maxMessageSize_.load(std::memory_order_relaxed); }

  bool isServer() const { return isServer_; }
  // Bytes received but not yet handed on as frames; read it on the framer's queue.
  std::size_t bufferedByteCount() const { return buffer_.size() - readOffset_; }
  const platform::SerialQueue& queue() const { return queue_; }

private:
  void parseBuffered();
  std::shared_ptr<FramerEventClient> delegate() const;

  platform::SerialQueue queue_{"com.tarnel.wirelark.wsframer"};
  mutable std::mutex delegateMutex_;
  std::weak_ptr<FramerEventClient> delegate_;
  // Received bytes not yet parsed are buffer_[readOffset_ ...]; touched only on queue_.
  std::vector<std::uint8_t> buffer_;
  std::size_t readOffset_ = 0;
  std::atomic<bool> compressionEnabled_{false};
  std::atomic<std::uint64_t> maxMessageSize_{kDefaultMaxMessageSize};
  const bool isServer_;
};

}  // namespace velmora
