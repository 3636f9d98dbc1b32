#include <velmora/platform/log.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace velmora::platform {
namespace {

// An installed sink and the number of calls to it still running.
struct Installed {
  LogSink sink;
  int calls = 0;
};

struct Sinks {
  std::mutex mutex;
  std::condition_variable idle;
  std::shared_ptr<Installed> current;
};

Sinks& sinks() {
  static Sinks s;
  return s;
}

// The sink this thread is calling right now, if any.
thread_local const Installed* callingSink = nullptr;

void writeToStandardError(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

std::atomic<LogLevel> threshold{LogLevel::warning};

}  // namespace

void setLogLevel(LogLevel level) { threshold.store(level); }

LogLevel logLevel() { return threshold.load(); }

bool logEnabled(LogLevel level) { return level != LogLevel::off && level >= threshold.load(); }

void log(std::string_view line) { log(LogLevel::error, line); }

void log(LogLevel level, std::string_view line) {
  if (!logEnabled(level)) return;
  // A sink that logs would call itself without end: its own lines go to standard error.
  if (callingSink) {
    writeToStandardError(line);
    return;
  }
  auto& s = sinks();
  std::shared_ptr<Installed> installed;
  {
    std::lock_guard lock(s.mutex);
    installed = s.current;
    if (installed) ++installed->calls;
  }
  if (!installed) {
    writeToStandardError(line);
    return;
  }
  // The sink runs without the lock, so it may log, replace itself or wait on other threads that log.
  callingSink = installed.get();
  try {
    installed->sink(line);
  } catch (...) {
    // A console line is never worth an exception in the caller.
  }
  callingSink = nullptr;
  {
    std::lock_guard lock(s.mutex);
    --installed->calls;
  }
  s.idle.notify_all();
}

LogSink setLogSink(LogSink sink) {
  auto& s = sinks();
  std::unique_lock lock(s.mutex);
  auto previous = std::exchange(s.current, sink ? std::make_shared<Installed>(Installed{std::move(sink), 0}) : nullptr);
  if (!previous) return {};
  // Calls that already took the replaced sink finish before it is handed back, so that the caller
  // may destroy what it refers to. A call on this very thread (a sink replacing itself) is not
  // waited for.
  const int own = callingSink == previous.get() ? 1 : 0;
  s.idle.wait(lock, [&] { return previous->calls <= own; });
  // A copy: a sink that replaced itself is still running from the original.
  return own ? previous->sink : std::move(previous->sink);
}

}  // namespace velmora::platform
