#include <velmora/websocket/ws_framer.hpp>

#include <velmora/websocket/data_extensions.hpp>

#include <openssl/rand.h>

#include <array>
#include <string>

namespace velmora {
namespace {

WSError protocolError(std::string message, CloseCode code = CloseCode::protocolError) {
  return WSError(ErrorType::protocolError, std::move(message), static_cast<std::uint16_t>(code));
}

WSFramer::ProcessEvent failed(WSError error) {
  return {WSFramer::ProcessEvent::Failed{makeError(std::move(error))}};
}

bool isSubstitutedCloseCode(std::uint16_t code) {
  return code < 1000 || (code >= 1004 && code <= 1006) || (code >= 1014 && code <= 2999);
}

// Masking keys must be unpredictable to the network; drawing them from the system's CSPRNG in
// blocks keeps that property without paying for a call per frame.
std::array<std::uint8_t, 4> maskingKey() {
  thread_local std::array<std::uint8_t, 1024> pool{};
  thread_local std::size_t used = pool.size();
  if (used + 4 > pool.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) throw std::runtime_error("no random bytes");
    used = 0;
  }
  std::array<std::uint8_t, 4> key;
  std::memcpy(key.data(), pool.data() + used, 4);
  used += 4;
  return key;
}

}  // namespace

FrameOpCode frameOpCodeFrom(std::uint8_t raw) {
  switch (raw) {
    case 0: return FrameOpCode::continueFrame;
    case 1: return FrameOpCode::textFrame;
    case 2: return FrameOpCode::binaryFrame;
    case 8: return FrameOpCode::connectionClose;
    case 9: return FrameOpCode::ping;
    case 10: return FrameOpCode::pong;
    default: return FrameOpCode::unknown;
  }
}

WSFramer::WSFramer(bool isServer) : isServer_(isServer) {}

void WSFramer::registerDelegate(std::weak_ptr<FramerEventClient> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<FramerEventClient> WSFramer::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void WSFramer::updateCompression(bool supports) { compressionEnabled_.store(supports, std::memory_order_relaxed); }

bool WSFramer::supportsCompression() { return compressionEnabled_.load(std::memory_order_relaxed); }

void WSFramer::add(std::vector<std::uint8_t> data) {
  std::weak_ptr<WSFramer> weak = weak_from_this();
  queue_.async([weak, data = std::move(data)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (self->buffer_.empty()) {
      self->buffer_ = std::move(data);
      self->readOffset_ = 0;
    } else {
      self->buffer_.insert(self->buffer_.end(), data.begin(), data.end());
    }
    self->parseBuffered();
  });
}

void WSFramer::parseBuffered() {
  auto client = delegate();
  while (true) {
    const std::span<const std::uint8_t> pending(buffer_.data() + readOffset_, buffer_.size() - readOffset_);
    auto event = process(pending);
    if (std::holds_alternative<ProcessEvent::NeedsMoreData>(event.value)) break;
    if (auto* failure = std::get_if<ProcessEvent::Failed>(&event.value)) {
      buffer_.clear();
      readOffset_ = 0;
      if (client) client->frameProcessed(FrameEvent{FrameEvent::Error{failure->error}});
      return;
    }
    auto& processed = std::get<ProcessEvent::ProcessedFrame>(event.value);
    readOffset_ += static_cast<std::size_t>(processed.used);
    const bool drained = readOffset_ >= buffer_.size();
    if (drained) {
      buffer_.clear();
      readOffset_ = 0;
    }
    if (client) client->frameProcessed(FrameEvent{std::move(processed.frame)});
    if (drained) return;
  }
  // Shift the unparsed tail to the front only once the consumed prefix is at least as long as
  // the tail, so each byte is moved a bounded number of times however the stream is cut.
  if (readOffset_ > 0 && readOffset_ >= buffer_.size() - readOffset_) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readOffset_));
    readOffset_ = 0;
  }
}

