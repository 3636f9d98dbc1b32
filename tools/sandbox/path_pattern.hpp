#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace velmora::sandbox {

// A regular expression that must match a whole request path. Matching takes time linear in the
// path and parsing uses no recursion, whatever the pattern, so patterns may come from clients.
// The syntax is RE2's: ECMAScript's without backreferences or lookaround.
class PathPattern {
 public:
  // Throws std::invalid_argument naming what is wrong: a syntax error, a pattern longer than
  // `maxLength` bytes, or one whose compiled form would not fit in `maxMemory` bytes.
  PathPattern(std::string_view pattern, std::size_t maxLength, std::size_t maxMemory);
  ~PathPattern();
  PathPattern(PathPattern&&) noexcept;
  PathPattern& operator=(PathPattern&&) noexcept;

  const std::string& text() const;
  // Safe to call from several threads at once.
  bool matches(std::string_view path) const;
  // On a match, the whole path followed by each group's text ("" for a group that took no part).
  bool matches(std::string_view path, std::vector<std::string>& groups) const;

 private:
  std::string text_;
  std::unique_ptr<re2::RE2> compiled_;
};

}  // namespace velmora::sandbox
