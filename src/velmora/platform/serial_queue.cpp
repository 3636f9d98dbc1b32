#include <velmora/platform/serial_queue.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

class IoPool {
public:
  IoPool() : guard_(boost::asio::make_work_guard(context_)) {
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~IoPool() {
    guard_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& context() { return context_; }

private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace

boost::asio::io_context& sharedIoContext() {
  static IoPool pool;
  return pool.context();
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), strand_(boost::asio::make_strand(sharedIoContext().get_executor())) {}

void SerialQueue::async(std::function<void()> work) const {
  boost::asio::post(strand_, std::move(work));
}

void SerialQueue::sync(const std::function<void()>& work) const {
  if (isCurrent()) {
    work();
    return;
  }
  std::promise<void> done;
  boost::asio::post(strand_, [&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

}  // namespace velmora::platform
