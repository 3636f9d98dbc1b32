#include <velmora/websocket/ws_framer.hpp>

#include <velmora/platform/lane_buffers.hpp>
#include <velmora/websocket/data_extensions.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace velmora {
namespace {

WSError protocolError(std::string message, CloseCode code = CloseCode::protocolError) {
  return WSError(ErrorType::protocolError, std::move(message), static_cast<std::uint16_t>(code));
}

WSFramer::ProcessEvent::Failed failure(WSError error) { return {makeError(std::move(error))}; }

WSFramer::ProcessEvent failed(WSError error) { return {failure(std::move(error))}; }

// Codes a peer may not send (RFC 6455 section 7.4): they are read as a protocol error. 1014 is
// registered since, but is kept out with 1015 and the unassigned range.
bool isSubstitutedCloseCode(std::uint16_t code) {
  return code < 1000 || (code >= 1004 && code <= 1006) || (code >= 1014 && code <= 2999) || code >= 5000;
}

// Masking keys must be unpredictable to the network; drawing them from the system's CSPRNG in
// blocks keeps that property without paying for a call per frame.
// From this payload size on, a frame that arrives in pieces is gathered apart from the buffer.
constexpr std::uint64_t kLongFrameBytes = 16 * 1024;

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

WSFramer::WSFramer(bool isServer, const platform::SerialQueue* companion)
    : queue_("com.tarnel.wirelark.wsframer", companion), isServer_(isServer) {}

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

void WSFramer::reset() {
  std::weak_ptr<WSFramer> weak = weak_from_this();
  queue_.async([weak] {
    if (auto self = weak.lock()) self->clearState();
  });
}

void WSFramer::clearState() {
  buffer_.clear();
  readOffset_ = 0;
  messageActive_ = false;
  messageCompressed_ = false;
  checkingText_ = false;
  messageBytes_ = 0;
  utf8_.reset();
  frameEntered_ = false;
  frameChecked_ = 0;
  longFrame_.reset();
  longFrameError_ = nullptr;
  message_ = {};
}

// A continuation of an uncompressed message always follows a first fragment that was joined.
bool WSFramer::joins(FrameOpCode opcode, bool fin) const {
  return !messageCompressed_ && (!fin || opcode == FrameOpCode::continueFrame);
}

void WSFramer::add(std::vector<std::uint8_t> data) {
  std::weak_ptr<WSFramer> weak = weak_from_this();
  // Usually called from the transport's read handler with this queue idle: parsing right there
  // saves a thread hand-off per read.
  queue_.dispatch([weak, data = std::move(data)]() mutable {
    if (auto self = weak.lock()) self->consume(data);
  });
}

void WSFramer::addNow(std::span<const std::uint8_t> data) { consume(data); }

namespace {

bool isDataOpcode(FrameOpCode opcode) {
  return opcode == FrameOpCode::textFrame || opcode == FrameOpCode::binaryFrame ||
         opcode == FrameOpCode::continueFrame;
}

}  // namespace

// Frames are parsed straight from the bytes handed in. Only an incomplete frame's bytes are kept
// in buffer_ (or, for a long data frame, its payload in longFrame_), and the next read tops them
// up by what that frame still needs, so that no payload byte is copied into the buffer only to be
// copied out again.
void WSFramer::consume(std::span<const std::uint8_t> data) {
  auto client = delegate();
  const auto failWith = [&](std::exception_ptr error) {
    clearState();
    if (client) client->frameProcessed(FrameEvent{FrameEvent::Error{std::move(error)}});
  };
  while (true) {
    Frame frame;
    bool isData = true;
    bool fin = false;
    // Set when the frame's payload went onto message_ (from this offset) instead of into `frame`.
    std::optional<std::size_t> joinedFrom;
    if (longFrame_) {
      if (readOffset_ < buffer_.size()) {
        const std::span<const std::uint8_t> buffered(buffer_.data() + readOffset_, buffer_.size() - readOffset_);
        const std::size_t n = continueLongFrame(buffered);
        readOffset_ += n;
        if (readOffset_ >= buffer_.size()) {
          buffer_.clear();
          readOffset_ = 0;
        }
      }
      if (!data.empty() && buffer_.empty()) data = data.subspan(continueLongFrame(data));
      if (longFrameError_) return failWith(std::exchange(longFrameError_, nullptr));
      if (longFrame_->filled < longFrame_->header.length) break;
      const Header& header = longFrame_->header;
      frame.isFin = fin = header.fin;
      frame.needsDecompression = header.rsv1;
      frame.isMasked = header.masked;
      frame.opcode = header.opcode;
      frame.payloadLength = header.length;
      frame.payload = std::move(longFrame_->payload);
      frame.payload.resize(longFrame_->filled);
      longFrame_.reset();
      if (joins(frame.opcode, fin)) {
        joinedFrom = message_.size();
        if (message_.empty()) {
          message_ = std::move(frame.payload);
        } else {
          message_.insert(message_.end(), frame.payload.begin(), frame.payload.end());
        }
      }
    } else {
      const bool fromBuffer = readOffset_ < buffer_.size();
      if (fromBuffer) topUp(data);
      const std::span<const std::uint8_t> pending =
          fromBuffer ? std::span<const std::uint8_t>(buffer_.data() + readOffset_, buffer_.size() - readOffset_) : data;
      // Consumes `n` bytes of the frame at the front, wherever it is parsed from.
      const auto advance = [&](std::size_t n) {
        if (!fromBuffer) {
          data = data.subspan(n);
          return;
        }
        readOffset_ += n;
        if (readOffset_ >= buffer_.size()) {
          buffer_.clear();
          readOffset_ = 0;
        }
      };
      // Keeps the incomplete frame at the front for the next read.
      const auto keep = [&] {
        if (fromBuffer) return;
        buffer_.assign(data.begin(), data.end());
        readOffset_ = 0;
        data = {};
      };
      if (pending.empty()) return;
      auto parsed = parseHeader(pending);
      if (std::holds_alternative<ProcessEvent::NeedsMoreData>(parsed)) {
        keep();
        return;
      }
      if (auto* failure = std::get_if<ProcessEvent::Failed>(&parsed)) return failWith(failure->error);
      const Header& header = std::get<Header>(parsed);
      if (!frameEntered_) {
        if (auto error = enterFrame(header)) return failWith(std::move(error));
        frameEntered_ = true;
      }
      isData = isDataOpcode(header.opcode);
      const std::size_t available = pending.size() - header.payloadOffset;
      if (available < header.length) {
        if (isData && header.length >= kLongFrameBytes) {
          // The size was checked against the limit on entering the frame. What is reserved ahead
          // is bounded all the same: a peer may announce far more than it ever sends, and the
          // buffer grows as the bytes really arrive.
          constexpr std::uint64_t kMostReservedAhead = 16 * 1024 * 1024;
          LongFrame& long_ = longFrame_.emplace(LongFrame{header, {}, {}, 0});
          if (header.masked) std::memcpy(long_.key.data(), pending.data() + header.keyOffset, 4);
          long_.payload = platform::takeLaneBuffer(static_cast<std::size_t>(std::min(header.length, kMostReservedAhead)));
          advance(header.payloadOffset);
          continue;
        }
        if (auto error = checkPartialText(pending, header)) return failWith(std::move(error));
        keep();
        return;
      }
      fin = header.fin;
      if (isData && joins(header.opcode, fin)) {
        joinedFrom = message_.size();
        appendMasked(message_, pending.data() + header.payloadOffset, static_cast<std::size_t>(header.length),
                     header.masked ? pending.data() + header.keyOffset : nullptr);
      } else {
        frame = buildFrame(pending, header);
      }
      advance(header.payloadOffset + static_cast<std::size_t>(header.length));
    }

    if (isData && checkingText_) {
      const auto rest = joinedFrom ? std::span<const std::uint8_t>(message_).subspan(*joinedFrom + frameChecked_)
                                   : std::span<const std::uint8_t>(frame.payload).subspan(frameChecked_);
      if (!utf8_.feed(rest) || (fin && !utf8_.complete())) {
        return failWith(makeError(protocolError("not valid UTF-8 data", CloseCode::encoding)));
      }
      frame.utf8Validated = true;
    }
    if (isData && fin) {
      messageActive_ = false;
      checkingText_ = false;
    }
    frameEntered_ = false;
    frameChecked_ = 0;

    const bool drained = data.empty() && readOffset_ >= buffer_.size();
    if (joinedFrom) {
      if (!fin) {
        if (drained) return;
        continue;
      }
      // The last fragment: the message goes on as one frame.
      frame = Frame{};
      frame.isFin = true;
      frame.isMasked = isServer_;  // every fragment was, as its side requires
      frame.opcode = messageOpcode_;
      frame.payloadLength = message_.size();
      frame.payload = std::exchange(message_, {});
      frame.utf8Validated = frame.opcode == FrameOpCode::textFrame;
    }
    if (client) client->frameProcessed(FrameEvent{std::move(frame)});
    if (drained) return;
  }
}

// Moves bytes from the front of `data` behind the incomplete frame kept in buffer_, as many as
// that frame still lacks (its header, then a short frame's payload) and no more: a long data
// frame's payload goes to longFrame_ instead, and the frames after it are parsed in place.
void WSFramer::topUp(std::span<const std::uint8_t>& data) {
  constexpr std::size_t kLongestHeader = 14;
  // Taking a whole header's worth may take the start of the next frame too; what is consumed goes
  // first, so the buffer never holds more than about one short frame.
  if (readOffset_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readOffset_));
    readOffset_ = 0;
  }
  while (!data.empty()) {
    const std::span<const std::uint8_t> buffered(buffer_.data() + readOffset_, buffer_.size() - readOffset_);
    const auto parsed = parseHeader(buffered);
    std::size_t want = 0;
    if (std::holds_alternative<ProcessEvent::NeedsMoreData>(parsed)) {
      want = kLongestHeader;
    } else if (const auto* header = std::get_if<Header>(&parsed)) {
      const bool long_ = isDataOpcode(header->opcode) && header->length >= kLongFrameBytes;
      const std::uint64_t whole = header->payloadOffset + header->length;
      if (!long_ && whole > buffered.size()) want = static_cast<std::size_t>(whole - buffered.size());
    }
    if (want == 0) return;
    const std::size_t n = std::min(want, data.size());
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
  }
}

