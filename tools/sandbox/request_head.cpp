/*
 * Checks an HTTP/1.x request head strictly and returns either the parsed head or a refusal
 * carrying the status to answer. The checks run in a fixed order: size, line endings, the request
 * line, the version, each header line, then the Host count and the body framing. The first rule
 * broken therefore decides the status.
 */
#include "request_head.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace velmora::sandbox {

namespace {

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes of 0x80 and above are refused whatever the locale's isalnum says.
  if (std::isalnum(u) != 0 && u < 0x80) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Visible ASCII, blanks, and bytes of UTF-8 or other 8-bit text; never a control character.
bool isValueChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // A tab and any byte from 0x20 up except DEL pass, so UTF-8 bytes are accepted in values.
  return c == '\t' || (u >= 0x20 && u != 0x7F);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Each comma-separated element of a list header, without blanks.
template <class F>
void forEachElement(std::string_view list, F&& visit) {
  // An empty list still visits one empty element, and "close,,x" visits "close", "" and "x".
  while (true) {
    const auto comma = list.find(',');
    visit(trimmed(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

HeadRefusal refusal(int status, std::string reason) { return {status, std::move(reason)}; }

}  // namespace

std::variant<RequestHead, HeadRefusal> parseRequestHead(std::string_view head, std::size_t maxBodyBytes) {
  // Checked first, so an oversized head is refused without being scanned.
  if (head.size() > kMaxHeadBytes) return refusal(431, "request head larger than " + std::to_string(kMaxHeadBytes) + " bytes");
  // A CR or LF anywhere but in a CRLF pair would let two readers of the same bytes see different lines.
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return refusal(400, "CR without LF");
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return refusal(400, "line ended without CR");
  }
  if (!head.ends_with("\r\n\r\n")) return refusal(400, "request head not ended by an empty line");
  // Dropping only the final CRLF leaves every remaining line ended by a CRLF, so nextLine always
  // finds one.
  std::string_view rest = head.substr(0, head.size() - 2);
  const auto nextLine = [&rest] {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    return line;
  };

  RequestHead out;
  const std::string_view requestLine = nextLine();
  const auto firstSpace = requestLine.find(' ');
  const auto lastSpace = requestLine.rfind(' ');
  // The target is whatever lies between the first and last space, so "GET / x HTTP/1.1" gets the
  // target "/ x", which the visibility check then refuses.
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return refusal(400, "malformed request line");
  const std::string_view method = requestLine.substr(0, firstSpace);
  const std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  const std::string_view version = requestLine.substr(lastSpace + 1);
  if (!isToken(method)) return refusal(400, "malformed method");
  if (target.size() > kMaxTargetBytes) {
    return refusal(414, "request target longer than " + std::to_string(kMaxTargetBytes) + " bytes");
  }
  const bool visible = std::all_of(target.begin(), target.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F;
  });
  // Only targets starting with '/' pass, plus "*" for OPTIONS; an absolute URL is refused.
  if (!visible || !(target.starts_with('/') || (target == "*" && method == "OPTIONS"))) {
    return refusal(400, "malformed request target");
  }
  if (version == "HTTP/1.0") {
    out.http10 = true;
    // HTTP/1.0 defaults to closing. The flag is set before the headers are read, so a Connection:
    // keep-alive below can turn keep-alive back on.
    out.keepAlive = false;
  } else if (version != "HTTP/1.1") {
    const bool looksLikeHttp = version.size() == 8 && version.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(version[5])) &&
                               version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7]));
    // "HTTP/2.0" has the form of a version and gets 505, while "HTTP/11" or "http/1.1" get 400.
    return looksLikeHttp ? refusal(505, "this server speaks HTTP/1.1 and HTTP/1.0 only") : refusal(400, "malformed HTTP version");
  }
  out.method = method;
  out.target = target;

  std::size_t hosts = 0;
  std::optional<std::string_view> length;
  bool chunked = false;
  while (!rest.empty()) {
    const std::string_view line = nextLine();
    // Counted before the line is stored, so with 100 lines already kept the 101st is refused.
    if (out.headers.size() == kMaxHeaderLines) {
      return refusal(431, "more than " + std::to_string(kMaxHeaderLines) + " header lines");
    }
    if (line.empty()) return refusal(400, "empty header line");
    if (isBlank(line.front())) return refusal(400, "folded header line");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return refusal(400, "header line without a colon");
    const std::string_view name = line.substr(0, colon);
    // "Host : x" is refused here rather than read as a header whose name ends in a blank.
    if (!name.empty() && isBlank(name.back())) return refusal(400, "blank before the colon of a header");
    if (!isToken(name)) return refusal(400, "malformed header name");
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (!std::all_of(value.begin(), value.end(), isValueChar)) return refusal(400, "control character in a header value");

    if (equalsIgnoringCase(name, "Host")) {
      ++hosts;
      if (value.empty()) return refusal(400, "empty Host");
    } else if (equalsIgnoringCase(name, "Content-Length")) {
      // At most eighteen digits are accepted, which keeps the stoull below from overflowing.
      const bool digits = !value.empty() && value.size() <= 18 &&
                          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits) return refusal(400, "Content-Length is not a number");
      // Repeats are compared as text, so "5" and "05" count as different values.
      if (length && *length != value) return refusal(400, "Content-Length given twice with different values");
      length = value;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      // Any value counts, chunked or not; the body framing is settled after all lines are read.
      chunked = true;
    } else if (equalsIgnoringCase(name, "Connection")) {
      forEachElement(value, [&](std::string_view option) {
        if (equalsIgnoringCase(option, "close")) out.keepAlive = false;
        // Options are applied in order, and keep-alive changes nothing for HTTP/1.1, where it is
        // already the default.
        if (equalsIgnoringCase(option, "keep-alive") && out.http10) out.keepAlive = true;
      });
    } else if (equalsIgnoringCase(name, "Expect")) {
      if (!equalsIgnoringCase(value, "100-continue")) return refusal(417, "only 100-continue can be expected");
      out.expectsContinue = true;
    }
    // Every header is kept as sent with a trimmed value, Host and Content-Length included.
    out.headers.emplace_back(name, value);
  }
  if (hosts != 1) return refusal(400, hosts == 0 ? "no Host header" : "Host given more than once");
  if (chunked) {
    // A chunked body's size is known only once it has been read whole; no client of the gateway
    // sends one, so a body must declare its length.
    return length ? refusal(400, "Content-Length beside Transfer-Encoding")
                  : refusal(411, "a request body must declare its length");
  }
  if (length) {
    const auto declared = std::stoull(std::string(*length));
    // The declared length is compared before narrowing to size_t; with no Content-Length the body
    // length stays 0.
    if (declared > maxBodyBytes) return refusal(413, "body larger than " + std::to_string(maxBodyBytes) + " bytes");
    out.contentLength = static_cast<std::size_t>(declared);
  }
  return out;
}

}  // namespace velmora::sandbox
