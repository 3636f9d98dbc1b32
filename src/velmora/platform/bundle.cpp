#include <velmora/platform/bundle.hpp>

namespace velmora::platform {

Bundle& Bundle::main() {
  static Bundle bundle;
  return bundle;
}

Bundle& Bundle::library() {
  static Bundle bundle;
  static const bool located = (bundle.setResourcesDirectory(VELMORA_RESOURCES_DIR), true);
  (void)located;
  return bundle;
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
  return resources_;
}

void Bundle::setResourcesDirectory(std::filesystem::path directory) {
  std::lock_guard lock(mutex_);
  resources_ = std::move(directory);
}

std::optional<std::filesystem::path> Bundle::path(const std::string& name, const std::string& type) const {
  auto file = resourcesDirectory() / (type.empty() ? name : name + "." + type);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

}  // namespace velmora::platform
