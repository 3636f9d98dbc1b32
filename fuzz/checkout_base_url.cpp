// The gateway's Base64-wrapped address document, from arbitrary text.
#include <velmora/payloads/json_extension.hpp>
#include <velmora/platform/log.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {
// Runs once at load and discards the log lines that rejected documents would otherwise write.
const bool quiet = [] {
  velmora::platform::setLogSink([](std::string_view) {});
  return true;
}();
}  // namespace

// Any bytes, the empty input included, go in whole; the result is dropped, so only a crash counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velmora::basse64ToBaseURL(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
