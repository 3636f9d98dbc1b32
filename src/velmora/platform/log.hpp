#pragma once

#include <functional>
#include <string_view>

namespace velmora::platform {

// Writes one console line (a newline is added) to standard error. This is the library's only
// diagnostic output: no levels, no files. Never pass card data to it.
void log(std::string_view line);

// Tests capture console lines by installing a sink; an empty function restores standard error.
// Returns the sink that was installed before, once no other thread is still calling it (so what it
// refers to may be destroyed at once). The sink is called without any lock held: it may run on
// several threads at once, and lines it logs itself go to standard error.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

}  // namespace velmora::platform
