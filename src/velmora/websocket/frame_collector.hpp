#pragma once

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

  // Counts the assembled (decompressed) bytes of one message; a breach reports a protocol error
  // with close code 1009 and drops the message.
  void setMaxMessageSize(std::uint64_t bytes) { maxMessageSize_ = bytes; }
  std::uint64_t maxMessageSize() const { return maxMessageSize_; }

  std::int64_t frameCount() const { return frameCount_; }
  bool isText() const { return isText_; }
  bool needsDecompression() const { return needsDecompression_; }

private:
  void report(Event event);
  void fail(std::string message, CloseCode code = CloseCode::protocolError);

  std::weak_ptr<FrameCollectorDelegate> delegate_;
  std::vector<std::uint8_t> buffer_;
  std::int64_t frameCount_ = 0;
  bool isText_ = false;
  bool needsDecompression_ = false;
  std::uint64_t maxMessageSize_ = kDefaultMaxMessageSize;
};

class FrameCollectorDelegate {
public:
  virtual ~FrameCollectorDelegate() = default;
  virtual void didForm(FrameCollector::Event event) = 0;
  virtual std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data, bool isFinal) = 0;
};

}  // namespace velmora
