#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>

#include <functional>
#include <memory>
#include <string>

namespace velmora::platform {

// The process-wide pool that runs every serial queue and every socket of the WebSocket library:
// a few lanes, each an io_context run by one thread of its own (as many lanes as the machine has
// hardware threads, at least two). Work handed between queues of one lane stays on its thread,
// with no other thread to wake; separate lanes run in parallel. The threads start on first use
// and are joined at exit. A handler that throws does not end the process: the exception is
// reported as one console line and the thread goes on.
std::size_t ioLaneCount();
boost::asio::io_context& ioLane(std::size_t index);
// True on a thread of the pool.
bool onIoLane();

// How long a lane that has run out of work polls for more before its thread sleeps. Waking a
// sleeping thread costs tens of microseconds on a virtual machine whose idle cores halt, which is
// most of a round trip on a fast connection; a lane whose next work tends to come within this
// limit therefore keeps polling (yielding the core to any other thread that is ready) instead.
// The window adapts per lane, from what its quiet spells were (see IoPollWindow): it opens while
// work keeps coming back within the limit and closes while the lane waits longer, so a lane
// with sparse traffic sleeps at once and spends nothing on polling. Zero turns polling off.
inline constexpr std::chrono::microseconds kDefaultIoPollLimit{100};
void setIoPollLimit(std::chrono::microseconds limit);
std::chrono::microseconds ioPollLimit();

// The polling window of one lane: how long it polls, grown and shrunk from the quiet spells it
// sees (the time from running out of work to its next work, polled and slept together).
class IoPollWindow {
public:
  // The window a lane opens first once a quiet spell shows polling would have paid.
  static constexpr std::chrono::microseconds kStart{10};

  std::chrono::microseconds current() const { return current_; }
  // A quiet spell within the window changes nothing; one the limit would have covered doubles
  // the window (up to the limit); a longer one halves it (to zero below kStart).
  void observe(std::chrono::nanoseconds quiet, std::chrono::microseconds limit);

private:
  std::chrono::microseconds current_{0};
};

// A labelled serial queue: work runs in submission order, one item at a time, on a lane of the
// shared pool.
class SerialQueue {
public:
  using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;

  // On the lane of `companion` when one is given: for queues that hand work to each other all the
  // time (the queues of one connection), which then never wait for another thread to pick it up.
  // Otherwise on the next lane in turn, so that independent queues spread over the pool.
  explicit SerialQueue(std::string label, const SerialQueue* companion = nullptr);

  const std::string& label() const { return *label_; }
  Executor executor() const { return strand_; }

  // Runs work later on this queue. What the work throws is reported on the console and dropped.
  void async(std::function<void()> work) const;
  // Runs work on this queue, at once on the calling thread when that is allowed (the caller is on
  // this queue, or is the thread of its lane and the queue has nothing queued or running), else
  // later as async does. Order with async and dispatch calls is kept either way. For hot paths:
  // it saves handing the work to another thread. The caller must hold no lock the work takes, and
  // must expect the work to have run when this returns.
  void dispatch(std::function<void()> work) const;
  // Runs work on this queue and waits for it; what the work throws is thrown here. Called from the
  // queue itself, it runs inline. Called from another queue's work, the waiting thread runs the
  // other ready work of its lane meanwhile, so queues that wait on one another in a chain cannot
  // stall the pool (two queues that wait on each other at once still deadlock).
  void sync(const std::function<void()>& work) const;
  // True on the thread that is currently running this queue's work.
  bool isCurrent() const { return strand_.running_in_this_thread(); }

private:
  // Shared with the work in flight, which may outlive the queue and reports under its name.
  std::shared_ptr<const std::string> label_;
  Executor strand_;
};

}  // namespace velmora::platform