std::size_t WSFramer::continueLongFrame(std::span<const std::uint8_t> in) {
  LongFrame& long_ = *longFrame_;
  const std::size_t have = long_.filled;
  const std::size_t n = std::min(static_cast<std::size_t>(long_.header.length) - have, in.size());
  if (n == 0 || longFrameError_) return n;
  long_.payload.resize(have);  // room made for direct reads that this read did not use
  const auto key = long_.keyAt(have);
  appendMasked(long_.payload, in.data(), n, long_.header.masked ? key.data() : nullptr);
  long_.filled += n;
  checkLongFrameText(have);
  return n;
}

void WSFramer::checkLongFrameText(std::size_t from) {
  if (!checkingText_) return;
  const std::size_t filled = longFrame_->filled;
  if (!utf8_.feed(std::span<const std::uint8_t>(longFrame_->payload).subspan(from, filled - from))) {
    longFrameError_ = makeError(protocolError("not valid UTF-8 data", CloseCode::encoding));
  }
  frameChecked_ = filled;
}

std::span<std::uint8_t> WSFramer::directReadSpace(std::size_t most) {
  // Only in the middle of a long frame, and only for a good part of it: the frame's last few
  // bytes go through the read buffer with whatever follows them.
  constexpr std::size_t kLeast = 16 * 1024;
  if (!longFrame_ || longFrameError_ || readOffset_ < buffer_.size()) return {};
  auto& payload = longFrame_->payload;
  const std::size_t from = longFrame_->filled;
  const std::size_t n = std::min(static_cast<std::size_t>(longFrame_->header.length) - from, most);
  if (n < kLeast) return {};
  // The room is made once, as the payload grows (zeroed, unless the buffer was a kept one that had
  // the size already); room a short read left unused is used next time.
  if (payload.size() < from + n) payload.resize(from + n);
  directFrom_ = from;
  return {payload.data() + from, n};
}

