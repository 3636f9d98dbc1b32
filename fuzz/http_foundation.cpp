// Feeds an arbitrary response, in two chunks, to the Beast-based handshake handler.
#include <velmora/websocket/foundation_http_handler.hpp>

#include <cstdlib>

namespace {

using namespace velmora;

class Sink : public HTTPHandlerDelegate {
public:
  void didReceiveHTTP(HTTPEvent event) override {
    ++events;
    if (!event.headers() && !event.error()) std::abort();
  }
  int events = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cut = std::min<std::size_t>(data[0], size - 1);
  ++data;
  --size;
  auto sink = std::make_shared<Sink>();
  FoundationHTTPHandler handler;
  handler.registerDelegate(sink);
  const auto first = handler.parse({data, cut});
  const auto second = handler.parse({data + cut, size - cut});
  // An end, when found, lies inside its chunk, and each chunk ends at most one header.
  if (first > static_cast<std::ptrdiff_t>(cut) || second > static_cast<std::ptrdiff_t>(size - cut)) std::abort();
  if (first == 0 || second == 0 || sink->events > 2) std::abort();
  return 0;
}
