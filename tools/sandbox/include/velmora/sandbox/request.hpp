#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmora/sandbox/exchange.hpp>

namespace velmora::sandbox {

// A request as a route handler sees it.
struct Request {
  std::string method;
  std::string host;
  std::string path;   // as sent, without the query
  std::string query;  // raw text after '?'
  HeaderList headers;
  std::string body;
  HeaderList queryParams;                // decoded name/value pairs of the query
  std::vector<std::string> pathMatches;  // [0] the whole path, then the route pattern's groups

  // First value of a header, name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> queryParam(std::string_view name) const;
};

}  // namespace velmora::sandbox
