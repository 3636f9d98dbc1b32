#pragma once

#include <velmora/websocket/compression.hpp>
#include <velmora/websocket/framer.hpp>

#include <zlib.h>

#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <string_view>

namespace velmora {

// Raw-DEFLATE inflater for one direction of permessage-deflate.
class Decompressor {
public:
  // Absent when zlib refuses the window size.
  static std::unique_ptr<Decompressor> make(int windowBits);
  struct Key {
    explicit Key() = default;
  };
  Decompressor(Key, int windowBits);  // use make()
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Inflates one frame payload; with `finish` the empty stored block that the sender stripped
  // is fed too. Output stops once it exceeds `maxOutput` bytes (the caller treats that as a
  // breach of its size limit). Throws WSError on corrupt input.
  std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> data, bool finish,
                                       std::size_t maxOutput = std::numeric_limits<std::size_t>::max());
  // The same, inflating straight onto the end of `out`; output stops once `out` holds more than
  // `maxSize` bytes.
  void decompressInto(std::span<const std::uint8_t> data, bool finish, std::vector<std::uint8_t>& out,
                      std::size_t maxSize = std::numeric_limits<std::size_t>::max());
  void reset();

  int windowBits() const { return windowBits_; }
  bool inflateInitialized() const { return inflateInitialized_; }

private:
  void initialize();
  void teardown();
  void feed(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out, std::size_t maxSize);

  z_stream strm_{};
  bool inflateInitialized_ = false;
  const int windowBits_;
};

// Raw-DEFLATE deflater for one direction of permessage-deflate.
class Compressor {
public:
  static std::unique_ptr<Compressor> make(int windowBits);
  struct Key {
    explicit Key() = default;
  };
  Compressor(Key, int windowBits);  // use make()
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Deflates one whole message with a sync flush and strips the 00 00 FF FF tail. Throws WSError.
  std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data);
  void reset();

  int windowBits() const { return windowBits_; }
  bool deflateInitialized() const { return deflateInitialized_; }

private:
  void initialize();
  void teardown();

  z_stream strm_{};
  std::array<std::uint8_t, 8192> buffer_{};
  bool deflateInitialized_ = false;
  const int windowBits_;
};

// permessage-deflate (RFC 7692) for one connection, in either role.
//
// Client: load() reads the server's response. Any accepted form creates the inflater; a missing
// window size means 15. The deflater follows client_max_window_bits, except that a limit of 8
// leaves us without one: zlib cannot deflate raw data within a 256-byte window, so our messages
// then go out uncompressed (RSV1 clear), which RFC 7692 allows, and nothing is sent that the
// server could not inflate. A response naming another extension, several extensions, an
// unknown, duplicate or malformed parameter (a window size is 8 to 15 in plain decimal, without
// leading zeros), or `server_max_window_bits` without a value is `invalid`: the handshake must
// fail.
//
// Server: acceptOffer() picks the first acceptable offer of a client's request and answers it;
// then the inflater serves client-to-server messages and the deflater the other direction.
class WSCompression : public CompressionHandler {
public:
  static constexpr std::string_view headerWSExtensionName = "Sec-WebSocket-Extensions";

  void load(const std::map<std::string, std::string>& headers) override;
  std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data, bool isFinal) override;
  std::optional<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> data) override;
  void reset() override;
  CompressionNegotiation negotiation() const override { return negotiation_; }
  bool decompressInto(std::span<const std::uint8_t> data, bool isFinal, std::vector<std::uint8_t>& message,
                      std::uint64_t maxSize) override;

  // Server role: reads the request's "Sec-WebSocket-Extensions" (names in any case; several
  // comma-separated offers) and takes the first offer it can honour. Returns the value for the
  // response's "Sec-WebSocket-Extensions" header, or none (then nothing is negotiated). Our
  // deflater follows server_max_window_bits and server_no_context_takeover (with a limit of 8
  // there is none, and our messages go out uncompressed), our inflater client_max_window_bits
  // and client_no_context_takeover.
  std::optional<std::string> acceptOffer(const std::map<std::string, std::string>& requestHeaders);

  // Limit of the inflated size of one message for decompress(); decompressInto() takes the
  // caller's. Output stops one byte past it, which the frame collector (holding the same limit)
  // reports as "message too big".
  void setMaxMessageSize(std::uint64_t bytes) { maxMessageSize_ = bytes; }

  Decompressor* decompressor() const { return decompressor_.get(); }
  Compressor* compressor() const { return compressor_.get(); }
  // True when the inflater (or deflater) starts every message with an empty window.
  bool decompressorTakeOver() const { return decompressorTakeOver_; }
  bool compressorTakeOver() const { return compressorTakeOver_; }

private:
  std::unique_ptr<Decompressor> decompressor_;
  std::unique_ptr<Compressor> compressor_;
  bool decompressorTakeOver_ = false;
  bool compressorTakeOver_ = false;
  CompressionNegotiation negotiation_ = CompressionNegotiation::none;
  std::uint64_t maxMessageSize_ = kDefaultMaxMessageSize;
  std::uint64_t inflatedThisMessage_ = 0;
};

}  // namespace velmora
