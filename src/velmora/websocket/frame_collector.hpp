#pragma once

#include <velmora/platform/utf8.hpp>
#include <velmora/websocket/framer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora {

class FrameCollectorDelegate;

// Joins the fragments of text and binary messages and reports whole messages, pings, pongs,
// closes and protocol errors. Not thread-safe: one caller at a time, frames in order.
//
// Errors, each reported once with the message in progress dropped:
// - fragment order (protocolError, 1002);
// - text that is not UTF-8 (protocolError, 1007, "not valid UTF-8 data"), found as soon as the
//   bad fragment arrives (after inflating it), or at the end when a code point is left unfinished;
// - a message larger than the limit (protocolError, 1009, "message too big"); inflation stops there;
// - a compressed message that cannot be inflated (compressionError, code 0, "Error on
//   decompressing"; the connection closes with 1007). A compressed payload is never handed on raw.
// A close whose reason is not UTF-8 is reported as Closed("connection closed by server", 1007).
class FrameCollector {
public:
  struct Text {
    std::string text;
  };
  struct Binary {
    std::vector<std::uint8_t> data;
  };
  struct Pong {
    std::optional<std::vector<std::uint8_t>> data;
  };
  struct Ping {
    std::optional<std::vector<std::uint8_t>> data;
  };
  struct Error {
    std::exception_ptr error;
  };
  struct Closed {
    std::string reason;
    std::uint16_t code = 0;
  };
  using Event = std::variant<Text, Binary, Pong, Ping, Error, Closed>;

  void registerDelegate(std::weak_ptr<FrameCollectorDelegate> delegate) { delegate_ = std::move(delegate); }

  void add(Frame frame);
  void reset();

  // The connection's message-size limit (kDefaultMaxMessageSize): counts the assembled, inflated
  // bytes of one message and bounds what the delegate may inflate.
  void setMaxMessageSize(std::uint64_t bytes) { maxMessageSize_ = bytes; }
  std::uint64_t maxMessageSize() const { return maxMessageSize_; }

  std::int64_t frameCount() const { return frameCount_; }
  bool isText() const { return isText_; }
  bool needsDecompression() const { return needsDecompression_; }

private:
  void report(Event event);
  void fail(std::string message, CloseCode code = CloseCode::protocolError);
  void failWith(WSError error);

  std::weak_ptr<FrameCollectorDelegate> delegate_;
  std::vector<std::uint8_t> buffer_;
  std::int64_t frameCount_ = 0;
  bool isText_ = false;
  bool needsDecompression_ = false;
  platform::UTF8StreamValidator utf8_;
  std::uint64_t maxMessageSize_ = kDefaultMaxMessageSize;
};

class FrameCollectorDelegate {
public:
  virtual ~FrameCollectorDelegate() = default;
  virtual void didForm(FrameCollector::Event event) = 0;
  virtual std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data, bool isFinal) = 0;
  // Inflates one frame of a compressed message onto the end of `message`, the message so far.
  // Output may stop once `message` holds more than `maxSize` bytes (the collector then refuses the
  // message as too big). False when the data cannot be inflated. Override it to inflate straight
  // into the message (CompressionHandler::decompressInto does); this default copies what
  // decompress() returns.
  virtual bool decompressInto(std::span<const std::uint8_t> data, bool isFinal, std::vector<std::uint8_t>& message,
                              std::uint64_t maxSize);
};

}  // namespace velmora
