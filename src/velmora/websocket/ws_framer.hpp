#pragma once

#include <velmora/platform/serial_queue.hpp>
#include <velmora/platform/utf8.hpp>
#include <velmora/websocket/framer.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <mutex>

namespace velmora {

// Frame codec of one connection. Bytes handed to `add` are parsed on the framer's own serial
// queue and every complete frame (or the first error) goes to the delegate in arrival order.
// An uncompressed message sent in several frames goes on as one final frame of the message's
// type once its last fragment is in (control frames between its fragments go on as they come).
// Create it with std::make_shared: queued work holds the framer weakly.
//
// What it refuses, each with a WSError of type protocolError (close code in brackets):
// - RSV2 or RSV3; RSV1 anywhere but on the first frame of a text or binary message of a
//   connection that negotiated compression (1002, "masked and rsv data is not currently supported");
// - a client reading a masked frame (the same message), a server reading an unmasked one
//   ("client frames must be masked"), as RFC 6455 requires of each side (1002);
// - reserved opcodes; control frames (close, ping, pong) that are fragmented or longer than 125 (1002);
// - a 64-bit length with its top bit set (1002);
// - a message whose frames together announce more than the message-size limit (1009), before
//   their bytes are awaited, in either mode;
// - a continuation frame that continues no message (1002, "first frame can't be a continue
//   frame"), at its header: nothing would bound what it announces;
// - a text or binary frame while a message is still in progress (1002, "second and beyond of
//   fragment message must be a continue frame"), at its header;
// - text that is not UTF-8 (1007, "not valid UTF-8 data"), as soon as the first bad byte has
//   arrived, even inside a frame still incomplete, and across fragments. Compressed text is
//   checked by the collector after inflation.
// After an error the buffered bytes are dropped and the next `add` starts afresh.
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

  // A server-mode framer reads masked client frames and writes unmasked ones; a client-mode
  // framer the other way round.
  // Its queue goes on the lane of `companion` when one is given (see platform::SerialQueue).
  explicit WSFramer(bool isServer = false, const platform::SerialQueue* companion = nullptr);

  void add(std::vector<std::uint8_t> data) override;
  // Parses `data` at once, on the calling thread, exactly as add() does on the queue; frames and
  // the first error reach the delegate before it returns. For an owner whose work already runs
  // on queue() (a server connection binds its socket there): it must be called from there, and
  // never mixed with add().
  void addNow(std::span<const std::uint8_t> data);
  // Reading straight into a message, for the same owner as addNow: while a long frame's payload
  // is being gathered and nothing else is buffered, returns room for up to `most` bytes of it
  // (else an empty span), so that the next read fills the payload itself and skips the copy out
  // of a read buffer. The room stays valid, and nothing else may be called, until addDirect
  // takes the `n` bytes the read put there (0 when it failed), as addNow would.
  std::span<std::uint8_t> directReadSpace(std::size_t most);
  void addDirect(std::size_t n);
  void registerDelegate(std::weak_ptr<FramerEventClient> delegate) override;
  // One final frame; a client masks it with a fresh key. Control frames must carry at most 125
  // bytes and only text or binary frames may be marked compressed: the caller sees to both.
  std::vector<std::uint8_t> createWriteFrame(FrameOpCode opcode, std::span<const std::uint8_t> payload,
                                             bool isCompressed) override;
  void updateCompression(bool supports) override;
  bool supportsCompression() override;

  // The single-pass form of createWriteFrame: writes the frame into `out`, which must hold
  // frameSize(payload.size()) bytes and need not be initialised, and returns its length. Masking
  // runs straight from the payload into `out`, at copying speed.
  std::size_t encodeFrame(FrameOpCode opcode, std::span<const std::uint8_t> payload, bool isCompressed,
                          std::uint8_t* out) const;
  std::size_t frameSize(std::size_t payloadLength) const;
  // The zero-copy form for a payload the caller owns and gives away: returns the frame's header
  // and masks `payload` in place (client mode), so that the header followed by the payload is the
  // frame. Transport::writeFrame sends the two as one.
  FrameHeader encodeInPlace(FrameOpCode opcode, std::span<std::uint8_t> payload, bool isCompressed) const;

  // Drops buffered bytes and the state of the message in progress (queued behind earlier adds),
  // for a framer that serves a new connection.
  void reset();

  // Parses one frame from the front of `buffer` with the per-frame checks; nothing is consumed or
  // copied but the payload. The checks that span a message (its size, its UTF-8) are add()'s.
  ProcessEvent process(std::span<const std::uint8_t> buffer) const;