void WSFramer::addDirect(std::size_t n) {
  if (!longFrame_ || !directFrom_) return;
  LongFrame& long_ = *longFrame_;
  const std::size_t from = *std::exchange(directFrom_, std::nullopt);
  long_.filled += n;
  if (long_.header.masked && n > 0) {
    const auto key = long_.keyAt(from);
    applyMask(long_.payload.data() + from, long_.payload.data() + from, n, key.data());
  }
  checkLongFrameText(from);
  consume({});
}

std::exception_ptr WSFramer::enterFrame(const Header& header) {
  switch (header.opcode) {
    case FrameOpCode::textFrame:
    case FrameOpCode::binaryFrame:
      if (messageActive_) return makeError(protocolError("second and beyond of fragment message must be a continue frame"));
      messageActive_ = true;
      messageOpcode_ = header.opcode;
      messageCompressed_ = header.rsv1;
      checkingText_ = header.opcode == FrameOpCode::textFrame && !header.rsv1;
      messageBytes_ = 0;
      utf8_.reset();
      break;
    case FrameOpCode::continueFrame:
      // Refused at its header, as the collector would refuse it once whole: a continuation
      // that continues nothing has no message whose limit could bound what it announces.
      if (!messageActive_) return makeError(protocolError("first frame can't be a continue frame"));
      break;
    default:
      return nullptr;  // control frames are short and checked in parseHeader
  }
  const std::uint64_t limit = maxMessageSize();
  const std::uint64_t allowed = messageCompressed_ ? limit + limit / 4096 + 64 : limit;
  if (header.length > allowed || messageBytes_ > allowed - header.length) {
    return makeError(protocolError("message too big", CloseCode::messageTooBig));
  }
  messageBytes_ += header.length;
  return nullptr;
}

