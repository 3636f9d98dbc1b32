/*
 * Server side of the WebSocket handshake: it collects a client's request header, parses it with
 * Beast, reports success or failure to a delegate, and builds the 101 answer and the refusal
 * answers. parse feeds bytes into the header collector; once the header is complete, it parses it,
 * clears the collector, and merges the fields case-insensitively into an UpgradeRequest that
 * request() then exposes. checkUpgradeRequest judges that request, refusalResponse or
 * closingResponse produce the final bytes, and createResponse writes the 101. The delegate is the
 * only state kept behind a mutex.
 */
#include <velmora/websocket/foundation_http_server_handler.hpp>

#include <velmora/platform/crypto.hpp>

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace velmora {
namespace http = boost::beast::http;

namespace {

// RFC 7230 tchar: digits, letters and the listed symbols.
bool isTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Rejects control bytes other than tab, and DEL, so a value cannot carry a CR or LF that would end
// its line early; bytes 0x80 and above pass.
bool isFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// An empty name is refused, and so is a name with any non-token byte such as a space or a colon.
bool isFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

UpgradeRefusal refusal(int status, std::string reason, HTTPHeaders extra = {}) {
  return UpgradeRefusal{status, std::move(reason), std::move(extra)};
}

}  // namespace

// Each check returns at its first failure, so the order below decides which refusal is sent.
std::optional<UpgradeRefusal> checkUpgradeRequest(const UpgradeRequest& request) {
  // Exact comparison, so "get" is refused with 405.
  if (request.method != FoundationHTTPServerHandler::getVerb) {
    return refusal(405, "Method Not Allowed", {{"Allow", "GET"}});
  }
  // Beast reports the version as major*10+minor, so HTTP/1.0 is 10 and is refused.
  if (request.version < 11) return refusal(400, "Bad Request");
  const auto& headers = request.headers;
  if (headers.empty() || !findHeader(headers, HTTPWSHeader::hostName)) return refusal(400, "Bad Request");
  const std::string* upgrade = findHeader(headers, HTTPWSHeader::upgradeName);
  if (!upgrade || !headerHasToken(*upgrade, HTTPWSHeader::upgradeValue)) return refusal(400, "Bad Request");
  const std::string* connection = findHeader(headers, HTTPWSHeader::connectionName);
  if (!connection || !headerHasToken(*connection, "upgrade")) return refusal(400, "Bad Request");
  const std::string* version = findHeader(headers, HTTPWSHeader::versionName);
  // Surrounding whitespace is trimmed before an exact comparison, so a list such as "8, 13" does
  // not match.
  if (!version || trimHTTPWhitespace(*version) != HTTPWSHeader::versionValue) {
    return refusal(426, "Upgrade Required", {{std::string(HTTPWSHeader::versionName), "13"}});
  }
  const std::string* key = findHeader(headers, HTTPWSHeader::keyName);
  if (!key) return refusal(400, "Bad Request");
  const auto decoded = platform::crypto::base64Decode(trimHTTPWhitespace(*key));
  // Exactly 16 decoded bytes, which is 24 Base64 characters ending in "==".
  if (!decoded || decoded->size() != 16) return refusal(400, "Bad Request");
  if (request.hasBody) return refusal(400, "Bad Request");
  return std::nullopt;
}

std::vector<std::uint8_t> closingResponse(int status, std::string_view reason, const HTTPHeaders& extraHeaders,
                                          std::string_view body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  text += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : extraHeaders) {
    // Caller fields named Connection or Content-Length, in any case, are dropped, so the two
    // written above stay the only ones.
    if (equalsIgnoringCase(name, "Connection") || equalsIgnoringCase(name, "Content-Length")) continue;
    text += name + ": " + value + "\r\n";
  }
  text += "\r\n";
  text += body;
  // Example: closingResponse(404, "Not Found", {}, "") gives "HTTP/1.1 404 Not
  // Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n".
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::uint8_t> refusalResponse(const UpgradeRefusal& refusal) {
  return closingResponse(refusal.status, refusal.reason, refusal.extraHeaders);
}

void FoundationHTTPServerHandler::registerDelegate(std::weak_ptr<HTTPServerDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

// The delegate is copied out under the lock and called after the lock is released, so a didReceive
// that calls registerDelegate does not block on the non-recursive mutex.
void FoundationHTTPServerHandler::report(HTTPEvent event) {
  std::shared_ptr<HTTPServerDelegate> delegate;
  {
    std::lock_guard lock(delegateMutex_);
    delegate = delegate_.lock();
  }
  if (delegate) delegate->didReceive(std::move(event));
}

std::ptrdiff_t FoundationHTTPServerHandler::parse(std::span<const std::uint8_t> data) {
  // The value from add is returned unchanged on every path below.
  const auto end = buffer_.add(data);
  // On overflow, the partial header is dropped, tooLarge_ is set so the server can answer 431, any
  // earlier request is cleared, and one failure is reported.
  if (buffer_.overflowed()) {
    buffer_.clear();
    tooLarge_ = true;
    request_.reset();
    report(HTTPEvent{HTTPEvent::Failure{makeError(HTTPUpgradeError::invalidData())}});
    return end;
  }
  // Nothing is reported until the blank line has arrived.
  if (!buffer_.complete()) return end;

  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(HTTPHeaderCollector::kMaxHeaderSize + 1));
  parser.eager(false);
  boost::beast::error_code ec;
  const auto& bytes = buffer_.bytes();
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  // The collector and request_ are both cleared before anything is reported, so the next request
  // starts empty and request() never shows an earlier request alongside a failure.
  buffer_.clear();
  request_.reset();
  if (!parser.is_header_done()) {
    // The blank line has arrived, so more bytes cannot complete this header: it is not HTTP.
    report(HTTPEvent{HTTPEvent::Failure{makeError(HTTPUpgradeError::invalidData())}});
    return end;
  }
  const auto& message = parser.get();
  UpgradeRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version();
  // Chunked coding, a positive Content-Length or any Transfer-Encoding field marks a body;
  // Content-Length: 0 alone does not.
  request.hasBody = parser.chunked() || (parser.content_length() && *parser.content_length() > 0) ||
                    message.find(http::field::transfer_encoding) != message.end();
  // Field names are case-insensitive: "Host" and "host" are one field, repeated. A repeated Host
  // names two origins at once, which no sound client sends (RFC 7230 5.4).
  bool repeatedHost = false;
  for (const auto& field : message) {
    std::string value(field.value());
    const std::string_view name(field.name_string().data(), field.name_string().size());
    // Matched by name ignoring case, so a repeat joins the first spelling's entry: "Upgrade: a"
    // then "upgrade: b" give "Upgrade: a, b".
    auto existing = std::find_if(request.headers.begin(), request.headers.end(),
                                 [&](const auto& entry) { return equalsIgnoringCase(entry.first, name); });
    if (existing == request.headers.end()) {
      request.headers.emplace(std::string(name), std::move(value));
      continue;
    }
    // Only a repeated Host marks the request; other repeated fields are simply joined.
    repeatedHost = repeatedHost || equalsIgnoringCase(name, HTTPWSHeader::hostName);
    existing->second += ", " + value;
  }
  // Success needs only GET, at least one field and a single Host; the full rules are left to
  // checkUpgradeRequest.
  const bool acceptable = request.method == getVerb && !request.headers.empty() && !repeatedHost;
  // Copied before request may be moved into request_, so the event gets its own fields.
  HTTPHeaders headers = request.headers;
  // A request with two hosts is kept from everyone who would judge or serve it: it is a 400.
  if (!repeatedHost) request_ = std::move(request);
  if (acceptable) {
    report(HTTPEvent{HTTPEvent::Success{std::move(headers)}});
  } else {
    report(HTTPEvent{HTTPEvent::Failure{makeError(HTTPUpgradeError::invalidData())}});
  }
  return end;
}

std::vector<std::uint8_t> FoundationHTTPServerHandler::createResponse(const HTTPHeaders& headers) {
  std::string text = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& [name, value] : headers) {
    // One bad name or value discards the whole response instead of producing a partial one.
    if (!isFieldName(name) || !isFieldValue(value)) return {};
    text += name + ": " + value + "\r\n";
  }
  text += "\r\n";
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace velmora
