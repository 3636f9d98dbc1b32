// The version is compiled into the lowest of the three libraries, so that every program that links
// any of them can ask which one it runs against.
#include <velmora/version.hpp>

namespace velmora {

Version version() noexcept { return headerVersion; }

const char* versionString() noexcept { return VELMORA_VERSION_STRING; }

}  // namespace velmora
