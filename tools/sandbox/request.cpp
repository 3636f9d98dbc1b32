/*
 * Looks up request headers and query parameters, each lookup returning the first pair whose name
 * matches.
 */
#include <velmora/sandbox/request.hpp>

#include <algorithm>
#include <cctype>

namespace velmora::sandbox {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Header names compare without regard to case; query names below must match exactly, case
    // included.
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::queryParam(std::string_view name) const {
  for (const auto& [key, value] : queryParams) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace velmora::sandbox
