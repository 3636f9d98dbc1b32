#pragma once

#include <chrono>

#include <velmora/sandbox/exchange.hpp>

namespace velmora::sandbox {

// What a test tells the sandbox to answer for one method and path, in place of any route.
struct ScriptedAnswer {
  int status = 200;
  std::string body{};
  HeaderList headers{};  // Content-Type defaults to application/json when a body is given
  std::chrono::milliseconds delay{0};
  // The connection is dropped (after the delay) without a status line: the client sees a
  // transport failure.
  bool closeWithoutAnswer = false;
};

}  // namespace velmora::sandbox
