/*
 * Checks the logging threshold: its default of warning, which lines reach a LogCapture at each
 * threshold, and what logEnabled reports for each level. Threshold puts back the earlier level
 * when a case ends, so later cases and tests start from the level they expect.
 */
#include <velmora/platform/log.hpp>

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

// Restores the threshold a test changed.
class Threshold {
public:
  // Reads the level in force before setting the new one, so the destructor restores it, even a
  // level set by an earlier case.
  explicit Threshold(LogLevel level) : previous_(logLevel()) { setLogLevel(level); }
  ~Threshold() { setLogLevel(previous_); }

private:
  LogLevel previous_;
};

TEST(LogLevel, TheDefaultShowsEveryConsoleLineTheLibraryWritesAndNothingFiner) {
  EXPECT_EQ(logLevel(), LogLevel::warning);
  testing::LogCapture capture;
  // A line logged without a level passes at every threshold except off, as the cases below also
  // show.
  log(" decode json catch : ");  // a line without a level, as the checkout writes them
  log(LogLevel::warning, "handled");
  log(LogLevel::info, "peer closed");
  log(LogLevel::debug, "trace");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{" decode json catch : ", "handled"}));
}

TEST(LogLevel, EachThresholdLetsThroughItsLevelAndAbove) {
  struct Case {
    LogLevel threshold;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases{
      {LogLevel::debug, {"debug", "info", "warning", "error", "plain"}},
      {LogLevel::info, {"info", "warning", "error", "plain"}},
      {LogLevel::warning, {"warning", "error", "plain"}},
      {LogLevel::error, {"error", "plain"}},
      {LogLevel::off, {}},
  };
  for (const auto& c : cases) {
    Threshold threshold(c.threshold);
    testing::LogCapture capture;
    log(LogLevel::debug, "debug");
    log(LogLevel::info, "info");
    log(LogLevel::warning, "warning");
    log(LogLevel::error, "error");
    log(LogLevel::off, "never");
    log("plain");
    EXPECT_EQ(capture.lines(), c.shown) << static_cast<int>(c.threshold);
    for (auto level : {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error}) {
      EXPECT_EQ(logEnabled(level), level >= c.threshold) << static_cast<int>(level);
    }
    EXPECT_FALSE(logEnabled(LogLevel::off));
  }
}

}  // namespace
}  // namespace velmora::platform
