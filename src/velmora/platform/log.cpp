#include <velmora/platform/log.hpp>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace velmora::platform {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

}  // namespace

void log(std::string_view line) {
  std::lock_guard lock(sinkMutex());
  if (auto& sink = currentSink()) {
    sink(line);
    return;
  }
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(sinkMutex());
  return std::exchange(currentSink(), std::move(sink));
}

}  // namespace velmora::platform
