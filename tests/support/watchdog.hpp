#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::testing {

// Runs the work on this thread; when it has not returned after the budget (a deadlock or a lost
// wake-up), the whole test program ends with a message, since a hung thread cannot be recovered.
inline void mustFinishWithin(std::chrono::seconds budget, const std::string& what, const std::function<void()>& work) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread watcher([shared, budget, what] {
    std::unique_lock lock(shared->mutex);
    if (!shared->cv.wait_for(lock, budget, [&] { return shared->done; })) {
      std::fprintf(stderr, "FAILED: %s did not finish within %lld s (deadlock?)\n", what.c_str(),
                   static_cast<long long>(budget.count()));
      std::fflush(stderr);
      std::_Exit(3);
    }
  });
  work();
  {
    std::lock_guard lock(shared->mutex);
    shared->done = true;
  }
  shared->cv.notify_all();
  watcher.join();
}

}  // namespace velmora::testing
