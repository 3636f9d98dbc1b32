/*
 * Maps each fault kind to its snake_case name and back through one six-entry table, so both
 * directions stay in step.
 */
#include <velmora/sandbox/fault.hpp>

#include <array>
#include <utility>

namespace velmora::sandbox {

namespace {

constexpr std::array<std::pair<FaultKind, std::string_view>, 6> kNames = {{
    {FaultKind::closeBeforeAnswer, "close_before_answer"},
    {FaultKind::closeMidBody, "close_mid_body"},
    {FaultKind::delay, "delay"},
    {FaultKind::serverError, "server_error"},
    {FaultKind::notJson, "not_json"},
    {FaultKind::echoRequest, "echo_request"},
}};

}  // namespace

std::string_view faultKindName(FaultKind kind) {
  for (const auto& [k, name] : kNames) {
    if (k == kind) return name;
  }
  // A kind missing from the table prints as "unknown".
  return "unknown";
}

// Matching is exact and case-sensitive; an unknown name gives nullopt.
std::optional<FaultKind> faultKindNamed(std::string_view name) {
  for (const auto& [kind, n] : kNames) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

}  // namespace velmora::sandbox
