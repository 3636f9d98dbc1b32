#pragma once

#include <cstddef>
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
  // The bodies' whole lengths as they went over the wire; the record keeps a long body only in
  // part (Server::Options::maxRecordedBodyBytes), so `body` may be shorter.
  std::size_t bodyLength = 0;
  std::size_t responseBodyLength = 0;

  // {"method","host","path","query","headers":[[name,value],...],"body","body_length","status",
  // "response_body","response_body_length"} and "fault" when one was injected.
  // Bodies are kept byte for byte; serialise with error_handler_t::replace if they may not be UTF-8.
  nlohmann::json toJson() const;
};

}  // namespace velmora::sandbox
