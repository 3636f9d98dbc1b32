#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::platform {

using UserInfo = std::map<std::string, std::any>;

struct Notification {
  std::string name;
  UserInfo userInfo;
};

// Named, synchronous broadcasts: post() calls every observer of the name on the posting thread,
// in registration order. Observers are grouped by an owner so that a screen can remove all of its
// own at once.
class NotificationCenter {
public:
  using Handler = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  void addObserver(const void* owner, std::string name, Handler handler);
  void removeObserver(const void* owner);
  void removeObserver(const void* owner, const std::string& name);
  void post(std::string name, UserInfo userInfo = {});

private:
  struct Observer {
    const void* owner;
    std::string name;
    std::shared_ptr<Handler> handler;
  };
  std::mutex mutex_;
  std::vector<Observer> observers_;
};

}  // namespace velmora::platform
