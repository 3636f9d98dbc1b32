#pragma once

#include <velmora/platform/serial_queue.hpp>
#include <velmora/websocket/transport.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace velmora {

namespace detail {
class OpenJob;
struct SocketStream;
}  // namespace detail

// What both transports share: a socket (TLS or not) on the transport's own strand, opened by the
// common connector, a read loop, a FIFO of writes and a deadline for the opening. The two
// transports differ only in the policy hooks below.
class AsioTransport : public Transport, public std::enable_shared_from_this<AsioTransport> {
public:
  ~AsioTransport() override;

  void registerDelegate(std::weak_ptr<TransportEventClient> delegate) override;
  void connect(const platform::URL& url, double timeoutSeconds, std::shared_ptr<CertificatePinning> certPinner) override;
  void disconnect() override;
  void write(Bytes data, std::function<void(std::exception_ptr)> completion) override;
  // Header and payload are not joined here: they leave together with the writes queued behind
  // them, as one gathered write (joined by the socket layer over TLS).
  void writeFrame(const FrameHeader& header, Bytes payload, std::function<void(std::exception_ptr)> completion) override;
  bool usingTLS() const override { return isTLS_.load(); }
  const platform::SerialQueue* eventQueue() const override { return &queue_; }

  const platform::SerialQueue& queue() const { return queue_; }
  // Largest chunk handed on per `Receive`.
  std::size_t readSize() const { return readSize_.load(); }
  void setReadSize(std::size_t bytes) { readSize_.store(bytes == 0 ? 1 : bytes); }
  // Bytes handed to write whose completion has not run yet.
  std::size_t pendingWriteBytes() const { return pendingBytes_.load(); }

protected:
  AsioTransport(std::string label, std::size_t readSize);

  enum class Failure { invalidRequest, timeout, notConnected, writeFailed, writeAborted };
  // The error a situation is reported with; `cause` is the system error when there is one.
  virtual std::exception_ptr errorFor(Failure failure, const boost::system::error_code& cause) const = 0;
  // The deadline of an opening from the timeout the caller gave.
  virtual double effectiveTimeout(double seconds) const = 0;
  // Whether disconnect() ends the connection with a `Cancelled` event.
  virtual bool announcesDisconnect() const = 0;
  // Called before anything is opened; may change the settings.
  virtual void prepare(StreamSettings& settings) { (void)settings; }

  StreamSettings settings_;

public:
  // Applies to the next connect.
  void setStreamSettings(StreamSettings settings);

private:
  void openOnQueue(platform::URL url, double timeoutSeconds, std::shared_ptr<CertificatePinning> pinner);
  void closeOnQueue(bool announce);
  void opened(std::uint64_t generation, std::exception_ptr error, Bytes leftover);
  void readLoop();
  void pumpWrites();
  // A write the socket took whole at once: its completion runs when the read handler that
  // started it is done, or later on the queue, never inside write().
  void completeWrite(std::function<void(std::exception_ptr)> completion);
  void runDeferredCompletions();
  void failWrites(std::exception_ptr error);
  void terminate(ConnectionState event);
  void emit(ConnectionState event);
  std::shared_ptr<TransportEventClient> delegate() const;

  platform::SerialQueue queue_;
  mutable std::mutex delegateMutex_;
  std::weak_ptr<TransportEventClient> delegate_;
  std::atomic<bool> isTLS_{false};
  std::atomic<std::size_t> readSize_;
  std::atomic<std::size_t> pendingBytes_{0};

  // Touched only on queue_.
  struct PendingWrite {
    FrameHeader header;  // sent ahead of data; empty for plain writes
    Bytes data;
    std::function<void(std::exception_ptr)> completion;
    std::size_t sent = 0;  // of header and data, already on the wire
  };
  void enqueue(PendingWrite write);
  // Writes gathered into one system call at most (two buffers each: header and payload).
  static constexpr std::size_t kMostGathered = 32;
  struct GatherList {
    std::array<boost::asio::const_buffer, 2 * kMostGathered> buffers;
    std::size_t size = 0;
  };
  // The unsent bytes of the first queued writes; returns how many writes they cover.
  std::size_t gather(GatherList& out) const;
  std::shared_ptr<detail::SocketStream> stream_;
  std::shared_ptr<detail::OpenJob> job_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::deque<PendingWrite> writes_;
  bool writing_ = false;
  std::size_t inFlight_ = 0;     // bytes of the writes the socket layer is writing
  std::size_t flightCount_ = 0;  // how many writes, from the front of writes_
  bool inReceive_ = false;         // a Receive event is being handled
  std::size_t postedCompletions_ = 0;  // completions posted that have not run yet
  std::vector<std::function<void(std::exception_ptr)>> deferredCompletions_;
  bool open_ = false;     // connected, bytes may flow
  bool active_ = false;   // an attempt or a connection whose terminal event has not been sent
  std::uint64_t generation_ = 0;
};

}  // namespace velmora
