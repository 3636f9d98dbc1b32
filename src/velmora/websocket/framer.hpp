#pragma once

#include <velmora/websocket/ws_error.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace velmora {

inline constexpr std::uint8_t FinMask = 0x80;
inline constexpr std::uint8_t OpCodeMask = 0x0F;
inline constexpr std::uint8_t RSVMask = 0x70;
inline constexpr std::uint8_t RSV1Mask = 0x40;
inline constexpr std::uint8_t MaskMask = 0x80;
inline constexpr std::uint8_t PayloadLenMask = 0x7F;
// Head room added to the payload size when an outgoing frame buffer is allocated.
inline constexpr int MaxFrameSize = 32;

// One limit per connection governs the size of a message at every stage: the framer (bytes on
// the wire), the collector (the assembled message) and the inflater (the inflated message). A
// breach fails the connection with 1009. The owner of a connection sets the same value on all
// three; without that, this is the limit.
inline constexpr std::uint64_t kDefaultMaxMessageSize = 100ULL * 1024 * 1024;

// The header of one frame: at most 14 bytes (two, eight of length, four of masking key).
struct FrameHeader {
  std::array<std::uint8_t, 14> bytes{};
  std::uint8_t size = 0;
};

enum class FrameOpCode : std::uint8_t {
  continueFrame = 0,
  textFrame = 1,
  binaryFrame = 2,
  connectionClose = 8,
  ping = 9,
  pong = 10,
  unknown = 100,
};

// Maps a received 4-bit opcode; values without a case become `unknown`.
FrameOpCode frameOpCodeFrom(std::uint8_t raw);

enum class CloseCode : std::uint16_t {
  normal = 1000,
  goingAway = 1001,
  protocolError = 1002,
  protocolUnhandledType = 1003,
  noStatusReceived = 1005,
  encoding = 1007,
  policyViolated = 1008,
  messageTooBig = 1009,
};

struct Frame {
  bool isFin = false;
  bool needsDecompression = false;
  bool isMasked = false;
  FrameOpCode opcode = FrameOpCode::unknown;
  // The announced length, less the two code bytes of a close frame that carries a code.
  std::uint64_t payloadLength = 0;
  std::vector<std::uint8_t> payload;
  // For a close frame the received (or substituted) status code, otherwise 1000.
  std::uint16_t closeCode = static_cast<std::uint16_t>(CloseCode::normal);
  // The framer has already checked this payload as part of its text message's UTF-8 (it does so
  // for uncompressed text, as the bytes arrive); the collector then need not check it again.
  bool utf8Validated = false;
};

struct FrameEvent {
  struct Error {
    std::exception_ptr error;
  };
  std::variant<Frame, Error> value;

  const Frame* frame() const { return std::get_if<Frame>(&value); }
  std::exception_ptr error() const {
    const auto* e = std::get_if<Error>(&value);
    return e ? e->error : nullptr;
  }
};

class FramerEventClient {
public:
  virtual ~FramerEventClient() = default;
  virtual void frameProcessed(FrameEvent event) = 0;
};

class Framer {
public:
  virtual ~Framer() = default;
  virtual void add(std::vector<std::uint8_t> data) = 0;
  virtual void registerDelegate(std::weak_ptr<FramerEventClient> delegate) = 0;
  virtual std::vector<std::uint8_t> createWriteFrame(FrameOpCode opcode, std::span<const std::uint8_t> payload,
                                                     bool isCompressed) = 0;
  // Whether permessage-deflate was negotiated on this connection: only then is RSV1 allowed (on
  // the first frame of a text or binary message) and such a message marked for inflation. Set it
  // from the handshake's outcome, before the first frame arrives.
  virtual void updateCompression(bool supports) = 0;
  virtual bool supportsCompression() = 0;
};

}  // namespace velmora
