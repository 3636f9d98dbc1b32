#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::sandbox {

/// The pictures the sandbox serves under /sandbox/static/NAME.png, as PNG bytes: "shaparak" (the
/// card switch's logo, a butterfly), "merchant" (the merchant's avatar) and "merchant-logo". They
/// are drawn here, by code, so that the screens and the browser page show something a payer can
/// recognise without shipping anyone's artwork. std::nullopt for any other name.
std::optional<std::vector<std::uint8_t>> staticImage(std::string_view name);

}  // namespace velmora::sandbox