// Checks the bytes of an incomplete text frame that have arrived, so that a peer sending bad
// text is refused without waiting for the rest of a long frame.
std::exception_ptr WSFramer::checkPartialText(std::span<const std::uint8_t> buffer, const Header& header) {
  if (!checkingText_ || header.opcode == FrameOpCode::connectionClose || header.opcode == FrameOpCode::ping ||
      header.opcode == FrameOpCode::pong) {
    return nullptr;
  }
  const std::size_t available = buffer.size() - header.payloadOffset;
  if (available <= frameChecked_) return nullptr;
  const std::uint8_t* data = buffer.data() + header.payloadOffset;
  bool valid = true;
  if (header.masked) {
    std::uint8_t chunk[4096];
    for (std::size_t at = frameChecked_; valid && at < available;) {
      const std::size_t n = std::min(sizeof chunk, available - at);
      std::uint8_t key[4];
      for (std::size_t k = 0; k < 4; ++k) key[k] = buffer[header.keyOffset + (at + k) % 4];
      applyMask(data + at, chunk, n, key);
      valid = utf8_.feed(std::span<const std::uint8_t>(chunk, n));
      at += n;
    }
  } else {
    valid = utf8_.feed(std::span<const std::uint8_t>(data + frameChecked_, available - frameChecked_));
  }
  frameChecked_ = available;
  if (!valid) return makeError(protocolError("not valid UTF-8 data", CloseCode::encoding));
  return nullptr;
}

