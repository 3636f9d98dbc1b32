/*
 * Routes platform log lines into a vector while a LogCapture lives. The constructor installs its
 * sink and keeps the one it replaced, and the destructor puts that one back.
 */
#pragma once

#include <velmora/platform/log.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

// Collects the console lines written while it lives.
class LogCapture {
public:
  LogCapture()
      : previous_(platform::setLogSink([this](std::string_view line) { lines_.emplace_back(line); })) {}
  ~LogCapture() { platform::setLogSink(std::move(previous_)); }
  // Copying is barred because the installed sink captures this.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }

private:
  std::vector<std::string> lines_;
  platform::LogSink previous_;
};

}  // namespace velmora::testing
