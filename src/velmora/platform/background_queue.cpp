#include <velmora/platform/background_queue.hpp>

#include <velmora/platform/log.hpp>
#include <velmora/platform/main_loop.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <memory>
#include <string>

namespace velmora::platform {

struct BackgroundQueue::Impl {
  boost::asio::thread_pool pool{2};
};

BackgroundQueue::BackgroundQueue() {
  // Background work hands its results to the main loop until the pool is joined, so the loop is
  // made first and therefore destroyed after this queue.
  MainLoop::main();
  impl_ = std::make_unique<Impl>();
}

BackgroundQueue::~BackgroundQueue() {
  impl_->pool.join();
}

BackgroundQueue& BackgroundQueue::global() {
  static BackgroundQueue queue;
  return queue;
}

void BackgroundQueue::async(std::function<void()> work) {
  boost::asio::post(impl_->pool, [work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      log(std::string("BackgroundQueue: a task threw an exception: ") + e.what());
    } catch (...) {
      log("BackgroundQueue: a task threw an exception that is not a std::exception");
    }
  });
}

}  // namespace velmora::platform
