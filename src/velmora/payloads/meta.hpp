/*
 * Declares the gateway's status envelope for the codec: an integer code that defaults to 0 and a
 * message that may be absent.
 */
#pragma once

#include <velmora/payloads/codec.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// The gateway's status envelope.
struct Meta {
  std::int64_t code = 0;
  std::optional<std::string> message;

  static constexpr std::string_view typeName = "Meta";
  static constexpr auto fields() { return std::tuple{payloads::field("code", &Meta::code), payloads::field("message", &Meta::message)}; }
};

}  // namespace velmora
