// The plain-text handshake handler on arbitrary responses.
#include "handshake_harness.hpp"

#include <velmora/websocket/string_http_handler.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velmora::fuzzing::feedHandshake<velmora::StringHTTPHandler>(data, size);
}
