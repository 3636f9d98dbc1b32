/*
 * Runs queued jobs on worker threads that share one mutex, queue and idle count: a new thread
 * starts only when queued jobs outnumber idle workers and the limit allows, otherwise one waiting
 * worker is woken. Shutdown sets the stop flag, wakes all workers and joins them.
 */
#include "handler_threads.hpp"

#include <algorithm>
#include <system_error>

namespace velmora::sandbox {

HandlerThreads::HandlerThreads(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

HandlerThreads::~HandlerThreads() { shutdown(); }

void HandlerThreads::run(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // With 2 idle workers and now 3 queued jobs, a third thread starts; with 2 queued, a waiting
  // worker is woken instead.
  if (jobs_.size() > idle_ && threads_.size() < limit_) {
    try {
      threads_.emplace_back([this] { work(); });
      return;
    } catch (const std::system_error&) {
      // Out of threads for now: the job waits for one that is running to come free.
    }
  }
  ready_.notify_one();
}

void HandlerThreads::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

std::size_t HandlerThreads::started() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void HandlerThreads::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // Reached only when stopping with nothing queued, so jobs queued before shutdown still run.
    if (jobs_.empty()) return;
    {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The lock is released while the job runs, so `run` can enqueue meanwhile; the job is
      // destroyed before relocking.
      lock.unlock();
      job();
    }
    lock.lock();
  }
}

}  // namespace velmora::sandbox
