#pragma once

#include <velmora/websocket/http_handler.hpp>

#include <mutex>

namespace velmora {

// HTTP/1.1 request serialisation and response parsing on Boost.Beast. Response header names
// stay as the server wrote them.
class FoundationHTTPHandler : public HTTPHandler {
public:
  void registerDelegate(std::weak_ptr<HTTPHandlerDelegate> delegate) override;
  std::vector<std::uint8_t> convert(const platform::URLRequest& request) override;
  std::ptrdiff_t parse(std::span<const std::uint8_t> data) override;

private:
  // Judges a header that has reached its blank line; true once the outcome is reported.
  bool parseContent(std::span<const std::uint8_t> header);
  void report(HTTPEvent event);

  HTTPHeaderCollector buffer_;
  std::mutex delegateMutex_;
  std::weak_ptr<HTTPHandlerDelegate> delegate_;
};

}  // namespace velmora
