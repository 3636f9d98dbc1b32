#pragma once

#include <velmora/platform/serial_queue.hpp>
#include <velmora/websocket/engine.hpp>
#include <velmora/websocket/security.hpp>

#include <atomic>
#include <mutex>

namespace velmora {

namespace detail {
class NativeSession;
}

// The platform's WebSocket task, on Boost.Beast's websocket stream: the connection is opened by
// the same connector as the transports (proxy, TLS verified against the system store and the
// settings' anchors, or by the pinner when one is given), then Beast does the handshake, answers
// pings and echoes closes. No compression: a response that names any extension, or a
// subprotocol the request did not offer, fails the handshake.
//
// It ends its connections as our own engine does, each with exactly one of: Disconnected (a
// close handshake completed, whichever side began it), Error (a failure; also a close of ours
// that the peer leaves unanswered for `closeTimeout`, reported as WSError(protocolError,
// "close handshake timed out", 1006)), or Cancelled (the peer dropped the connection without a
// close, or the owner cancelled it: forceStop(), or stop() before Connected). Writes made before
// Connected are refused ("not connected"), never held back. stop() sends the close codes our own
// engine sends (application codes 3000-4999 included). Connected (with the negotiated
// subprotocol as its one header), Text and Binary are the other events; pings and pongs are
// answered and counted, not announced. A ping's completion runs when its pong arrives. Failures
// Beast finds in what the server sends are reported as our own engine words them (a WSError
// with the close code sent: 1009 for a message over the limit, 1007 for bad UTF-8, 1002 for
// the other protocol violations).
class NativeEngine : public Engine, public std::enable_shared_from_this<NativeEngine> {
public:
  static constexpr double kCloseTimeoutSeconds = 5.0;

  static std::shared_ptr<NativeEngine> create(StreamSettings settings = {},
                                              std::shared_ptr<CertificatePinning> certPinner = nullptr);
  NativeEngine(StreamSettings settings, std::shared_ptr<CertificatePinning> certPinner);
  ~NativeEngine() override;

  void registerDelegate(std::weak_ptr<EngineDelegate> delegate) override;
  void start(platform::URLRequest request) override;
  void stop(std::uint16_t closeCode = 1000) override;
  void forceStop() override;
  std::size_t bufferedAmount() const override { return buffered_.load(); }
  void setMaxMessageSize(std::uint64_t bytes) override { maxMessageSize_.store(bytes); }
  std::uint64_t maxMessageSize() const override { return maxMessageSize_.load(); }
  bool isIdle() const override { return !busy_.load(); }

  // How long a close we sent waits for the peer's. Read when a connection opens.
  double closeTimeout() const { return closeTimeout_.load(); }
  void setCloseTimeout(double seconds) { closeTimeout_.store(seconds); }
  // Keepalive, as our own engine has it: an empty ping every `pingInterval` seconds while open
  // (0: none), and a failure with WSError(protocolError, "no pong within the ping timeout",
  // 1011), closing with 1011, when no pong came `pongTimeout` seconds after one (0: never).
  double pingInterval() const { return pingInterval_.load(); }
  void setPingInterval(double seconds) { pingInterval_.store(seconds); }
  double pongTimeout() const { return pongTimeout_.load(); }
  void setPongTimeout(double seconds) { pongTimeout_.store(seconds); }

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
  const std::shared_ptr<CertificatePinning> certPinner_;
  std::mutex delegateMutex_;
  std::weak_ptr<EngineDelegate> delegate_;
  std::shared_ptr<detail::NativeSession> task_;  // on queue_
  std::atomic<bool> busy_{false};
  std::atomic<std::size_t> buffered_{0};
  std::atomic<std::uint64_t> maxMessageSize_{kDefaultMaxMessageSize};
  std::atomic<double> closeTimeout_{kCloseTimeoutSeconds};
  std::atomic<double> pingInterval_{0};
  std::atomic<double> pongTimeout_{0};
};

}  // namespace velmora
