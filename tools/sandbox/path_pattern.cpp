/*
 * Compiles a path expression with RE2 under a length cap and a memory cap, then matches it against
 * whole paths, optionally returning the captured groups.
 */
#include "path_pattern.hpp"

#include <stdexcept>

#include <re2/re2.h>

namespace velmora::sandbox {

PathPattern::PathPattern(std::string_view pattern, std::size_t maxLength, std::size_t maxMemory)
    : text_(pattern) {
  // The length is checked before compiling, so an overlong pattern is never compiled.
  if (pattern.size() > maxLength) {
    throw std::invalid_argument("pattern longer than " + std::to_string(maxLength) + " bytes");
  }
  RE2::Options options;
  // Errors reach the caller only through the exception below, which carries RE2's own message.
  options.set_log_errors(false);
  options.set_max_mem(static_cast<std::int64_t>(maxMemory));
  compiled_ = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!compiled_->ok()) throw std::invalid_argument(compiled_->error());
}

PathPattern::~PathPattern() = default;
PathPattern::PathPattern(PathPattern&&) noexcept = default;
PathPattern& PathPattern::operator=(PathPattern&&) noexcept = default;

const std::string& PathPattern::text() const { return text_; }

bool PathPattern::matches(std::string_view path) const {
  return compiled_->Match(re2::StringPiece(path.data(), path.size()), 0, path.size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

bool PathPattern::matches(std::string_view path, std::vector<std::string>& groups) const {
  // Slot 0 takes the whole match, so a pattern with two groups fills three strings.
  const int count = 1 + compiled_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(count));
  if (!compiled_->Match(re2::StringPiece(path.data(), path.size()), 0, path.size(), RE2::ANCHOR_BOTH, found.data(),
                        count)) {
    return false;
  }
  // Cleared only on a match, so a failed call leaves the caller's vector as it was.
  groups.clear();
  for (const auto& piece : found) groups.emplace_back(piece.data() == nullptr ? "" : std::string(piece.data(), piece.size()));
  return true;
}

}  // namespace velmora::sandbox
