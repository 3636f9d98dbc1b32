#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora {

// What the handshake made of permessage-deflate on one connection.
enum class CompressionNegotiation {
  none,      // not offered back: nothing is compressed in either direction
  accepted,  // in use: RSV1 marks compressed messages
  invalid,   // the peer answered with something no offer allows: the handshake fails
};

// Appends `bytes` to `message`, stopping one byte past `maxSize` in total: enough to show the
// limit was broken without holding what lies beyond it.
inline void appendWithinLimit(std::vector<std::uint8_t>& message, std::span<const std::uint8_t> bytes,
                              std::uint64_t maxSize) {
  const std::uint64_t room = maxSize >= message.size() ? maxSize - message.size() + 1 : 0;
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room));
  message.insert(message.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
}

// A message compression extension: reads what the server accepted in its handshake response,
// then inflates received and deflates outgoing payloads.
//
// One handler may serve one connection after another: the owner calls reset() before each new
// connection (or load() does it), and takes the negotiated outcome from negotiation() after load().
class CompressionHandler {
public:
  virtual ~CompressionHandler() = default;
  // Reads the handshake response (header names in any case) and records the outcome.
  virtual void load(const std::map<std::string, std::string>& headers) = 0;
  // Absent result: nothing was negotiated in that direction, or the data is corrupt (receiving)
  // or could not be deflated (sending; then send the payload uncompressed).
  virtual std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data, bool isFinal) = 0;
  virtual std::optional<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> data) = 0;
  // Drops every piece of per-connection state: negotiated parameters, inflater and deflater
  // windows. Afterwards nothing is negotiated.
  virtual void reset() = 0;
  virtual CompressionNegotiation negotiation() const = 0;
  bool negotiated() const { return negotiation() == CompressionNegotiation::accepted; }
  // Inflates one frame of a compressed message onto the end of `message`; output may stop once
  // `message` holds more than `maxSize` bytes. False when the data cannot be inflated. This
  // default copies what decompress() returns; implementations inflate in place.
  virtual bool decompressInto(std::span<const std::uint8_t> data, bool isFinal, std::vector<std::uint8_t>& message,
                              std::uint64_t maxSize);
};

}  // namespace velmora
