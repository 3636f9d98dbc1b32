#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

namespace velmora {

// Raised when a typed view of the first byte is asked of an empty buffer.
struct ByteError : std::runtime_error {
  ByteError() : std::runtime_error("empty byte buffer") {}
};

// Hands the address of the first byte to `body`; an empty buffer has no such byte.
template <class F>
decltype(auto) withUnsafeBytes(std::span<const std::uint8_t> data, F&& body) {
  if (data.empty()) throw ByteError();
  return body(data.data());
}

template <class F>
decltype(auto) withUnsafeMutableBytes(std::span<std::uint8_t> data, F&& body) {
  if (data.empty()) throw ByteError();
  return body(data.data());
}

// Big-endian integer access at an offset; callers check the bounds.
inline std::uint16_t readUint16(const std::uint8_t* bytes, std::size_t offset) {
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

inline std::uint64_t readUint64(const std::uint8_t* bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[offset + i];
  return value;
}

inline void writeUint16(std::uint8_t* bytes, std::uint16_t value, std::size_t offset) {
  bytes[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

inline void writeUint32(std::uint8_t* bytes, std::uint32_t value, std::size_t offset) {
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

inline void writeUint64(std::uint8_t* bytes, std::uint64_t value, std::size_t offset) {
  for (std::size_t i = 0; i < 8; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

// XORs `length` bytes from `in` into `out` with the 4-byte key, key byte i mod 4 against byte i.
// Runs with 32- or 64-byte vectors where the processor has them (aligned stores on long ranges,
// streaming stores on very long ones), on 64-bit words otherwise; `in` and `out` may be the same.
void applyMask(const std::uint8_t* in, std::uint8_t* out, std::size_t length, const std::uint8_t key[4]);

// Appends `length` bytes from `in` to `out`, XORed with `key` as applyMask does (key byte 0 against
// in[0]); a null key appends them as they are. `out` grows geometrically, so that repeated appends
// of a message's pieces move each byte a bounded number of times.
void appendMasked(std::vector<std::uint8_t>& out, const std::uint8_t* in, std::size_t length,
                  const std::uint8_t* key);

// A new buffer holding `length` bytes from `dataOffset`, unmasked with the key at `keyOffset`.
std::vector<std::uint8_t> unmaskData(std::span<const std::uint8_t> buffer, std::size_t keyOffset,
                                     std::size_t dataOffset, std::size_t length);

}  // namespace velmora
