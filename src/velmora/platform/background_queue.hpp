#pragma once

#include <functional>
#include <memory>

namespace velmora::platform {

// The global background queue: a fixed pool of threads for work that must stay off the main loop
// (image downloads, for one). Results go back with MainLoop::main().post: the main loop is created
// before this queue and so is destroyed after it, once the queue's threads are joined. A task that
// throws is reported on the console and the pool goes on.
class BackgroundQueue {
public:
  static BackgroundQueue& global();
  void async(std::function<void()> work);

private:
  BackgroundQueue();
  ~BackgroundQueue();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform
