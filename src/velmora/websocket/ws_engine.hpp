#pragma once

#include <velmora/platform/serial_queue.hpp>
#include <velmora/websocket/compression.hpp>
#include <velmora/websocket/engine.hpp>
#include <velmora/websocket/frame_collector.hpp>
#include <velmora/websocket/security.hpp>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <mutex>

namespace velmora {

class WSFramer;

// The library's own WebSocket engine: our framer, collector, HTTP handler and compression over
// any transport.
//
// A connection goes Idle -> Connecting -> Upgrading -> Open -> Closing -> Idle, and the same
// engine can start again once Idle. Events keep wire order: transport ends pass through the
// framer's queue behind the bytes received before them. Every connection (or attempt) ends with
// exactly one of: Disconnected (a close handshake completed, whichever side began it), Error (a
// failure, including a close of ours that the peer leaves unanswered for `closeTimeout`:
// WSError(protocolError, "close handshake timed out", 1006), after which the socket is
// dropped), or Cancelled (the peer dropped the connection without a close, or the owner ended it
// without one: forceStop(), or stop() before the connection opened). After a protocol failure
// nothing more from the peer is processed. Writes are refused ("not connected") until Connected.
// Write completions run on the transport's or the write queue, never on the owner's callback
// queue.
class WSEngine : public Engine,
                 public TransportEventClient,
                 public FramerEventClient,
                 public FrameCollectorDelegate,
                 public HTTPHandlerDelegate,
                 public std::enable_shared_from_this<WSEngine> {
public:
  static constexpr double kCloseTimeoutSeconds = 5.0;

  static std::shared_ptr<WSEngine> create(std::shared_ptr<Transport> transport,
                                          std::shared_ptr<Framer> framer = nullptr,
                                          std::shared_ptr<HTTPHandler> httpHandler = nullptr,
                                          std::shared_ptr<CompressionHandler> compressionHandler = nullptr,
                                          std::shared_ptr<CertificatePinning> certPinner = nullptr,
                                          std::shared_ptr<HeaderValidator> headerChecker = nullptr);
  ~WSEngine() override;

  void registerDelegate(std::weak_ptr<EngineDelegate> delegate) override;
  void start(platform::URLRequest request) override;
  void stop(std::uint16_t closeCode = 1000) override;
  void forceStop() override;
  std::size_t bufferedAmount() const override { return buffered_.load(); }
  void setMaxMessageSize(std::uint64_t bytes) override;
  std::uint64_t maxMessageSize() const override { return maxMessageSize_.load(); }
  bool isIdle() const override;

  bool respondToPingWithPong() const { return respondToPingWithPong_.load(); }
  void setRespondToPingWithPong(bool on) { respondToPingWithPong_.store(on); }
  // How long a close we sent waits for the peer's; tests shorten it.
  void setCloseTimeout(double seconds) { closeTimeout_.store(seconds); }
  // Keepalive: while a connection is open, a ping (with an empty payload) goes out every
  // `seconds`; zero, the default, sends none. Read when a connection opens and before every ping,
  // so a change takes effect from the next ping on. Stops with the close handshake.
  double pingInterval() const { return pingInterval_.load(); }
  void setPingInterval(double seconds) { pingInterval_.store(seconds); }
  // With keepalive pings on: when no pong has come back `seconds` after a ping, the connection
  // fails with WSError(protocolError, "no pong within the ping timeout", 1011) (and closes with
  // 1011). Zero, the default, waits for pongs forever.
  double pongTimeout() const { return pongTimeout_.load(); }
  void setPongTimeout(double seconds) { pongTimeout_.store(seconds); }

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  const std::shared_ptr<Framer>& framer() const { return framer_; }

  // Transport, framer, collector and HTTP callbacks.
  void connectionChanged(ConnectionState state) override;
  void frameProcessed(FrameEvent event) override;
  void didForm(FrameCollector::Event event) override;
  std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data, bool isFinal) override;
  bool decompressInto(std::span<const std::uint8_t> data, bool isFinal, std::vector<std::uint8_t>& message,
                      std::uint64_t maxSize) override;
  void didReceiveHTTP(HTTPEvent event) override;

