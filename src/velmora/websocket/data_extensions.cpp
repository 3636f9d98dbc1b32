#include <velmora/websocket/data_extensions.hpp>

namespace velmora {

void applyMask(const std::uint8_t* in, std::uint8_t* out, std::size_t length, const std::uint8_t key[4]) {
  std::uint8_t pattern[8];
  for (int i = 0; i < 8; ++i) pattern[i] = key[i & 3];
  std::uint64_t word;
  std::memcpy(&word, pattern, 8);
  std::size_t i = 0;
  // memcpy keeps the word access free of alignment and aliasing assumptions; compilers turn
  // this loop into plain (often vector) loads and stores.
  for (; i + 32 <= length; i += 32) {
    std::uint64_t a, b, c, d;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, in + i + 8, 8);
    std::memcpy(&c, in + i + 16, 8);
    std::memcpy(&d, in + i + 24, 8);
    a ^= word;
    b ^= word;
    c ^= word;
    d ^= word;
    std::memcpy(out + i, &a, 8);
    std::memcpy(out + i + 8, &b, 8);
    std::memcpy(out + i + 16, &c, 8);
    std::memcpy(out + i + 24, &d, 8);
  }
  for (; i + 8 <= length; i += 8) {
    std::uint64_t a;
    std::memcpy(&a, in + i, 8);
    a ^= word;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < length; ++i) out[i] = in[i] ^ key[i & 3];
}

std::vector<std::uint8_t> unmaskData(std::span<const std::uint8_t> buffer, std::size_t keyOffset,
                                     std::size_t dataOffset, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  if (length > 0) applyMask(buffer.data() + dataOffset, out.data(), length, buffer.data() + keyOffset);
  return out;
}

}  // namespace velmora
