#include <velmora/websocket/frame_collector.hpp>

#include <velmora/platform/utf8.hpp>

namespace velmora {

void FrameCollector::report(Event event) {
  if (auto delegate = delegate_.lock()) delegate->didForm(std::move(event));
}

void FrameCollector::fail(std::string message, CloseCode code) {
  report(Error{makeError(WSError(ErrorType::protocolError, std::move(message), static_cast<std::uint16_t>(code)))});
  reset();
}

void FrameCollector::reset() {
  buffer_.clear();
  frameCount_ = 0;
}

void FrameCollector::add(Frame frame) {
  switch (frame.opcode) {
    case FrameOpCode::connectionClose: {
      std::uint16_t code = frame.closeCode;
      std::string reason;
      if (platform::isValidUTF8(frame.payload)) {
        reason.assign(frame.payload.begin(), frame.payload.end());
      } else {
        reason = "connection closed by server";
        code = static_cast<std::uint16_t>(CloseCode::protocolError);
      }
      report(Closed{std::move(reason), code});
      return;
    }
    case FrameOpCode::pong:
      report(Pong{std::move(frame.payload)});
      return;
    case FrameOpCode::ping:
      report(Ping{std::move(frame.payload)});
      return;
    default:
      break;
  }

  if (frame.opcode == FrameOpCode::continueFrame && frameCount_ == 0) {
    fail("first frame can't be a continue frame");
    return;
  }
  if (frame.opcode != FrameOpCode::continueFrame && frameCount_ > 0) {
    fail("second and beyond of fragment message must be a continue frame");
    return;
  }
  if (frameCount_ == 0) {
    isText_ = frame.opcode == FrameOpCode::textFrame;
    needsDecompression_ = frame.needsDecompression;
  }

  std::vector<std::uint8_t> data = std::move(frame.payload);
  if (needsDecompression_) {
    if (auto delegate = delegate_.lock()) {
      if (auto inflated = delegate->decompress(data, frame.isFin)) data = std::move(*inflated);
    }
  }
  if (data.size() > maxMessageSize_ || buffer_.size() > maxMessageSize_ - data.size()) {
    fail("message too big", CloseCode::messageTooBig);
    return;
  }
  if (buffer_.empty()) {
    buffer_ = std::move(data);
  } else {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
  }
  ++frameCount_;

  if (!frame.isFin) return;
  if (isText_) {
    if (platform::isValidUTF8(buffer_)) {
      report(Text{std::string(buffer_.begin(), buffer_.end())});
    } else {
      report(Error{makeError(WSError(ErrorType::protocolError, "not valid UTF-8 data",
                                     static_cast<std::uint16_t>(CloseCode::protocolError)))});
    }
  } else {
    report(Binary{std::move(buffer_)});
  }
  reset();
}

}  // namespace velmora
