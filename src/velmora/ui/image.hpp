#pragma once

#include <velmora/platform/bundle.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::ui {

// Decoded enough to be trusted: only PNG and JPEG bytes make an image, and the pixel size is read
// from their headers. The description (a resource name or an address) is what the renderer shows.
class Image {
public:
  static std::optional<Image> named(const std::string& name, const platform::Bundle& bundle);
  static std::optional<Image> fromData(std::span<const std::uint8_t> bytes);

  const std::vector<std::uint8_t>& data() const { return data_; }
  std::uint32_t pixelWidth() const { return width_; }
  std::uint32_t pixelHeight() const { return height_; }
  const std::string& description() const { return description_; }
  void setDescription(std::string description) { description_ = std::move(description); }

private:
  std::vector<std::uint8_t> data_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::string description_;
};

}  // namespace velmora::ui