WSFramer::HeaderEvent WSFramer::parseHeader(std::span<const std::uint8_t> buffer) const {
  const std::size_t size = buffer.size();
  if (size < 2) return ProcessEvent::NeedsMoreData{};
  const std::uint8_t* bytes = buffer.data();

  Header header;
  header.fin = (bytes[0] & FinMask) != 0;
  const std::uint8_t rawOpcode = bytes[0] & OpCodeMask;
  header.opcode = frameOpCodeFrom(rawOpcode);
  header.rsv1 = (bytes[0] & RSV1Mask) != 0;
  header.masked = (bytes[1] & MaskMask) != 0;
  const std::uint8_t shortLength = bytes[1] & PayloadLenMask;
  const bool startsMessage = header.opcode == FrameOpCode::textFrame || header.opcode == FrameOpCode::binaryFrame;

  // No extension defines RSV2 or RSV3; RSV1 is permessage-deflate's and marks only the first
  // frame of a message, on a connection that negotiated it.
  const bool rsvAllowed = (bytes[0] & (RSVMask & ~RSV1Mask)) == 0 &&
                          (!header.rsv1 || (startsMessage && compressionEnabled_.load(std::memory_order_relaxed)));
  if (!rsvAllowed || (!isServer_ && header.masked)) {
    return failure(protocolError("masked and rsv data is not currently supported"));
  }
  if (isServer_ && !header.masked) return failure(protocolError("client frames must be masked"));
  const bool isControl = header.opcode == FrameOpCode::connectionClose || header.opcode == FrameOpCode::ping ||
                         header.opcode == FrameOpCode::pong;
  if (!isControl && !startsMessage && header.opcode != FrameOpCode::continueFrame) {
    return failure(protocolError("unknown opcode: " + std::to_string(rawOpcode)));
  }
  if (isControl && !header.fin) return failure(protocolError("control frames can't be fragmented"));
  if (isControl && shortLength > 125) {
    return failure(protocolError("payload length is longer than allowed for a control frame"));
  }

  header.length = shortLength;
  std::size_t offset = 2;
  if (shortLength == 127) {
    if (size < offset + 8) return ProcessEvent::NeedsMoreData{};
    header.length = readUint64(bytes, offset);
    if ((header.length >> 63) != 0) return failure(protocolError("payload length has the most significant bit set"));
    offset += 8;
  } else if (shortLength == 126) {
    if (size < offset + 2) return ProcessEvent::NeedsMoreData{};
    header.length = readUint16(bytes, offset);
    offset += 2;
  }
  header.keyOffset = offset;
  if (header.masked) offset += 4;
  if (size < offset) return ProcessEvent::NeedsMoreData{};
  header.payloadOffset = offset;
  return header;
}

Frame WSFramer::buildFrame(std::span<const std::uint8_t> buffer, const Header& header) const {
  const auto length = static_cast<std::size_t>(header.length);
  const std::uint8_t* bytes = buffer.data();
  Frame frame;
  frame.isFin = header.fin;
  frame.needsDecompression = header.rsv1;
  frame.isMasked = header.masked;
  frame.opcode = header.opcode;
  frame.payloadLength = header.length;

  if (header.opcode == FrameOpCode::connectionClose && length == 1) {
    frame.closeCode = static_cast<std::uint16_t>(CloseCode::protocolError);
    frame.payloadLength = 0;
    return frame;
  }
  if (length > 0) {
    frame.payload = platform::takeLaneBuffer(length);
    frame.payload.clear();
    appendMasked(frame.payload, bytes + header.payloadOffset, length,
                 header.masked ? bytes + header.keyOffset : nullptr);
  }
  if (header.opcode == FrameOpCode::connectionClose && length >= 2) {
    std::uint16_t code = readUint16(frame.payload.data(), 0);
    if (isSubstitutedCloseCode(code)) code = static_cast<std::uint16_t>(CloseCode::protocolError);
    frame.closeCode = code;
    frame.payload.erase(frame.payload.begin(), frame.payload.begin() + 2);
    frame.payloadLength = header.length - 2;
  }
  return frame;
}

