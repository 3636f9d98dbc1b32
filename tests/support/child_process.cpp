/*
 * Starts a program with posix_spawn, with its standard output on a pipe and in a process group of
 * its own, and turns that output into lines. readSome is the only reader: it appends bytes to
 * partial_, moves each finished line into lines_, and closes the pipe when the output ends.
 * waitForLine scans lines_ from handed_ on and reads more between scans. waitForExit and kill reap
 * the child through reap, which stores the waitpid status once, then drain the pipe. The
 * destructor kills the group only when no status was stored.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace velmora::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment) {
  int pipeFds[2];
  // O_CLOEXEC keeps both pipe ends out of the child. The dup2 onto standard output gives the child
  // a copy without that flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("ChildProcess: no pipe");
  std::vector<std::string> env;
  // The test's own environment comes first, then the extra entries.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> args;
  // args and envp point into the strings of argv and env, which must stay alive until posix_spawn
  // returns.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask, so the child does not inherit signals blocked in the test's thread.
  posix_spawnattr_setsigmask(&attributes, &none);
  // Group 0 makes the child's pid its group id, so kill(-pid_) reaches it and everything it
  // starts.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  const int failed = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (failed != 0) {
    ::close(pipeFds[0]);
    // A pid of -1 keeps the destructor and kill from signalling or reaping anything.
    pid_ = -1;
    throw std::runtime_error("ChildProcess: cannot start " + argv.at(0));
  }
  out_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    reap(true);
  }
  if (out_ >= 0) ::close(out_);
}

int ChildProcess::readSome(std::chrono::milliseconds timeout) {
  if (out_ < 0) return -1;
  pollfd p{out_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // Nothing arrived within the timeout.
  if (ready <= 0) return 0;
  char chunk[4096];
  const ssize_t n = ::read(out_, chunk, sizeof chunk);
  // End of output or a read error: an unterminated last line is still kept, and out_ = -1 makes
  // later calls return -1 at once.
  if (n <= 0) {
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    partial_.clear();
    ::close(out_);
    out_ = -1;
    return -1;
  }
  partial_.append(chunk, static_cast<std::size_t>(n));
  // For example, "ab\ncd" yields the line "ab" and leaves "cd" in partial_ for the next read.
  for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
    lines_.push_back(partial_.substr(0, end));
    partial_.erase(0, end + 1);
  }
  return 1;
}

std::optional<std::string> ChildProcess::waitForLine(const std::function<bool(const std::string&)>& wanted,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; handed_ < lines_.size(); ++handed_) {
      // handed_ moves past the returned line, so the next call starts after it. Lines that did not
      // match are never offered again but stay in lines_.
      if (wanted(lines_[handed_])) return lines_[handed_++];
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Reads in slices of at most 100 ms, so the deadline is rechecked often. It stops early once
    // the output has ended and every line has been looked at.
    if (readSome(std::min(left, std::chrono::milliseconds(100))) < 0 && handed_ == lines_.size()) return std::nullopt;
  }
}

void ChildProcess::reap(bool block) {
  if (pid_ <= 0 || status_) return;
  int status = 0;
  pid_t done;
  do {
    // Retries when a signal interrupts waitpid. With WNOHANG a running child gives 0, and status_
    // stays empty.
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) status_ = status;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reading between checks keeps the pipe from filling, which could otherwise block a child that
    // writes a lot.
    readSome(std::chrono::milliseconds(50));
    reap(false);
    if (status_) {
      // What it wrote before it ended.
      while (readSome(std::chrono::milliseconds(0)) == 1) {
      }
      break;
    }
  }
  if (!status_) {
    kill();
    return std::nullopt;
  }
  // Ended by a signal: there is no exit code to return.
  if (!WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

bool ChildProcess::kill() {
  if (pid_ <= 0) return false;
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    reap(true);
  }
  // Collects whatever the child wrote before it died.
  while (readSome(std::chrono::milliseconds(0)) == 1) {
  }
  return status_ && WIFSIGNALED(*status_) && WTERMSIG(*status_) == SIGKILL;
}

}  // namespace velmora::testing
