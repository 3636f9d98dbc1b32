/*
 * Finds the library's resources folder and keeps the per-bundle settings. loadedFrom asks the
 * dynamic linker which object holds this code, which gives a starting folder for the search.
 * locatedLibraryResources turns that into candidate folders, and library() keeps the first one
 * that exists as its fallback. Each getter and setter copies its value under one mutex. path
 * resolves a file against whichever folder is current.
 */
#include <velmora/platform/bundle.hpp>

#include <dlfcn.h>
#include <link.h>

#include <vector>

namespace velmora::platform {
namespace {

// The file this code was loaded from, and whether it is the program itself (a static link) rather
// than a shared library.
struct LoadedFrom {
  std::filesystem::path file;
  bool program = false;
};

LoadedFrom loadedFrom() {
  // The address of this static lies inside the object that holds this code, so its link map names
  // the shared library, or has an empty name in a static link.
  static const int anchor = 0;
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(&anchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 && map && map->l_name &&
      map->l_name[0] != '\0') {
    std::error_code ec;
    auto file = std::filesystem::absolute(map->l_name, ec);
    // If making the path absolute fails, the linker's name is used as it is, rather than dropping
    // the location.
    return {ec ? std::filesystem::path(map->l_name) : file, false};
  }
  // The program's own link map has no name, and dladdr would report argv[0]; the kernel knows better.
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path means no starting folder, and locatedLibraryResources then skips the relative
  // candidate.
  return {ec ? std::filesystem::path() : program, true};
}

}  // namespace

Bundle& Bundle::main() {
  static Bundle bundle;
  return bundle;
}

Bundle& Bundle::library() {
  static Bundle bundle(locatedLibraryResources());
  return bundle;
}

std::filesystem::path Bundle::locatedLibraryResources() {
  std::vector<std::filesystem::path> candidates;
  if (const auto from = loadedFrom(); !from.file.empty()) {
    const char* const relative = from.program ? VELMORA_BINDIR_TO_RESOURCES : VELMORA_LIBDIR_TO_RESOURCES;
    candidates.push_back((from.file.parent_path() / relative).lexically_normal());
  }
  if (const std::filesystem::path configured = VELMORA_INSTALLED_RESOURCES; !configured.empty()) {
    candidates.push_back(configured);
  }
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  // When no candidate exists, the first one is returned anyway, so that lookups fail through path.
  // An empty path comes back only when there were no candidates at all.
  return candidates.empty() ? std::filesystem::path() : candidates.front();
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  std::lock_guard lock(mutex_);
  return identifier_;
}

void Bundle::setBundleIdentifier(std::optional<std::string> identifier) {
  std::lock_guard lock(mutex_);
  identifier_ = std::move(identifier);
}

nlohmann::json Bundle::infoDictionary() const {
  std::lock_guard lock(mutex_);
  return info_;
}

void Bundle::setInfoDictionary(nlohmann::json info) {
  std::lock_guard lock(mutex_);
  info_ = std::move(info);
}

std::filesystem::path Bundle::resourcesDirectory() const {
  std::lock_guard lock(mutex_);
  // main() is built with an empty located_, so until its host sets a folder this returns an empty
  // path.
  return resources_.empty() ? located_ : resources_;
}

void Bundle::setResourcesDirectory(std::filesystem::path directory) {
  std::lock_guard lock(mutex_);
  resources_ = std::move(directory);
}

std::optional<std::filesystem::path> Bundle::path(const std::string& name, const std::string& type) const {
  // The lock is taken and released inside resourcesDirectory, so the filesystem check runs
  // unlocked. Locking here as well would deadlock, because std::mutex is not recursive.
  const auto directory = resourcesDirectory();
  // No folder means no resources, not the working directory.
  if (directory.empty()) return std::nullopt;
  // Example: name "banks" and type "json" give "<folder>/banks.json". An empty type uses the name
  // alone.
  auto file = directory / (type.empty() ? name : name + "." + type);
  std::error_code ec;
  // is_regular_file follows symlinks. A folder, a missing entry or a stat error all count as
  // absent.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

}  // namespace velmora::platform
