#include <velmora/platform/serial_queue.hpp>

#include <velmora/platform/lane_buffers.hpp>
#include <velmora/platform/log.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <sched.h>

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

// The io_context of the lane whose thread this is; null on any other thread.
thread_local boost::asio::io_context* currentLane = nullptr;

class IoPool {
public:
  IoPool() {
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) lanes_.push_back(std::make_unique<Lane>());
    for (auto& lane : lanes_) lane->thread = std::thread([lane = lane.get()] { run(*lane); });
  }
  ~IoPool() {
    for (auto& lane : lanes_) {
      lane->guard.reset();
      lane->context.stop();
    }
    for (auto& lane : lanes_) lane->thread.join();
  }
  std::size_t size() const { return lanes_.size(); }
  boost::asio::io_context& lane(std::size_t index) { return lanes_.at(index)->context; }
  boost::asio::io_context& next() { return lane(next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()); }

private:
  struct Lane {
    Lane() {
      // The lane's reactor (and its descriptors) from the start rather than on its first socket,
      // so the pool holds a fixed set of descriptors once it exists.
      boost::asio::steady_timer reactor(context);
    }
    // One thread runs each lane: its scheduler then never wakes a second thread to go on.
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
        boost::asio::make_work_guard(context);
    std::thread thread;
  };

  // A handler that throws leaves io_context::run by that exception; the thread reports it and
  // goes back to work instead of ending the process.
  static void run(Lane& lane) {
    currentLane = &lane.context;
    IoPollWindow window;
    while (true) {
      try {
        runPolling(lane.context, window);
        return;
      } catch (...) {
        reportEscaped("I/O pool", std::current_exception());
      }
    }
  }

  // Runs the lane until it is stopped: ready work first; when there is none, polls for more for
  // as long as the window says, and only then sleeps until the next work.
  static void runPolling(boost::asio::io_context& context, IoPollWindow& window) {
    using Clock = std::chrono::steady_clock;
    bool quiet = false;
    Clock::time_point quietSince;
    while (!context.stopped()) {
      if (context.poll() > 0) {
        if (quiet) window.observe(Clock::now() - quietSince, ioPollLimit());
        quiet = false;
        continue;
      }
      const auto now = Clock::now();
      if (!quiet) {
        quiet = true;
        quietSince = now;
      }
      if (now - quietSince < window.current()) {
        sched_yield();
        continue;
      }
      dropLaneBuffers();
      if (context.run_one() == 0) return;
      window.observe(Clock::now() - quietSince, ioPollLimit());
      quiet = false;
    }
  }

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> next_{0};
};

IoPool& pool() {
  static IoPool instance;
  return instance;
}

std::atomic<std::int64_t> pollLimitMicroseconds{kDefaultIoPollLimit.count()};

}  // namespace

void setIoPollLimit(std::chrono::microseconds limit) {
  pollLimitMicroseconds.store(std::max<std::int64_t>(0, limit.count()), std::memory_order_relaxed);
}

std::chrono::microseconds ioPollLimit() {
  return std::chrono::microseconds(pollLimitMicroseconds.load(std::memory_order_relaxed));
}

void IoPollWindow::observe(std::chrono::nanoseconds quiet, std::chrono::microseconds limit) {
  if (limit.count() <= 0) {
    current_ = std::chrono::microseconds(0);
    return;
  }
  if (quiet <= current_ && current_ <= limit) return;
  if (quiet <= limit) {
    current_ = std::min(limit, std::max(kStart, current_ * 2));
  } else {
    current_ /= 2;
    if (current_ < kStart) current_ = std::chrono::microseconds(0);
  }
}

std::size_t ioLaneCount() { return pool().size(); }

boost::asio::io_context& ioLane(std::size_t index) { return pool().lane(index); }

bool onIoLane() { return currentLane != nullptr; }

SerialQueue::SerialQueue(std::string label, const SerialQueue* companion)
    : label_(std::make_shared<const std::string>(std::move(label))),
      strand_(boost::asio::make_strand(companion ? companion->strand_.get_inner_executor() : pool().next().get_executor())) {}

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
  if (auto* lane = currentLane) {
    // Called from a pool thread: blocking it could leave its lane waiting for work that only the
    // lane can run. Run the lane's other ready work meanwhile instead. (This queue's own work
    // cannot run here while ours is in progress: the strand keeps it.) poll_one is the form of
    // io_context that may be nested inside a handler.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready && !lane->stopped()) {
      if (lane->poll_one() == 0) done.wait_for(std::chrono::microseconds(200));
    }
  }
  done.get();
}

}  // namespace velmora::platform