  // The connection's message-size limit (see kDefaultMaxMessageSize); the frames of one message
  // may not announce more in total. A compressed message may exceed it on the wire by deflate's
  // own worst-case overhead (limit / 4096 + 64 bytes); its inflated size is held to the limit.
  void setMaxMessageSize(std::uint64_t bytes) { maxMessageSize_.store(bytes, std::memory_order_relaxed); }
  std::uint64_t maxMessageSize() const { return maxMessageSize_.load(std::memory_order_relaxed); }

  bool isServer() const { return isServer_; }
  // Bytes received but not yet handed on as frames; read it on the framer's queue.
  std::size_t bufferedByteCount() const {
    return buffer_.size() - readOffset_ + (longFrame_ ? longFrame_->filled : 0) + message_.size();
  }
  const platform::SerialQueue& queue() const { return queue_; }

private:
  struct Header {
    bool fin = false;
    bool rsv1 = false;
    bool masked = false;
    FrameOpCode opcode = FrameOpCode::unknown;
    std::uint64_t length = 0;
    std::size_t keyOffset = 0;
    std::size_t payloadOffset = 0;
  };
  using HeaderEvent = std::variant<Header, ProcessEvent::Failed, ProcessEvent::NeedsMoreData>;

  HeaderEvent parseHeader(std::span<const std::uint8_t> buffer) const;
  // Writes the header (and a fresh masking key in client mode, also returned) and returns its size.
  std::size_t writeHeader(FrameOpCode opcode, std::size_t length, bool isCompressed, std::uint8_t* out,
                          std::array<std::uint8_t, 4>& key) const;
  Frame buildFrame(std::span<const std::uint8_t> buffer, const Header& header) const;
  void consume(std::span<const std::uint8_t> data);
  void topUp(std::span<const std::uint8_t>& data);
  // Message-level checks of a frame whose header has arrived; an error when it must fail.
  std::exception_ptr enterFrame(const Header& header);
  std::exception_ptr checkPartialText(std::span<const std::uint8_t> buffer, const Header& header);
  // Appends the front of `in` to the long frame in progress, as much as it still lacks (unmasking
  // and checking its text on the way), and returns how many bytes it took. Bad text is kept in
  // longFrameError_.
  std::size_t continueLongFrame(std::span<const std::uint8_t> in);
  // Checks the long frame's text from `from` on, keeping an error in longFrameError_.
  void checkLongFrameText(std::size_t from);
  void clearState();
  // Whether a data frame's payload goes onto message_.
  bool joins(FrameOpCode opcode, bool fin) const;
  std::shared_ptr<FramerEventClient> delegate() const;

  platform::SerialQueue queue_;
  mutable std::mutex delegateMutex_;
  std::weak_ptr<FramerEventClient> delegate_;
  // The received bytes of an incomplete frame are buffer_[readOffset_ ...]; this and the message
  // state below are touched only on queue_.
  std::vector<std::uint8_t> buffer_;
  std::size_t readOffset_ = 0;
  // The data message in progress: its announced bytes so far, whether its text is checked here,
  // and how much of the frame at the front of the buffer has been checked already.
  bool messageActive_ = false;
  bool messageCompressed_ = false;
  bool checkingText_ = false;
  std::uint64_t messageBytes_ = 0;
  FrameOpCode messageOpcode_ = FrameOpCode::unknown;
  // The fragments so far of an uncompressed message sent in several frames: each is appended
  // here as it is parsed, and the message goes on as one frame when its last fragment comes, so
  // that its bytes are copied once rather than into a frame and again into the message.
  std::vector<std::uint8_t> message_;
  platform::UTF8StreamValidator utf8_;
  bool frameEntered_ = false;
  std::size_t frameChecked_ = 0;
  // A long data frame whose header has arrived: its payload is gathered here straight from each
  // read, in place of growing the buffer and copying the payload out of it at the end.
  struct LongFrame {
    Header header;
    std::array<std::uint8_t, 4> key{};
    // The payload's first `filled` bytes have arrived; beyond them it may hold room for a direct
    // read, zeroed or left from the buffer's last use (a buffer the lane kept), never handed on.
    std::vector<std::uint8_t> payload;
    std::size_t filled = 0;
    // The masking key in phase with the payload byte at `offset`.
    std::array<std::uint8_t, 4> keyAt(std::size_t offset) const {
      return {key[offset % 4], key[(offset + 1) % 4], key[(offset + 2) % 4], key[(offset + 3) % 4]};
    }
  };
  std::optional<LongFrame> longFrame_;
  // Where the room given by directReadSpace starts in the long frame's payload, until addDirect.
  std::optional<std::size_t> directFrom_;
  std::exception_ptr longFrameError_;
  std::atomic<bool> compressionEnabled_{false};
  std::atomic<std::uint64_t> maxMessageSize_{kDefaultMaxMessageSize};
  const bool isServer_;
};

}  // namespace velmora
