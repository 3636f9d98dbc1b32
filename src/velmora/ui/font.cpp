/*
 * Keeps a process-wide set of registered font names behind a mutex; Font::named finds only names
 * in that set, while Font::system builds its font without looking anything up.
 */
#include <velmora/ui/geometry.hpp>

#include <mutex>
#include <set>

namespace velmora::ui {
namespace {

struct Registry {
  std::mutex mutex;
  std::set<std::string> names;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::optional<Font> Font::named(const std::string& name, double size) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // The name must match exactly; an unregistered name gives nullopt, with no fallback font.
  if (!r.names.contains(name)) return std::nullopt;
  return Font{name, size};
}

Font Font::system(double size) { return Font{systemName, size}; }

void Font::registerFont(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Registering the same name twice leaves a single entry, and unregisterFont on an absent name
  // does nothing.
  r.names.insert(name);
}

void Font::unregisterFont(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.names.erase(name);
}

}  // namespace velmora::ui
