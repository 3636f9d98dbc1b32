#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora {

// A message compression extension: reads what the server accepted in its handshake response,
// then inflates received and deflates outgoing payloads. An absent result means "use the bytes
// as they are".
class CompressionHandler {
public:
  virtual ~CompressionHandler() = default;
  virtual void load(const std::map<std::string, std::string>& headers) = 0;
  virtual std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data, bool isFinal) = 0;
  virtual std::optional<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> data) = 0;
};

}  // namespace velmora