  WSEngine(std::shared_ptr<Transport> transport, std::shared_ptr<Framer> framer,
           std::shared_ptr<HTTPHandler> httpHandler, std::shared_ptr<CompressionHandler> compressionHandler,
           std::shared_ptr<CertificatePinning> certPinner, std::shared_ptr<HeaderValidator> headerChecker);

protected:
  void submit(Bytes data, FrameOpCode opcode, std::function<void(std::exception_ptr)> result,
              bool reportRefusal) override;

private:
  enum class State { idle, connecting, upgrading, open, closing };
  enum class Gate { data, autoPong, close };

  void handleError(std::exception_ptr error);
  void handshakeSucceeded(const HTTPHeaders& headers);
  void sendClose(std::uint16_t code, bool answering);
  // Ends the connection (the transport is told to disconnect); `last` is announced as its end
  // unless a failure or the peer's close was announced already.
  void finish(std::optional<WebSocketEvent> last = std::nullopt);
  // Whether a compressed frame may be inflated now: compression was negotiated on the connection
  // the frame in hand belongs to. Call it holding inflateMutex_.
  bool inflatesForCurrentFrame() const;
  void resetLocked();
  void announce(WebSocketEvent event);
  void writeFrame(Bytes payload, FrameOpCode opcode, Gate gate, std::function<void(std::exception_ptr)> result,
                  bool reportRefusal);
  void armTimer(double seconds, std::uint64_t generation, bool handshake);
  // Under mutex_.
  static void cancelTimer(std::shared_ptr<boost::asio::steady_timer>& timer);
  void armPing(std::uint64_t generation);
  const platform::SerialQueue& frameQueue() const;
  void onFrameQueue(std::function<void()> work);

  const std::shared_ptr<Transport> transport_;
  const std::shared_ptr<Framer> framer_;
  const std::shared_ptr<HTTPHandler> httpHandler_;
  const std::shared_ptr<CompressionHandler> compressionHandler_;
  const std::shared_ptr<CertificatePinning> certPinner_;
  const std::shared_ptr<HeaderValidator> headerChecker_;
  const bool offersCompression_;
  WSFramer* const ownFramer_;  // framer_ when it is ours (it can encode in place), else null

  FrameCollector frameHandler_;  // on the frame queue only
  // All on the transport's lane when it has one (a message's echo is then sent from the thread
  // that received it), else together on a lane of their own.
  platform::SerialQueue writeQueue_;
  // Carries the requests to connect and to disconnect to the transport. They are queued under
  // `mutex_` together with the state change that calls for them, so the transport gets them in
  // the order of those changes: the end of a connection never lands after the next one's start.
  platform::SerialQueue transportCalls_;
  platform::SerialQueue ownFrameQueue_;

  mutable std::mutex mutex_;
  State state_ = State::idle;
  std::optional<platform::URLRequest> request_;
  std::string secKeyValue_;
  bool canSend_ = false;
  bool didUpgrade_ = false;
  bool closeSent_ = false;
  bool closeReceived_ = false;
  bool failed_ = false;
  bool negotiated_ = false;
  std::uint64_t generation_ = 0;
  // The waits of the opening and of our close of the current connection, cancelled when it opens
  // or ends.
  std::shared_ptr<boost::asio::steady_timer> handshakeTimer_;
  std::shared_ptr<boost::asio::steady_timer> closeTimer_;

  // The compression handler is used from three places: deflating on the write queue (under
  // compressMutex_), inflating on the frame queue (under inflateMutex_, for the whole inflate),
  // and set up for each connection (reset, load, limits) under both. A new connection's set-up
  // therefore waits for an inflate that an ended connection left running instead of pulling the
  // inflater's state from under it.
  std::mutex compressMutex_;
  std::mutex inflateMutex_;
  // The generation of the connection the frame in hand belongs to; on the frame queue only.
  std::uint64_t frameGeneration_ = 0;
  std::mutex delegateMutex_;
  std::weak_ptr<EngineDelegate> delegate_;
  std::atomic<bool> respondToPingWithPong_{true};
  std::atomic<std::size_t> buffered_{0};
  std::atomic<std::uint64_t> maxMessageSize_{kDefaultMaxMessageSize};
  std::atomic<double> closeTimeout_{kCloseTimeoutSeconds};
  std::atomic<double> pingInterval_{0};
  std::atomic<double> pongTimeout_{0};
  std::uint64_t pongsReceived_ = 0;  // under mutex_
};

}  // namespace velmora
