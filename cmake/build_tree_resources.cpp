// Linked only into the programs of the build tree (tests, benchmarks, the demo), never into anything
// that is installed: they act as a host that points the library at the source tree's resources, so
// that the installed library carries no path of the machine that built it.
#include <velmora/platform/bundle.hpp>

namespace {

[[maybe_unused]] const bool pointed = [] {
  velmora::platform::Bundle::library().setResourcesDirectory(VELMORA_BUILD_TREE_RESOURCES);
  return true;
}();

}  // namespace
