#include <velmora/platform/background_queue.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

namespace velmora::platform {

struct BackgroundQueue::Impl {
  boost::asio::thread_pool pool{2};
};

BackgroundQueue::BackgroundQueue() : impl_(std::make_unique<Impl>()) {}

BackgroundQueue::~BackgroundQueue() {
  impl_->pool.join();
}

BackgroundQueue& BackgroundQueue::global() {
  static BackgroundQueue queue;
  return queue;
}

void BackgroundQueue::async(std::function<void()> work) { boost::asio::post(impl_->pool, std::move(work)); }

}  // namespace velmora::platform
