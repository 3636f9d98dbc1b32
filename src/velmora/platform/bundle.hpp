#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velmora::platform {

// Where resources and the host's identity come from. `main()` describes the host application: its
// identifier and information map are set by the host and absent until then. `library()` finds the
// library's own resources (the bank table, logos) in its resources folder.
class Bundle {
public:
  static Bundle& main();
  static Bundle& library();

  std::optional<std::string> bundleIdentifier() const;
  void setBundleIdentifier(std::optional<std::string> identifier);

  nlohmann::json infoDictionary() const;
  void setInfoDictionary(nlohmann::json info);

  std::filesystem::path resourcesDirectory() const;
  void setResourcesDirectory(std::filesystem::path directory);

  // The file `name`.`type` in the resources folder, when it exists.
  std::optional<std::filesystem::path> path(const std::string& name, const std::string& type) const;

private:
  Bundle() = default;
  mutable std::mutex mutex_;
  std::optional<std::string> identifier_;
  nlohmann::json info_ = nlohmann::json::object();
  std::filesystem::path resources_;
};

}  // namespace velmora::platform
