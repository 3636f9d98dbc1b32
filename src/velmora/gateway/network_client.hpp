#pragma once

#include <velmora/payloads/codec.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class HTTPMethod { get, post };

}  // namespace velmora

template <>
struct velmora::payloads::EnumStrings<velmora::HTTPMethod> {
  static constexpr std::string_view typeName = "HTTPMethod";
  static constexpr std::array values{std::pair{velmora::HTTPMethod::get, std::string_view("get")},
                                     std::pair{velmora::HTTPMethod::post, std::string_view("post")}};
};

namespace velmora {

// One gateway request: method, address, JSON parameters and headers. A value: a repository keeps
// one, rewrites it for every request, and an earlier request in flight is not disturbed.
struct NetworkClient {
  // (body, error, status): exactly one of body and error is present. Status -10 means that no
  // usable HTTP answer came (no connection, timeout, TLS failure, an address that does not parse,
  // an address that is not https, which is refused before anything is sent, an answer larger than
  // the session's cap).
  using Completion = std::function<void(std::optional<std::string> body, std::optional<std::string> error, int code)>;

  static constexpr int kNoAnswer = -10;

  HTTPMethod method = HTTPMethod::get;
  std::string url;
  nlohmann::json parameters = nlohmann::json::object();
  std::map<std::string, std::string> headers;

  NetworkClient() = default;
  explicit NetworkClient(HTTPMethod method, std::string url = "", nlohmann::json parameters = nlohmann::json::object(),
                std::map<std::string, std::string> headers = {});

  // Sends the request and returns at once; the completion is called exactly once, later, on the
  // main loop. A POST carries `parameters` as one JSON object; a GET sends neither body nor query.
  // Sets "Content-Type: application/json" in `headers` first.
  void execute(Completion completion);

  // Empties `parameters`, overwriting their text first: a repository calls it once a request that
  // carried card data has gone out, so that no copy stays behind in its member.
  void wipeParameters();
};

}  // namespace velmora
