#pragma once

#include <velmora/websocket/http_handler.hpp>

#include <mutex>

namespace velmora {

// A plain-text HTTP handler with no HTTP library underneath. Response header names are folded
// to lower case.
class StringHTTPHandler : public HTTPHandler {
public:
  void registerDelegate(std::weak_ptr<HTTPHandlerDelegate> delegate) override;
  std::vector<std::uint8_t> convert(const platform::URLRequest& request) override;
  std::ptrdiff_t parse(std::span<const std::uint8_t> data) override;

private:
  bool parseContent(std::span<const std::uint8_t> header);
  void report(HTTPEvent event);

  HTTPHeaderCollector buffer_;
  std::mutex delegateMutex_;
  std::weak_ptr<HTTPHandlerDelegate> delegate_;
};

}  // namespace velmora
