#pragma once

#include <velmora/platform/serial_queue.hpp>
#include <velmora/websocket/engine.hpp>

#include <atomic>
#include <mutex>

namespace velmora {

namespace detail {
class NativeSession;
}

// The platform's WebSocket task, on Boost.Beast's websocket stream: the connection is opened by
// the same connector as the transports (proxy, TLS with default verification), then Beast does
// the handshake, answers pings and echoes closes. No compression and no pinner. Only Connected
// (with the negotiated subprotocol as its one header), Text, Binary, Disconnected and Error are
// announced. A ping's completion runs when its pong arrives.
class NativeEngine : public Engine, public std::enable_shared_from_this<NativeEngine> {
public:
  static constexpr double kCloseTimeoutSeconds = 5.0;

  static std::shared_ptr<NativeEngine> create(StreamSettings settings = {});
  explicit NativeEngine(StreamSettings settings);
  ~NativeEngine() override;

  void registerDelegate(std::weak_ptr<EngineDelegate> delegate) override;
  void start(platform::URLRequest request) override;
  void stop(std::uint16_t closeCode = 1000) override;
  void forceStop() override;
  std::size_t bufferedAmount() const override { return buffered_.load(); }
  void setMaxMessageSize(std::uint64_t bytes) override { maxMessageSize_.store(bytes); }
  std::uint64_t maxMessageSize() const override { return maxMessageSize_.load(); }
  bool isIdle() const override { return !busy_.load(); }

  const platform::SerialQueue& queue() const { return queue_; }

protected:
  void submit(Bytes data, FrameOpCode opcode, std::function<void(std::exception_ptr)> result,
              bool reportRefusal) override;

private:
  friend class detail::NativeSession;
  void announce(WebSocketEvent event);
  void ended(const detail::NativeSession* session);

  platform::SerialQueue queue_{"com.tarnel.wirelark.nativeengine"};
  const StreamSettings settings_;
  std::mutex delegateMutex_;
  std::weak_ptr<EngineDelegate> delegate_;
  std::shared_ptr<detail::NativeSession> task_;  // on queue_
  std::atomic<bool> busy_{false};
  std::atomic<std::size_t> buffered_{0};
  std::atomic<std::uint64_t> maxMessageSize_{kDefaultMaxMessageSize};
};

}  // namespace velmora
