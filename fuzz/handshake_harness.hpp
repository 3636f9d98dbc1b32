#pragma once

// Feeds an arbitrary response, cut into two chunks at a place the input chooses, to a handshake
// handler, and checks what parse() may return.
#include <velmora/websocket/http_handler.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace velmora::fuzzing {

class Sink : public HTTPHandlerDelegate {
public:
  void didReceiveHTTP(HTTPEvent event) override {
    ++events;
    if (!event.headers() && !event.error()) std::abort();
  }
  int events = 0;
};

template <class Handler>
int feedHandshake(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cut = std::min<std::size_t>(data[0], size - 1);
  ++data;
  --size;
  auto sink = std::make_shared<Sink>();
  Handler handler;
  handler.registerDelegate(sink);
  const auto first = handler.parse({data, cut});
  const auto second = handler.parse({data + cut, size - cut});
  // An end, when found, lies inside its chunk, and each chunk ends at most one header.
  if (first > static_cast<std::ptrdiff_t>(cut) || second > static_cast<std::ptrdiff_t>(size - cut)) std::abort();
  if (first == 0 || second == 0 || sink->events > 2) std::abort();
  return 0;
}

}  // namespace velmora::fuzzing
