#include <velmora/platform/serial_queue.hpp>

#include <velmora/platform/log.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

void reportEscaped(const char* where, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log(std::string(where) + ": a task threw an exception: " + e.what());
  } catch (...) {
    log(std::string(where) + ": a task threw an exception that is not a std::exception");
  }
}

class IoPool {
public:
  IoPool() : guard_(boost::asio::make_work_guard(context_)) {
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { runThread(); });
  }
  ~IoPool() {
    guard_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& context() { return context_; }

private:
  // A handler that throws leaves io_context::run by that exception; the thread reports it and
  // goes back to work instead of ending the process.
  void runThread() {
    while (true) {
      try {
        context_.run();
        return;
      } catch (...) {
        reportEscaped("I/O pool", std::current_exception());
      }
    }
  }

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
    : label_(std::make_shared<const std::string>(std::move(label))), strand_(boost::asio::make_strand(sharedIoContext().get_executor())) {}

void SerialQueue::async(std::function<void()> work) const {
  boost::asio::post(strand_, [work = std::move(work), label = label_] {
    try {
      work();
    } catch (...) {
      reportEscaped(label->c_str(), std::current_exception());
    }
  });
}

void SerialQueue::dispatch(std::function<void()> work) const {
  boost::asio::dispatch(strand_, [work = std::move(work), label = label_] {
    try {
      work();
    } catch (...) {
      reportEscaped(label->c_str(), std::current_exception());
    }
  });
}

void SerialQueue::sync(const std::function<void()>& work) const {
  if (isCurrent()) {
    work();
    return;
  }
  std::promise<void> promise;
  auto done = promise.get_future();
  boost::asio::post(strand_, [&] {
    try {
      work();
      promise.set_value();
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  auto& context = sharedIoContext();
  if (context.get_executor().running_in_this_thread()) {
    // Called from a pool thread: blocking it could leave every thread of the small pool waiting
    // for work that only the pool can run. Run the pool's other ready work meanwhile instead.
    // (This queue's own work cannot run here while ours is in progress: the strand keeps it.)
    // poll_one is the form of io_context that may be nested inside a handler.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready && !context.stopped()) {
      if (context.poll_one() == 0) done.wait_for(std::chrono::microseconds(200));
    }
  }
  done.get();
}

}  // namespace velmora::platform
