#pragma once

#include <velmora/platform/log.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

// Collects the console lines written while it lives (from any thread) instead of printing them;
// a test that expects console lines holds one to check them or to keep them out of its output.
class LogCapture {
public:
  LogCapture()
      : previous_(platform::setLogSink([this](std::string_view line) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        })) {}
  ~LogCapture() { platform::setLogSink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // True when some line contains the text.
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  platform::LogSink previous_;
};

}  // namespace velmora::testing
