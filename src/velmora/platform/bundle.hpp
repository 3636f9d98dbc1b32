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
//
// The library's resources folder is found at run time, in this order:
//   1. the folder the host set with setResourcesDirectory();
//   2. share/velmora beside the installed library: reached from the shared library's own file, or,
//      when the library is linked statically, from the program's file (for a program installed in
//      the package's bin folder);
//   3. the data folder the package was configured to be installed in.
// A folder that does not exist is passed over; when none exists the first candidate is reported and
// every lookup finds nothing (the callers treat a missing resource as absent).
class Bundle {
public:
  static Bundle& main();
  static Bundle& library();

  std::optional<std::string> bundleIdentifier() const;
  void setBundleIdentifier(std::optional<std::string> identifier);

  nlohmann::json infoDictionary() const;
  void setInfoDictionary(nlohmann::json info);

  std::filesystem::path resourcesDirectory() const;
  // Points this bundle at a folder of the host's choosing; an empty path goes back to the folder
  // found at run time (for `library()`) or to none (for `main()`).
  void setResourcesDirectory(std::filesystem::path directory);

  // Where `library()` looks when the host has set no folder (rule 2 and 3 above).
  static std::filesystem::path locatedLibraryResources();

  // The file `name`.`type` in the resources folder, when it exists.
  std::optional<std::filesystem::path> path(const std::string& name, const std::string& type) const;

private:
  explicit Bundle(std::filesystem::path located = {}) : located_(std::move(located)) {}
  mutable std::mutex mutex_;
  std::optional<std::string> identifier_;
  nlohmann::json info_ = nlohmann::json::object();
  std::filesystem::path resources_;
  const std::filesystem::path located_;
};

}  // namespace velmora::platform
