/*
 * Turns a URL request into the bytes of an HTTP/1.1 request and reads the server's reply header
 * into one success or failure event. convert builds a Beast request from the URL's path and query,
 * the method, the header fields and the body, then drains the serializer into a single buffer.
 * parseContent gets a header that the collecting base class has already gathered up to the blank
 * line, parses it with a header-only response parser, and reports the outcome through the base
 * class's report.
 */
#include <velmora/websocket/foundation_http_handler.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

namespace velmora {
namespace http = boost::beast::http;

// A request without a URL gives an empty buffer, and so does a serializer error.
std::vector<std::uint8_t> FoundationHTTPHandler::convert(const platform::URLRequest& request) {
  if (!request.url) return {};
  const platform::URL& url = *request.url;
  // Example: path "/chat" with query "room=1" gives the target "/chat?room=1"; an empty path
  // becomes "/".
  std::string target = url.path().empty() ? "/" : url.path();
  if (url.query()) target += "?" + *url.query();

  http::request<http::vector_body<std::uint8_t>> message;
  message.version(11);
  // An empty method falls back to GET, the verb an upgrade needs.
  message.method_string(request.httpMethod.empty() ? "GET" : request.httpMethod);
  message.target(target);
  for (const auto& [name, value] : request.headerFields) message.set(name, value);
  if (request.httpBody) message.body() = *request.httpBody;

  std::vector<std::uint8_t> out;
  http::request_serializer<http::vector_body<std::uint8_t>> serializer(message);
  boost::beast::error_code ec;
  // next hands over the message in pieces (header, then body); each piece is copied out and
  // consumed so the serializer moves on, until is_done.
  while (!ec && !serializer.is_done()) {
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      std::size_t taken = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
        out.insert(out.end(), bytes, bytes + buffer.size());
        taken += buffer.size();
      }
      serializer.consume(taken);
    });
  }
  if (ec) return {};
  return out;
}

bool FoundationHTTPHandler::parseContent(std::span<const std::uint8_t> header) {
  http::response_parser<http::empty_body> parser;
  // One byte above the collector's cap, so the parser's own limit never cuts a header that the
  // collector let through.
  parser.header_limit(static_cast<std::uint32_t>(HTTPHeaderCollector::kMaxHeaderSize + 1));
  // Not eager: put stops at the end of the header and reads no body.
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(header.data(), header.size()), ec);
  if (!parser.is_header_done()) {
    // The blank line has arrived, so more bytes cannot complete this header: it is not HTTP.
    report(HTTPEvent{HTTPEvent::Failure{makeError(HTTPUpgradeError::invalidData())}});
    return true;
  }
  const auto& response = parser.get();
  const int status = static_cast<int>(response.result_int());
  // Any status other than 101 Switching Protocols fails, carrying that status.
  if (status != 101) {
    report(HTTPEvent{HTTPEvent::Failure{makeError(HTTPUpgradeError::notAnUpgrade(status))}});
    return true;
  }
  HTTPHeaders headers;
  for (const auto& field : response) {
    std::string name(field.name_string());
    std::string value(field.value());
    auto [it, inserted] = headers.emplace(std::move(name), value);
    // Repeated fields are one field with the values joined, as HTTP defines them.
    if (!inserted) it->second += ", " + value;
  }
  // A 101 that has no header fields at all still fails as invalid data.
  if (headers.empty()) {
    report(HTTPEvent{HTTPEvent::Failure{makeError(HTTPUpgradeError::invalidData())}});
  } else {
    report(HTTPEvent{HTTPEvent::Success{std::move(headers)}});
  }
  // Every path reports exactly one event and returns true.
  return true;
}

}  // namespace velmora
