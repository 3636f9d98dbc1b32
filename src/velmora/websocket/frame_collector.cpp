/*
 * Assembles data frames into whole text or binary messages and passes control frames straight on,
 * reporting each result to a weakly held delegate. add keeps the current message's type,
 * compression flag, frame count and a streaming UTF-8 validator. Any protocol, size, encoding or
 * decompression fault reports one error and resets that state, so the next frame starts a new
 * message.
 */
#include <velmora/websocket/frame_collector.hpp>

#include <velmora/platform/utf8.hpp>
#include <velmora/websocket/compression.hpp>

namespace velmora {

void FrameCollector::report(Event event) {
  // When the delegate has expired, the event is dropped.
  if (auto delegate = delegate_.lock()) delegate->didForm(std::move(event));
}

bool FrameCollectorDelegate::decompressInto(std::span<const std::uint8_t> data, bool isFinal,
                                            std::vector<std::uint8_t>& message, std::uint64_t maxSize) {
  auto inflated = decompress(data, isFinal);
  if (!inflated) return false;
  // The limit is passed on to appendWithinLimit, and add checks the size again afterwards.
  appendWithinLimit(message, *inflated, maxSize);
  return true;
}

void FrameCollector::fail(std::string message, CloseCode code) {
  failWith(WSError(ErrorType::protocolError, std::move(message), static_cast<std::uint16_t>(code)));
}

void FrameCollector::failWith(WSError error) {
  report(Error{makeError(std::move(error))});
  reset();
}

void FrameCollector::reset() {
  buffer_.clear();
  frameCount_ = 0;
  // isText_ and needsDecompression_ stay as they are; the next first frame sets them afresh.
  utf8_.reset();
}

void FrameCollector::add(Frame frame) {
  switch (frame.opcode) {
    case FrameOpCode::connectionClose: {
      std::uint16_t code = frame.closeCode;
      std::string reason;
      // A reason that is not valid UTF-8 is replaced by a fixed text, and the code becomes the
      // encoding close code.
      if (platform::isValidUTF8(frame.payload)) {
        reason.assign(frame.payload.begin(), frame.payload.end());
      } else {
        reason = "connection closed by server";
        code = static_cast<std::uint16_t>(CloseCode::encoding);
      }
      report(Closed{std::move(reason), code});
      return;
    }
    // Control frames may arrive between fragments and leave the message in progress untouched.
    case FrameOpCode::pong:
      report(Pong{std::move(frame.payload)});
      return;
    case FrameOpCode::ping:
      report(Ping{std::move(frame.payload)});
      return;
    default:
      break;
  }

  // A continuation with nothing to continue fails, and so does a new start in the middle of a
  // message.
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
    // The first frame decides on compression for every continuation of the message.
    needsDecompression_ = frame.needsDecompression;
    utf8_.reset();
  }

  const std::size_t before = buffer_.size();
  if (needsDecompression_) {
    auto delegate = delegate_.lock();
    if (!delegate || !delegate->decompressInto(frame.payload, frame.isFin, buffer_, maxMessageSize_)) {
      failWith(WSError(ErrorType::compressionError, "Error on decompressing", 0));
      return;
    }
  } else if (frame.payload.size() <= maxMessageSize_ && before <= maxMessageSize_ - frame.payload.size()) {
    if (buffer_.empty()) {
      // The first piece is moved in without a copy.
      buffer_ = std::move(frame.payload);
    } else {
      buffer_.insert(buffer_.end(), frame.payload.begin(), frame.payload.end());
    }
  } else {
    fail("message too big", CloseCode::messageTooBig);
    return;
  }
  // Catches decompressed output that went past the limit.
  if (buffer_.size() > maxMessageSize_) {
    fail("message too big", CloseCode::messageTooBig);
    return;
  }
  ++frameCount_;

  // Frames the framer has already validated skip this check. Only the new bytes are fed, so the
  // validator carries a code point split across frames, and a sequence still open at the final
  // frame fails.
  if (isText_ && !frame.utf8Validated) {
    const auto added = std::span<const std::uint8_t>(buffer_).subspan(before);
    if (!utf8_.feed(added) || (frame.isFin && !utf8_.complete())) {
      fail("not valid UTF-8 data", CloseCode::encoding);
      return;
    }
  }
  if (!frame.isFin) return;
  if (isText_) {
    report(Text{std::string(buffer_.begin(), buffer_.end())});
  } else {
    // buffer_ is moved out, and reset then clears it.
    report(Binary{std::move(buffer_)});
  }
  reset();
}

}  // namespace velmora
