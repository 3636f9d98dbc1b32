/*
 * Keeps one list of observers, each an owner, a name and a shared handler, under one mutex. post
 * copies the matching handlers as weak pointers while holding the lock, releases it, and then
 * calls each one only if it is still in the list. Handlers may therefore add or remove observers
 * during a post, and an observer added meanwhile waits for the next post.
 */
#include <velmora/platform/notification_center.hpp>

#include <algorithm>

namespace velmora::platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

void NotificationCenter::addObserver(const void* owner, std::string name, Handler handler) {
  std::lock_guard lock(mutex_);
  // Nothing is merged: registering the same owner and name twice keeps both, and each is called.
  // The shared_ptr gives each registration an identity that post can hold weakly and look for.
  observers_.push_back({owner, std::move(name), std::make_shared<Handler>(std::move(handler))});
}

void NotificationCenter::removeObserver(const void* owner) {
  std::lock_guard lock(mutex_);
  // Removes every observer of the owner, whatever its name. An unknown owner changes nothing.
  std::erase_if(observers_, [&](const Observer& o) { return o.owner == owner; });
}

void NotificationCenter::removeObserver(const void* owner, const std::string& name) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [&](const Observer& o) { return o.owner == owner && o.name == name; });
}

void NotificationCenter::post(std::string name, UserInfo userInfo) {
  // Handlers run outside the lock and may add or remove observers, their own included.
  std::vector<std::pair<const void*, std::weak_ptr<Handler>>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& o : observers_) {
      if (o.name == name) targets.emplace_back(o.owner, o.handler);
    }
  }
  const Notification notification{std::move(name), std::move(userInfo)};
  for (const auto& [owner, weak] : targets) {
    // An observer removed by an earlier handler of this post is not called.
    if (auto handler = weak.lock()) {
      bool stillRegistered;
      {
        std::lock_guard lock(mutex_);
        // Identity of the shared handler decides, not owner and name. An observer removed and
        // added again under the same owner and name is a new object, so it is skipped in this
        // post.
        stillRegistered = std::any_of(observers_.begin(), observers_.end(),
                                      [&](const Observer& o) { return o.handler == handler; });
      }
      if (stillRegistered) (*handler)(notification);
    }
  }
}

}  // namespace velmora::platform
