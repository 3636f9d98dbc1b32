#include <velmora/platform/bundle.hpp>
#include <velmora/version.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace velmora::platform {
namespace {

// A bundle without a resources folder has no resources: a relative lookup would otherwise find
// whatever lies in the working directory.
TEST(BundleLocation, WithoutAFolderNothingIsFoundEvenBesideTheProgram) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-cwd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "AppIcon.png") << "png";
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto& host = Bundle::main();
  host.setResourcesDirectory({});
  EXPECT_FALSE(host.path("AppIcon", "png"));
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
}

// The library's folder is found beside the installed package; a host's own choice wins, and an
// empty one gives the found folder back.
TEST(BundleLocation, TheHostsFolderWinsAndAnEmptyOneRestoresTheLocatedFolder) {
  const auto located = Bundle::locatedLibraryResources();
  EXPECT_TRUE(located.is_absolute()) << located;
  EXPECT_EQ(located.filename(), "velmora");
  EXPECT_EQ(located.parent_path().filename(), "share");

  auto& library = Bundle::library();
  const auto previous = library.resourcesDirectory();
  library.setResourcesDirectory("/nonexistent/velmora-resources");
  EXPECT_EQ(library.resourcesDirectory(), "/nonexistent/velmora-resources");
  EXPECT_FALSE(library.path("banks_pan", "json"));  // missing: absent, not an error
  library.setResourcesDirectory({});
  EXPECT_EQ(library.resourcesDirectory(), located);
  library.setResourcesDirectory(previous);
}

TEST(Version, TheLibraryReportsTheVersionOfItsHeaders) {
  EXPECT_EQ(version(), headerVersion);
  EXPECT_EQ(std::string(versionString()), std::to_string(VELMORA_VERSION_MAJOR) + "." +
                                               std::to_string(VELMORA_VERSION_MINOR) + "." +
                                               std::to_string(VELMORA_VERSION_PATCH));
  EXPECT_EQ(VELMORA_VERSION, VELMORA_VERSION_MAJOR * 10000 + VELMORA_VERSION_MINOR * 100 + VELMORA_VERSION_PATCH);
}

}  // namespace
}  // namespace velmora::platform