WSFramer::ProcessEvent WSFramer::process(std::span<const std::uint8_t> buffer) const {
  const std::size_t size = buffer.size();
  if (size < 2) return {ProcessEvent::NeedsMoreData{}};
  const std::uint8_t* bytes = buffer.data();

  const bool isFin = (bytes[0] & FinMask) != 0;
  const std::uint8_t rawOpcode = bytes[0] & OpCodeMask;
  const FrameOpCode opcode = frameOpCodeFrom(rawOpcode);
  const bool hasRSV = (bytes[0] & RSVMask) != 0;
  const bool isMasked = (bytes[1] & MaskMask) != 0;
  const std::uint8_t shortLength = bytes[1] & PayloadLenMask;

  const bool needsDecompression = compressionEnabled_.load(std::memory_order_relaxed) &&
                                  opcode != FrameOpCode::continueFrame && (bytes[0] & RSV1Mask) != 0;

  if (!isServer_ && (isMasked || hasRSV) && opcode != FrameOpCode::pong && !needsDecompression) {
    return failed(protocolError("masked and rsv data is not currently supported"));
  }
  const bool isControl = opcode == FrameOpCode::connectionClose || opcode == FrameOpCode::ping;
  const bool isData = opcode == FrameOpCode::binaryFrame || opcode == FrameOpCode::continueFrame ||
                      opcode == FrameOpCode::textFrame || opcode == FrameOpCode::pong;
  if (!isControl && !isData) return failed(protocolError("unknown opcode: " + std::to_string(rawOpcode)));
  if (isControl && !isFin) return failed(protocolError("control frames can't be fragmented"));
  if (isControl && shortLength > 125) {
    return failed(protocolError("payload length is longer than allowed for a control frame"));
  }

  std::uint64_t dataLength = shortLength;
  std::size_t offset = 2;
  if (shortLength == 127) {
    if (size < offset + 8) return {ProcessEvent::NeedsMoreData{}};
    dataLength = readUint64(bytes, offset);
    offset += 8;
  } else if (shortLength == 126) {
    if (size < offset + 2) return {ProcessEvent::NeedsMoreData{}};
    dataLength = readUint16(bytes, offset);
    offset += 2;
  }
  if (dataLength > maxMessageSize()) return failed(protocolError("message too big", CloseCode::messageTooBig));

  const std::size_t keyOffset = offset;
  // A server reads every client frame as masked. A client honours the MASK bit too (only a pong
  // or a compressed message start gets this far with it set): its key is not payload.
  const bool hasKey = isServer_ || isMasked;
  if (hasKey) offset += 4;
  if (size < offset || size - offset < dataLength) return {ProcessEvent::NeedsMoreData{}};
  const auto length = static_cast<std::size_t>(dataLength);

  Frame frame;
  frame.isFin = isFin;
  frame.needsDecompression = needsDecompression;
  frame.isMasked = isMasked;
  frame.opcode = opcode;
  frame.payloadLength = dataLength;

  std::size_t payloadStart = 0;
  if (opcode == FrameOpCode::connectionClose && length == 1) {
    frame.closeCode = static_cast<std::uint16_t>(CloseCode::protocolError);
    frame.payloadLength = 0;
    payloadStart = length;
  }
  if (length > 0 && payloadStart < length) {
    frame.payload = hasKey ? unmaskData(buffer, keyOffset, offset, length)
                           : std::vector<std::uint8_t>(bytes + offset, bytes + offset + length);
  }
  if (opcode == FrameOpCode::connectionClose && length >= 2) {
    std::uint16_t code = readUint16(frame.payload.data(), 0);
    if (isSubstitutedCloseCode(code)) code = static_cast<std::uint16_t>(CloseCode::protocolError);
    frame.closeCode = code;
    frame.payload.erase(frame.payload.begin(), frame.payload.begin() + 2);
    frame.payloadLength = dataLength - 2;
  }
  return {ProcessEvent::ProcessedFrame{std::move(frame), static_cast<std::int64_t>(offset + length)}};
}

std::vector<std::uint8_t> WSFramer::createWriteFrame(FrameOpCode opcode, std::span<const std::uint8_t> payload,
                                                     bool isCompressed) {
  const std::size_t length = payload.size();
  std::size_t offset = length < 126 ? 2 : length <= 0xFFFF ? 4 : 10;
  const bool masked = !isServer_;
  const std::size_t total = offset + (masked ? 4 : 0) + length;
  std::vector<std::uint8_t> frame(total);
  std::uint8_t* out = frame.data();

  out[0] = static_cast<std::uint8_t>(FinMask | static_cast<std::uint8_t>(opcode));
  if (isCompressed) out[0] |= RSV1Mask;
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(length);
  } else if (length <= 0xFFFF) {
    out[1] = 126;
    writeUint16(out, static_cast<std::uint16_t>(length), 2);
  } else {
    out[1] = 127;
    writeUint64(out, static_cast<std::uint64_t>(length), 2);
  }

  if (masked) {
    out[1] |= MaskMask;
    const auto key = maskingKey();
    std::memcpy(out + offset, key.data(), 4);
    offset += 4;
    if (length > 0) applyMask(payload.data(), out + offset, length, key.data());
  } else if (length > 0) {
    std::memcpy(out + offset, payload.data(), length);
  }
  return frame;
}

}  // namespace velmora
