#pragma once

#include <velmora/websocket/http_handler.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A client's upgrade request as the server read it.
struct UpgradeRequest {
  std::string method;
  std::string target;
  unsigned version = 0;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  // Field names as sent; repeated fields joined by ", ".
  HTTPHeaders headers;
  // The request announces a body (Content-Length above 0, or Transfer-Encoding).
  bool hasBody = false;
};

// Why a request is not upgraded, and the status, reason phrase and extra fields of the answer.
struct UpgradeRefusal {
  int status = 400;
  std::string reason;
  HTTPHeaders extraHeaders;
};

// The checks of RFC 6455 section 4.2.1, in order, names compared without regard to case: GET
// (else 405 with "Allow: GET"), HTTP/1.1 or later, header fields, Host, an Upgrade list naming
// websocket, a Connection list naming upgrade (each 400), Sec-WebSocket-Version 13 (else 426 with
// "Sec-WebSocket-Version: 13"), a Sec-WebSocket-Key that is strict Base64 of 16 bytes, and no
// body: bytes after the header are frames (400). None when the request may be upgraded.
std::optional<UpgradeRefusal> checkUpgradeRequest(const UpgradeRequest& request);

// The last answer on a connection: "HTTP/1.1 <status> <reason>", "Connection: close",
// "Content-Length" of the body, the extra fields (any Connection or Content-Length among them is
// left out: the two above are what the connection does), then the body.
std::vector<std::uint8_t> closingResponse(int status, std::string_view reason, const HTTPHeaders& extraHeaders,
                                          std::string_view body = {});

// The closing answer to a refused upgrade request, without a body.
std::vector<std::uint8_t> refusalResponse(const UpgradeRefusal& refusal);

// The server's handshake handler on Boost.Beast's request parser. It gathers the request header
// however the stream is cut, up to HTTPHeaderCollector::kMaxHeaderSize bytes, and reports once per
// request: success with the fields of a GET request that has some, failure(invalidData) for
// anything else, including a header that outgrows the limit (headerTooLarge() then tells the
// server to answer 431). request() keeps what was read, for checkUpgradeRequest.
class FoundationHTTPServerHandler : public HTTPServerHandler {
public:
  static constexpr std::string_view getVerb = "GET";

  void registerDelegate(std::weak_ptr<HTTPServerDelegate> delegate) override;
  std::ptrdiff_t parse(std::span<const std::uint8_t> data) override;
  // "HTTP/1.1 101 Switching Protocols" and the given fields. Empty when a name or value would
  // break the message (a control character, or a name that is not an HTTP token).
  std::vector<std::uint8_t> createResponse(const HTTPHeaders& headers) override;

  const std::optional<UpgradeRequest>& request() const { return request_; }
  bool headerTooLarge() const { return tooLarge_; }

private:
  void report(HTTPEvent event);

  HTTPHeaderCollector buffer_;
  std::mutex delegateMutex_;
  std::weak_ptr<HTTPServerDelegate> delegate_;
  std::optional<UpgradeRequest> request_;
  bool tooLarge_ = false;
};

}  // namespace velmora
