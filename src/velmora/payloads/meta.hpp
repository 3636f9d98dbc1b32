#pragma once

#include <velmora/payloads/codec.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

using payloads::field;

// The gateway's status envelope.
struct Meta {
  std::int64_t code = 0;
  std::optional<std::string> message;

  static constexpr std::string_view typeName = "Meta";
  static constexpr auto fields() { return std::tuple{field("code", &Meta::code), field("message", &Meta::message)}; }
};

}  // namespace velmora
