#include <velmora/ui/storyboard.hpp>

#include <map>
#include <mutex>
#include <utility>

// The library's own screens register themselves through this hook the first time a storyboard or
// nib is looked up, so no registration depends on the order of static initialisers. The library's
// link options force the defining object in; an application using the toolkit alone has none.
extern "C" void velmora_register_library_storyboards() __attribute__((weak));

namespace velmora::ui {
namespace {

struct Registry {
  std::recursive_mutex mutex;
  std::map<std::pair<std::string, std::string>, Storyboard::Factory> screens;
  std::map<std::string, Nib::Factory> nibs;
};

Registry& plainRegistry();

Registry& registry() {
  static std::once_flag library;
  std::call_once(library, [] {
    if (velmora_register_library_storyboards) velmora_register_library_storyboards();
  });
  return plainRegistry();
}

Registry& plainRegistry() {
  static Registry r;
  return r;
}

}  // namespace

void Storyboard::registerViewController(const std::string& storyboard, const std::string& identifier, Factory factory) {
  auto& r = plainRegistry();
  std::lock_guard lock(r.mutex);
  r.screens[{storyboard, identifier}] = std::move(factory);
}

std::shared_ptr<ViewController> Storyboard::instantiateViewController(const std::string& identifier) const {
  registry();
  auto& r = plainRegistry();
  Factory factory;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.screens.find({name_, identifier});
    if (it == r.screens.end()) return nullptr;
    factory = it->second;
  }
  return factory ? factory() : nullptr;
}

void Nib::registerNib(const std::string& name, Factory factory) {
  auto& r = plainRegistry();
  std::lock_guard lock(r.mutex);
  r.nibs[name] = std::move(factory);
}

std::vector<std::shared_ptr<View>> Nib::instantiate(const std::string& name, std::shared_ptr<View> owner) {
  registry();
  auto& r = plainRegistry();
  Factory factory;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.nibs.find(name);
    if (it == r.nibs.end()) return {};
    factory = it->second;
  }
  return factory ? factory(std::move(owner)) : std::vector<std::shared_ptr<View>>{};
}

}  // namespace velmora::ui
