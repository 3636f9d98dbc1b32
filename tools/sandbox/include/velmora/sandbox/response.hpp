#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <velmora/sandbox/exchange.hpp>

namespace velmora::sandbox {

// What a route handler answers. Starts as an empty 200.
struct Response {
  int status = 200;
  std::string body;
  HeaderList headers;
  bool closeWithoutAnswer = false;

  // Replaces a header of that name (compared without regard to case), or adds it.
  void setHeader(std::string_view name, std::string value);
  // Body becomes the document, Content-Type application/json.
  void setJson(const nlohmann::json& document, int statusCode = 200);
};

}  // namespace velmora::sandbox
