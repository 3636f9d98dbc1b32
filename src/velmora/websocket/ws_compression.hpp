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
  void reset();

  int windowBits() const { return windowBits_; }
  bool inflateInitialized() const { return inflateInitialized_; }

private:
  void initialize();
  void teardown();
  void feed(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out, std::size_t maxOutput);

  z_stream strm_{};
  std::array<std::uint8_t, 8192> buffer_{};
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

// permessage-deflate as the client sees it: the decompressor serves server-to-client messages,
// the compressor client-to-server. Each direction exists only when the server named its window.
class WSCompression : public CompressionHandler {
public:
  static constexpr std::string_view headerWSExtensionName = "Sec-WebSocket-Extensions";

  void load(const std::map<std::string, std::string>& headers) override;
  std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data, bool isFinal) override;
  std::optional<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> data) override;

  // Inflated bytes of one message beyond this limit are not produced: the output stops one byte
  // past it, which the frame collector (holding the same limit) reports as "message too big".
  void setMaxMessageSize(std::uint64_t bytes) { maxMessageSize_ = bytes; }

  Decompressor* decompressor() const { return decompressor_.get(); }
  Compressor* compressor() const { return compressor_.get(); }
  bool decompressorTakeOver() const { return decompressorTakeOver_; }
  bool compressorTakeOver() const { return compressorTakeOver_; }

private:
  std::unique_ptr<Decompressor> decompressor_;
  std::unique_ptr<Compressor> compressor_;
  bool decompressorTakeOver_ = false;
  bool compressorTakeOver_ = false;
  std::uint64_t maxMessageSize_ = kDefaultMaxMessageSize;
  std::uint64_t inflatedThisMessage_ = 0;
};

}  // namespace velmora
