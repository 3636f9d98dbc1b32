#pragma once

#include <velmora/websocket/http_handler.hpp>

namespace velmora {

// A plain-text HTTP handler with no HTTP library underneath. Response header names are folded
// to lower case.
class StringHTTPHandler : public CollectingHTTPHandler {
public:
  std::vector<std::uint8_t> convert(const platform::URLRequest& request) override;

private:
  bool parseContent(std::span<const std::uint8_t> header) override;
};

}  // namespace velmora
