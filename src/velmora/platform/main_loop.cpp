#include <velmora/platform/main_loop.hpp>

#include <velmora/platform/log.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

namespace velmora::platform {

struct Timer::State {
  std::function<void()> task;
  Clock::duration interval{};  // zero for a one-shot timer
  std::atomic<bool> valid{true};
};

void Timer::invalidate() {
  if (state_) state_->valid = false;
}

bool Timer::isValid() const { return state_ && state_->valid; }

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::advance(duration by) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    wake = onAdvance_;
  }
  if (wake) wake();
}

// Marks the calling thread as the loop's driver for the duration of a run.
class MainLoop::Driving {
public:
  explicit Driving(MainLoop& loop) : loop_(loop), previous_(loop.driver_.load()) {
    loop_.driver_ = std::this_thread::get_id();
  }
  ~Driving() { loop_.driver_ = previous_; }

private:
  MainLoop& loop_;
  std::thread::id previous_;
};

MainLoop& MainLoop::main() {
  static MainLoop loop;
  return loop;
}

MainLoop::MainLoop() : clock_(std::make_shared<SystemClock>()) {}

MainLoop::~MainLoop() {
  setClock(std::make_shared<SystemClock>());
  if (const int fd = wakeFd_.load(); fd >= 0) ::close(fd);
}

void MainLoop::post(Task task) {
  std::shared_ptr<const WakeHandler> handler;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Taken in the same turn: locking again after the notification would race the woken loop
    // for the lock, and the loser sleeps on it.
    handler = wakeHandler_;
  }
  wake_.notify_all();
  wakeHost(handler);
}

void MainLoop::wakeHost(const std::shared_ptr<const WakeHandler>& handler) {
  if (const int fd = wakeFd_.load(); fd >= 0) {
    const std::uint64_t one = 1;
    // Only fails when the counter is saturated, and then the descriptor is readable anyway.
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
  }
  if (handler && *handler) (*handler)();
}

void MainLoop::setWakeHandler(WakeHandler handler) {
  std::lock_guard lock(mutex_);
  wakeHandler_ = handler ? std::make_shared<const WakeHandler>(std::move(handler)) : nullptr;
}

int MainLoop::wakeFileDescriptor() {
  bool pending = false;
  {
    std::lock_guard lock(mutex_);
    if (const int fd = wakeFd_.load(); fd >= 0) return fd;
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "MainLoop: eventfd");
    wakeFd_ = fd;
    pending = !tasks_.empty() || !timers_.empty();
  }
  // Work posted before the host started to poll must not wait for the next post.
  if (pending) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_.load(), &one, sizeof one);
  }
  return wakeFd_.load();
}

std::optional<Clock::duration> MainLoop::timeUntilDue() const {
  std::lock_guard lock(mutex_);
  if (!tasks_.empty()) return Clock::duration::zero();
  for (const auto& [due, state] : timers_) {
    if (!state->valid) continue;
    return std::max(Clock::duration::zero(), due - clock_->now());
  }
  return std::nullopt;
}

Timer MainLoop::postAfter(Clock::duration delay, Task task) { return schedule(delay, {}, std::move(task)); }

Timer MainLoop::scheduleRepeating(Clock::duration interval, Task task) {
  return schedule(interval, std::max(interval, Clock::duration(1)), std::move(task));
}

Timer MainLoop::schedule(Clock::duration delay, Clock::duration interval, Task task) {
  auto state = std::make_shared<Timer::State>();
  state->task = std::move(task);
  state->interval = interval;
  std::shared_ptr<const WakeHandler> handler;
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(clock_->now() + delay, state);
    handler = wakeHandler_;
  }
  wake_.notify_all();
  wakeHost(handler);
  return Timer(state);
}

void MainLoop::setClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(mutex_);
  if (auto* manual = dynamic_cast<ManualClock*>(clock_.get())) {
    std::lock_guard clockLock(manual->mutex_);
    manual->onAdvance_ = nullptr;
  }
  clock_ = std::move(clock);
  if (auto* manual = dynamic_cast<ManualClock*>(clock_.get())) {
    std::lock_guard clockLock(manual->mutex_);
    // Under the loop's lock: the loop either has not yet read the clock for its next wait, or it is
    // already waiting and gets the notification. Without the lock the notification can fall in
    // between, and the loop would sleep through a timer that is due.
    manual->onAdvance_ = [this] {
      std::shared_ptr<const WakeHandler> handler;
      {
        std::lock_guard wakeLock(mutex_);
        wake_.notify_all();
        handler = wakeHandler_;
      }
      wakeHost(handler);
    };
  }
}

std::shared_ptr<Clock> MainLoop::clock() const {
  std::lock_guard lock(mutex_);
  return clock_;
}

bool MainLoop::isCurrent() const { return driver_.load() == std::this_thread::get_id(); }

namespace {

// One item of work; what it throws is reported and goes no further, so that one faulty
// completion does not end the loop (and with it every checkout that waits on it).
template <class F>
void runGuarded(F& work) {
  try {
    work();
  } catch (const std::exception& e) {
    log(std::string("MainLoop: a task threw an exception: ") + e.what());
  } catch (...) {
    log("MainLoop: a task threw an exception that is not a std::exception");
  }
}

}  // namespace

std::uint64_t MainLoop::itemsRun() const {
  std::lock_guard lock(mutex_);
  return itemsRun_;
}

bool MainLoop::runOne(std::unique_lock<std::mutex>& lock) {
  if (!tasks_.empty()) {
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    runGuarded(task);
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
    ++itemsRun_;
    return true;
  }
  while (!timers_.empty()) {
    auto it = timers_.begin();
    if (it->first > clock_->now()) return false;
    auto state = it->second;
    const auto due = it->first;
    timers_.erase(it);
    if (!state->valid) continue;
    if (state->interval > Clock::duration::zero()) {
      timers_.emplace(due + state->interval, state);
    } else {
      state->valid = false;
    }
    lock.unlock();
    runGuarded(state->task);
    lock.lock();
    ++itemsRun_;
    return true;
  }
  return false;
}

std::chrono::steady_clock::duration MainLoop::waitBudget(std::unique_lock<std::mutex>&) const {
  // A manual clock wakes the loop itself when it moves; a real one tells how long to sleep.
  constexpr auto idle = std::chrono::hours(1);
  if (timers_.empty() || dynamic_cast<ManualClock*>(clock_.get())) return idle;
  return std::max(Clock::duration::zero(), timers_.begin()->first - clock_->now());
}

void MainLoop::run() {
  Driving driving(*this);
  std::unique_lock lock(mutex_);
  // A stop requested before this run (and not yet consumed by another) ends it at once.
  while (!stopRequested_) {
    if (runOne(lock)) continue;
    wake_.wait_for(lock, waitBudget(lock));
  }
  stopRequested_ = false;
}

void MainLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
}

bool MainLoop::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  Driving driving(*this);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (true) {
    lock.unlock();
    if (predicate()) return true;
    lock.lock();
    if (runOne(lock)) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(waitBudget(lock), deadline - now));
  }
  lock.unlock();
  return predicate();
}

std::size_t MainLoop::drainPending() {
  Driving driving(*this);
  // Quiet the host's descriptor before running: anything posted from here on makes it readable again.
  if (const int fd = wakeFd_.load(); fd >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
  }
  std::unique_lock lock(mutex_);
  std::size_t count = 0;
  while (runOne(lock)) ++count;
  return count;
}

}  // namespace velmora::platform
