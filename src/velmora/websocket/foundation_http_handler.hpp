#pragma once

#include <velmora/websocket/http_handler.hpp>

namespace velmora {

// HTTP/1.1 request serialisation and response parsing on Boost.Beast. Response header names
// stay as the server wrote them.
class FoundationHTTPHandler : public CollectingHTTPHandler {
public:
  std::vector<std::uint8_t> convert(const platform::URLRequest& request) override;

private:
  bool parseContent(std::span<const std::uint8_t> header) override;
};

}  // namespace velmora
