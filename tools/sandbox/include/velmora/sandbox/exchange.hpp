#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::sandbox {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request the sandbox received and what it answered.
struct Exchange {
  std::string method;
  std::string host;   // the Host header as sent, e.g. "127.0.0.1:8443"
  std::string path;   // as sent, without the query
  std::string query;  // raw text after '?', "" when none
  HeaderList headers;
  std::string body;
  int status = 0;  // 0: the connection was closed without an answer
  std::string responseBody;
  std::string fault;  // the injected fault's kind ("close_mid_body", ...), "" when none

  // {"method","host","path","query","headers":[[name,value],...],"body","status","response_body"}
  // and "fault" when one was injected.
  // Bodies are kept byte for byte; serialise with error_handler_t::replace if they may not be UTF-8.
  nlohmann::json toJson() const;
};

}  // namespace velmora::sandbox
