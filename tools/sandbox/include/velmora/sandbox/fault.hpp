#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::sandbox {

// How an answer misbehaves. The names are those of the control endpoint's "kind".
enum class FaultKind {
  closeBeforeAnswer,  // "close_before_answer": served, then the connection closes without a byte
  closeMidBody,       // "close_mid_body": status line, headers and half the body, then closed
  delay,              // "delay": the usual answer, `delay` later
  serverError,        // "server_error": 500 with a JSON error document, the route is not run
  notJson,            // "not_json": 200 with an HTML page, the route is not run
  echoRequest,        // "echo_request": 200 whose body is the request's body, the route is not run
};

std::string_view faultKindName(FaultKind kind);
std::optional<FaultKind> faultKindNamed(std::string_view name);

// The next `count` answers of a method and path misbehave this way.
struct Fault {
  FaultKind kind = FaultKind::closeBeforeAnswer;
  int count = 1;
  std::chrono::milliseconds delay{0};  // for FaultKind::delay
};

}  // namespace velmora::sandbox