WSFramer::ProcessEvent WSFramer::process(std::span<const std::uint8_t> buffer) const {
  auto parsed = parseHeader(buffer);
  if (auto* failure = std::get_if<ProcessEvent::Failed>(&parsed)) return {std::move(*failure)};
  const auto* header = std::get_if<Header>(&parsed);
  if (!header) return {ProcessEvent::NeedsMoreData{}};
  // Judged on the header alone: a frame that is too big is refused before its bytes are awaited.
  if (header->length > maxMessageSize() + (header->rsv1 ? maxMessageSize() / 4096 + 64 : 0)) {
    return failed(protocolError("message too big", CloseCode::messageTooBig));
  }
  if (buffer.size() - header->payloadOffset < header->length) return {ProcessEvent::NeedsMoreData{}};
  const auto used = static_cast<std::int64_t>(header->payloadOffset + header->length);
  return {ProcessEvent::ProcessedFrame{buildFrame(buffer, *header), used}};
}

std::size_t WSFramer::frameSize(std::size_t payloadLength) const {
  return (payloadLength < 126 ? 2 : payloadLength <= 0xFFFF ? 4 : 10) + (isServer_ ? 0 : 4) + payloadLength;
}

std::size_t WSFramer::writeHeader(FrameOpCode opcode, std::size_t length, bool isCompressed, std::uint8_t* out,
                                  std::array<std::uint8_t, 4>& key) const {
  std::size_t headerSize = length < 126 ? 2 : length <= 0xFFFF ? 4 : 10;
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
  if (!isServer_) {
    out[1] |= MaskMask;
    key = maskingKey();
    std::memcpy(out + headerSize, key.data(), 4);
    headerSize += 4;
  }
  return headerSize;
}

std::size_t WSFramer::encodeFrame(FrameOpCode opcode, std::span<const std::uint8_t> payload, bool isCompressed,
                                  std::uint8_t* out) const {
  std::array<std::uint8_t, 4> key{};
  const std::size_t headerSize = writeHeader(opcode, payload.size(), isCompressed, out, key);
  if (payload.empty()) return headerSize;
  if (isServer_) {
    std::memcpy(out + headerSize, payload.data(), payload.size());
  } else {
    applyMask(payload.data(), out + headerSize, payload.size(), key.data());
  }
  return headerSize + payload.size();
}

FrameHeader WSFramer::encodeInPlace(FrameOpCode opcode, std::span<std::uint8_t> payload, bool isCompressed) const {
  FrameHeader header;
  std::array<std::uint8_t, 4> key{};
  header.size = static_cast<std::uint8_t>(writeHeader(opcode, payload.size(), isCompressed, header.bytes.data(), key));
  if (!isServer_ && !payload.empty()) applyMask(payload.data(), payload.data(), payload.size(), key.data());
  return header;
}

std::vector<std::uint8_t> WSFramer::createWriteFrame(FrameOpCode opcode, std::span<const std::uint8_t> payload,
                                                     bool isCompressed) {
  std::uint8_t header[14];
  std::array<std::uint8_t, 4> key{};
  const std::size_t headerSize = writeHeader(opcode, payload.size(), isCompressed, header, key);
  // Filled by copying rather than sized first (sizing zeroes the whole buffer, a pass as costly
  // as the masking), and masked piece by piece right after each piece is copied, while it is
  // still in the first-level cache.
  std::vector<std::uint8_t> frame;
  frame.reserve(headerSize + payload.size());
  frame.insert(frame.end(), header, header + headerSize);
  constexpr std::size_t kPiece = 16 * 1024;  // a multiple of 4 keeps the key in phase
  for (std::size_t at = 0; at < payload.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, payload.size() - at);
    std::uint8_t* piece = frame.data() + frame.size();
    frame.insert(frame.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                 payload.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (!isServer_) applyMask(piece, piece, n, key.data());
  }
  return frame;
}

}  // namespace velmora
