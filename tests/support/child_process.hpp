#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// A program a test starts, reads line by line, and stops: politely, or with SIGKILL as if the
// system had killed it. It runs in a process group of its own, so whatever it starts goes with it;
// its standard error goes to the test's. Whatever is still running is killed when the object goes.
class ChildProcess {
public:
  // Starts argv[0] with the arguments; `environment` entries ("NAME=value") are added to the
  // test's own. Throws std::runtime_error when it cannot be started.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for a line of standard output that satisfies `wanted` (lines before it are kept in
  // lines()); nothing when the timeout passes or the output ends first.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& wanted,
                                         std::chrono::milliseconds timeout);
  // Waits for the program to end, reading all of its output; its exit status, or nothing when it
  // was ended by a signal or the timeout passed (it is killed then).
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  // SIGKILL, and waits for it to be gone. True when the signal ended it.
  bool kill();

  // Every line of standard output read so far.
  const std::vector<std::string>& lines() const { return lines_; }

private:
  // Reads what comes within `timeout`: 1 when something was read, 0 when nothing came, -1 once
  // the output has ended.
  int readSome(std::chrono::milliseconds timeout);
  void reap(bool block);

  pid_t pid_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t handed_ = 0;  // lines already looked at by waitForLine
  std::optional<int> status_;  // waitpid's, once it ended
};

}  // namespace velmora::testing
