/*
 * Accepts raw bytes as an Image only when they begin like a PNG or a JPEG, and takes the pixel
 * size from the header. PNG is tried first. A JPEG whose frame header cannot be found is still
 * accepted, with a size of 0 by 0. named reads a bundle's .png resource, passes it through
 * fromData, and on success records the name as the description.
 */
#include <velmora/ui/image.hpp>

#include <fstream>
#include <iterator>

namespace velmora::ui {
namespace {

// Reads `count` bytes (at most 4) as an unsigned big-endian value; the bytes 0x01 0x02 give 258.
// The caller must make sure that at + count fits within the span.
std::uint32_t bigEndian(std::span<const std::uint8_t> b, std::size_t at, std::size_t count) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < count; ++i) v = (v << 8) | b[at + i];
  return v;
}

// PNG: signature, then the IHDR chunk whose first eight bytes are width and height.
bool readPng(std::span<const std::uint8_t> b, std::uint32_t& w, std::uint32_t& h) {
  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 24 bytes is the 8-byte signature, the chunk's 4-byte length and 4-byte type, then the 8 bytes
  // that hold width and height.
  if (b.size() < 24 || !std::equal(std::begin(signature), std::end(signature), b.begin())) return false;
  if (b[12] != 'I' || b[13] != 'H' || b[14] != 'D' || b[15] != 'R') return false;
  w = bigEndian(b, 16, 4);
  h = bigEndian(b, 20, 4);
  return true;
}

// JPEG: SOI, then segments until a start-of-frame marker, which carries height and width.
bool readJpeg(std::span<const std::uint8_t> b, std::uint32_t& w, std::uint32_t& h) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF) return false;
  // The walk starts just after the SOI marker, at the first segment's 0xFF.
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    // Here, and at every other `return true` without a frame, width and height keep the zeros they
    // had in fromData.
    if (b[at] != 0xFF) return true;  // signature is right; size unknown
    const std::uint8_t marker = b[at + 1];
    // The segment length includes its own two bytes, so at 2 a length of 16 puts the next marker
    // at 20.
    const std::size_t length = bigEndian(b, at + 2, 2);
    // 0xC4, 0xC8 and 0xCC lie in the SOF range but are not frame headers.
    const bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    // After the marker and the length comes one precision byte, then height and width; at + 9
    // makes sure those four bytes exist.
    if (startOfFrame && at + 9 <= b.size()) {
      h = bigEndian(b, at + 5, 2);
      w = bigEndian(b, at + 7, 2);
      return true;
    }
    // A length below 2 would not move the walk forward, so it stops here instead of looping.
    if (length < 2) return true;
    at += 2 + length;
  }
  return true;
}

}  // namespace

std::optional<Image> Image::fromData(std::span<const std::uint8_t> bytes) {
  Image image;
  if (!readPng(bytes, image.width_, image.height_) && !readJpeg(bytes, image.width_, image.height_)) return std::nullopt;
  // Only accepted bytes are copied into the image.
  image.data_.assign(bytes.begin(), bytes.end());
  return image;
}

std::optional<Image> Image::named(const std::string& name, const platform::Bundle& bundle) {
  if (name.empty()) return std::nullopt;
  // Only a resource with the "png" extension is looked for, even though fromData would accept JPEG
  // bytes.
  const auto path = bundle.path(name, "png");
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto image = fromData(bytes);
  // The description is set only when the bytes made an image.
  if (image) image->description_ = name;
  return image;
}

}  // namespace velmora::ui
