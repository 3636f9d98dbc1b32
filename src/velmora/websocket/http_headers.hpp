#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velmora {

// HTTP field names, and the tokens of fields such as Connection or Upgrade, are case-insensitive;
// the handlers keep names as they arrived (or lower-cased), so every lookup goes through these.

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

inline std::string_view trimHTTPWhitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of the field `name` in any capitalisation; null when absent.
inline const std::string* findHeader(const std::map<std::string, std::string>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

// Whether a comma-separated field value lists `token` (compared without regard to case).
inline bool headerHasToken(std::string_view value, std::string_view token) {
  while (true) {
    const auto comma = value.find(',');
    if (equalsIgnoringCase(trimHTTPWhitespace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace velmora
