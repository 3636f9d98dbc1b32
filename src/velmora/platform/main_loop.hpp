#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora::platform {

// The time source of the main loop's timers. Tests install a ManualClock so that a countdown of
// many minutes runs in microseconds.
class Clock {
public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

class SystemClock final : public Clock {
public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to. Advancing it wakes the loop (under the loop's lock, so the
// wake-up cannot fall between the loop's look at the clock and its wait) so that due timers fire on
// the next drainPending() or while the loop runs.
class ManualClock final : public Clock {
public:
  time_point now() const override;
  void advance(duration by);

private:
  friend class MainLoop;
  mutable std::mutex mutex_;
  time_point now_{};
  std::function<void()> onAdvance_;
};

// A cancellable timer handle. Destroying the handle does not cancel the timer.
class Timer {
public:
  Timer() = default;  // refers to no timer
  void invalidate();
  bool isValid() const;

private:
  friend class MainLoop;
  struct State;
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The user-interface thread's queue: every checkout step, completion and delegate call runs here.
// Work may be posted from any thread; it runs on whichever thread drives the loop (run, runUntil
// or drainPending), one item at a time, in posting order.
//
// A task or timer that throws is caught: the exception is reported as one console line and the loop
// goes on with the next item (run, runUntil and drainPending alike).
//
// A host with an event loop of its own (a toolkit's, a game loop, poll or epoll) does not call
// run(): it learns that work may be due from a wake-up handler or from a file descriptor that turns
// readable, runs what is due with drainPending() on its UI thread, and sleeps no longer than
// timeUntilDue() so that timers fire on time. With poll():
//
//   auto& loop = velmora::platform::MainLoop::main();
//   pollfd fds[] = {{loop.wakeFileDescriptor(), POLLIN, 0}, /* the host's own descriptors */};
//   while (running) {
//     const auto due = loop.timeUntilDue();
//     const int timeout = due ? int(std::chrono::ceil<std::chrono::milliseconds>(*due).count()) : -1;
//     poll(fds, std::size(fds), timeout);
//     loop.drainPending();  // also makes the descriptor quiet again until new work comes
//     /* the host's own work */
//   }
class MainLoop {
public:
  using Task = std::function<void()>;

  static MainLoop& main();

  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void post(Task task);
  Timer postAfter(Clock::duration delay, Task task);
  Timer scheduleRepeating(Clock::duration interval, Task task);

  // Runs until stop() is called. A stop() that comes while no run() is going on is kept: the next
  // run() returns at once (after no work). Each stop() ends one run().
  void run();
  void stop();
  // Runs until the predicate holds (checked after every item) or the real-time timeout passes.
  // Returns the predicate's last value.
  bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);
  // Runs everything that is ready now, including work that this work posts, and returns how many
  // items ran. Never waits.
  std::size_t drainPending();

  // True on the thread that currently drives the loop.
  bool isCurrent() const;
  // How many items (posted work and timer firings) have finished so far. Everything the checkout
  // changes on screen, it changes in such an item, so an observer that sees this number stand
  // still (apart from its own items) knows that nothing can have changed.
  std::uint64_t itemsRun() const;

  // Called, on the thread that posts, after work is posted or a timer is added or the manual clock
  // moves: the host schedules a drainPending() on its own thread (it must not run the loop from the
  // handler). Without the lock held, so the handler may call timeUntilDue(). An empty function
  // removes it; a call already under way on another thread may still finish after that.
  using WakeHandler = std::function<void()>;
  void setWakeHandler(WakeHandler handler);
  // A descriptor (an eventfd, made on first call and owned by the loop) that is readable whenever
  // work may be due, for hosts that poll. drainPending() drains it. Throws std::system_error when
  // the system refuses one.
  int wakeFileDescriptor();
  // Zero when work is ready; otherwise the time, on the loop's clock, until the next timer is due;
  // absent when nothing is waiting.
  std::optional<Clock::duration> timeUntilDue() const;

  void setClock(std::shared_ptr<Clock> clock);
  std::shared_ptr<Clock> clock() const;

private:
  struct Entry;
  Timer schedule(Clock::duration delay, Clock::duration interval, Task task);
  // Takes one ready item (posted work first, then the earliest due timer); false when none.
  bool runOne(std::unique_lock<std::mutex>& lock);
  std::chrono::steady_clock::duration waitBudget(std::unique_lock<std::mutex>& lock) const;
  // Tells a host that drives the loop that work may be due, with the wake handler read under the
  // lock that added the work; never with the lock held.
  void wakeHost(const std::shared_ptr<const WakeHandler>& handler);
  class Driving;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::multimap<Clock::time_point, std::shared_ptr<Timer::State>> timers_;
  std::shared_ptr<Clock> clock_;
  bool stopRequested_ = false;
  std::uint64_t itemsRun_ = 0;
  std::atomic<std::thread::id> driver_{};
  std::shared_ptr<const WakeHandler> wakeHandler_;
  std::atomic<int> wakeFd_{-1};
};

}  // namespace velmora::platform
