/*
 * Turns a URL request into the raw bytes of an HTTP/1.1 upgrade request, and turns the server's
 * response header into a success or failure event. Both directions are plain string work: convert
 * builds the request line, the header lines and the body, and parseContent splits the reply on
 * CRLF, reads the status code and folds header names to lower case. parseContent reports its
 * outcome through report and returns true on every path.
 */
#include <velmora/websocket/string_http_handler.hpp>

#include <velmora/platform/utf8.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace velmora {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits on runs of whitespace and drops empty pieces, so "HTTP/1.1  101 Switching" gives
// "HTTP/1.1", "101", "Switching".
std::vector<std::string_view> splitWhitespace(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) parts.push_back(line.substr(start, i - start));
  }
  return parts;
}

}  // namespace

std::vector<std::uint8_t> StringHTTPHandler::convert(const platform::URLRequest& request) {
  if (!request.url) return {};
  const platform::URL& url = *request.url;
  const std::string& absolute = url.absoluteString();
  const std::size_t skip = url.scheme().empty() ? 5 : url.scheme().size() + 3;
  std::string path;
  // A string no longer than the skipped prefix finds no slash and takes the "/" branch.
  const auto slash = skip < absolute.size() ? absolute.find('/', skip) : std::string::npos;
  if (slash != std::string::npos) {
    // A fragment belongs to the client alone and may not be sent (RFC 6455 section 3).
    path = absolute.substr(slash, absolute.find('#', slash) - slash);
  } else {
    // A URL with no path targets "/", keeping any query it has.
    path = "/";
    if (url.query()) path += "?" + *url.query();
  }

  std::string text = request.httpMethod.empty() ? "GET" : request.httpMethod;
  text += " " + path + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headerFields) text += name + ": " + value + "\r\n";
  text += "\r\n";
  // The whole header text must be valid UTF-8 or the request becomes empty; the body is appended
  // afterwards without that check.
  if (!platform::isValidUTF8(text)) return {};
  std::vector<std::uint8_t> out(text.begin(), text.end());
  if (request.httpBody) out.insert(out.end(), request.httpBody->begin(), request.httpBody->end());
  return out;
}

bool StringHTTPHandler::parseContent(std::span<const std::uint8_t> header) {
  if (!platform::isValidUTF8(header)) {
    report(HTTPEvent{HTTPEvent::Failure{makeError(HTTPUpgradeError::invalidData())}});
    return true;
  }
  const std::string_view text(reinterpret_cast<const char*>(header.data()), header.size());
  std::vector<std::string_view> lines;
  // Each CRLF ends a line, and the text after the last one is kept as a final line (empty when the
  // header ends in CRLF). lines is therefore never empty, so front() below always has an element.
  for (std::size_t start = 0;;) {
    const auto crlf = text.find("\r\n", start);
    lines.push_back(text.substr(start, crlf == std::string_view::npos ? std::string_view::npos : crlf - start));
    if (crlf == std::string_view::npos) break;
    start = crlf + 2;
  }
  const auto statusLine = splitWhitespace(lines.front());
  if (statusLine.size() < 2) {
    report(HTTPEvent{HTTPEvent::Failure{makeError(HTTPUpgradeError::invalidData())}});
    return true;
  }
  int status = -1;
  const auto code = statusLine[1];
  // The code must be the whole second token: "101" gives 101, while "101x" or "abc" gives -1,
  // which is then reported as not an upgrade.
  if (std::from_chars(code.data(), code.data() + code.size(), status).ptr != code.data() + code.size()) status = -1;

  HTTPHeaders headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    // Header lines stop at the first line without a colon, such as the empty line after the last
    // header.
    if (colon == std::string_view::npos) break;
    std::string name(trim(lines[i].substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    headers[name] = std::string(trim(lines[i].substr(colon + 1)));
  }
  if (status == 101) {
    report(HTTPEvent{HTTPEvent::Success{std::move(headers)}});
  } else {
    report(HTTPEvent{HTTPEvent::Failure{makeError(HTTPUpgradeError::notAnUpgrade(status))}});
  }
  return true;
}

}  // namespace velmora
