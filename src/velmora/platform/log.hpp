#pragma once

#include <functional>
#include <string_view>

namespace velmora::platform {

// How much a console line matters. A host chooses how much it wants to see with setLogLevel().
enum class LogLevel {
  debug,    // tracing for whoever develops the library or a host's integration
  info,     // events worth knowing (a connection closed by its peer)
  warning,  // something went wrong and was handled
  error,    // something went wrong; every console line the checkout writes is one
  off,      // as a threshold: no lines at all
};

// Writes one console line (a newline is added) to standard error, or to the sink below. This is
// the library's only diagnostic output: no files. Never pass card data to it. A line without a
// level is an error line.
void log(std::string_view line);
// Writes the line when its level is at or above the threshold. A line of level `off` is never
// written.
void log(LogLevel level, std::string_view line);

// The threshold: lines below it are dropped before they reach standard error or the sink; `off`
// drops every line. The default, `warning`, shows every console line the library writes. Safe
// from any thread.
void setLogLevel(LogLevel threshold);
LogLevel logLevel();
// True when a line of this level would be written, to skip building one that would not.
bool logEnabled(LogLevel level);

// A host (or a test) takes the console lines by installing a sink, to hand them to its own logger; an
// empty function restores standard error. The sink gets the lines that pass the threshold.
// Returns the sink that was installed before, once no other thread is still calling it (so what it
// refers to may be destroyed at once). The sink is called without any lock held: it may run on
// several threads at once, and lines it logs itself go to standard error.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

}  // namespace velmora::platform
