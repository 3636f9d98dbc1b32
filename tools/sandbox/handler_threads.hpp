#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::sandbox {

// Threads that run route handlers, started as work arrives and kept for the next, up to a limit;
// beyond it work waits in line. A handler may block (a test's route can wait on anything), so a
// small fixed pool would let a few slow handlers hold up every other request.
class HandlerThreads {
 public:
  explicit HandlerThreads(std::size_t limit);
  ~HandlerThreads();
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  void run(std::function<void()> job);
  // Runs what is queued, then joins every thread; later jobs are dropped. Idempotent.
  void shutdown();

  std::size_t started() const;

 private:
  void work();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace velmora::sandbox
