#pragma once

#include <functional>
#include <string_view>

namespace velmora::platform {

// Writes one console line (a newline is added) to standard error. This is the library's only
// diagnostic output: no levels, no files. Never pass card data to it.
void log(std::string_view line);

// Tests capture console lines by installing a sink; an empty function restores standard error.
// Returns the sink that was installed before.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

}  // namespace velmora::platform
