// The Beast-based handshake handler on arbitrary responses.
#include "handshake_harness.hpp"

#include <velmora/websocket/foundation_http_handler.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velmora::fuzzing::feedHandshake<velmora::FoundationHTTPHandler>(data, size);
}
