#pragma once

// Starts other programs for the tests (peers on other WebSocket implementations, a browser) and
// collects their standard output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace velmora::testing_server {

struct ProcessResult {
  int status = -1;  // the exit status, or -1 when it had to be killed or did not start
  std::string output;
};

// Starts argv in its own process group (so that everything it starts can be ended with it).
// Its standard error goes to ours, or nowhere when `quiet`.
inline pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int* outFd, bool quiet = false) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], 1);
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
    }
    ::close(out[0]);
    ::close(out[1]);
    for (auto& e : env) ::putenv(e.data());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  *outFd = out[0];
  return pid;
}

// Ends the process group a spawn() started: politely, then for good.
inline void endGroup(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);  // helpers it left behind
      return;
    }
    ::usleep(50 * 1000);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

inline ProcessResult runProcess(std::vector<std::string> argv, std::vector<std::string> env,
                                std::chrono::seconds limit) {
  ProcessResult result;
  int fd = -1;
  const pid_t pid = spawn(std::move(argv), std::move(env), &fd);
  if (pid <= 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    result.output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return result;
    }
    ::usleep(20 * 1000);
  }
  endGroup(pid);
  return result;
}

}  // namespace velmora::testing_server
