/*
 * Parses Set-Cookie response fields into HTTPCookie values, builds the Cookie request field, and
 * keeps a mutex-guarded, process-wide jar. Parsing splits comma-joined fields, reads name=value
 * and the Domain, Path, Secure, HttpOnly and Max-Age attributes, and drops cookies whose domain
 * does not cover the host. The jar replaces entries by name, domain and path, skips expired ones
 * on lookup, and returns the matches for a URL longest path first, using the same domain rule as
 * parsing.
 */
#include <velmora/platform/http_cookie_storage.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace velmora::platform {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// Servers that send several Set-Cookie fields may have had them joined with commas; an
// Expires date has a comma of its own, which must not split the cookie.
std::vector<std::string_view> splitSetCookie(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t attributeStart = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == ';') {
      attributeStart = i + 1;
    } else if (value[i] == ',') {
      const auto attribute = trim(value.substr(attributeStart, i - attributeStart));
      // With "a=1; Expires=<weekday>, <date>, b=2", the comma after the weekday lies in an Expires
      // attribute that holds no comma yet and is skipped; the next comma finds one there and
      // splits off "b=2".
      if (startsWithNoCase(attribute, "expires=") && attribute.find(',') == std::string_view::npos) continue;
      out.push_back(value.substr(start, i - start));
      start = attributeStart = i + 1;
    }
  }
  out.push_back(value.substr(start));
  return out;
}

bool domainMatches(const std::string& host, const HTTPCookie& cookie) {
  if (host == cookie.domain) return true;
  if (cookie.hostOnly || host.size() <= cookie.domain.size()) return false;
  // Host "a.example.com" matches domain "example.com" because a dot precedes the suffix;
  // "badexample.com" does not, and a host-only cookie needs the exact host.
  return host.compare(host.size() - cookie.domain.size(), cookie.domain.size(), cookie.domain) == 0 &&
         host[host.size() - cookie.domain.size() - 1] == '.';
}

bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
  if (requestPath == cookiePath) return true;
  if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
  // A prefix counts only on a path boundary: cookie path "/docs" matches "/docs/x" but not
  // "/docsx", while "/docs/" matches "/docs/x" through its trailing slash; cookiePath must not be
  // empty.
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

std::string defaultPath(const std::string& path) {
  const auto slash = path.rfind('/');
  // "/a/b/c" gives "/a/b"; "/a", an empty path or one not starting with "/" gives "/".
  if (path.empty() || path[0] != '/' || slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

bool isSecureScheme(const URL& url) {
  const auto scheme = lower(url.scheme());
  return scheme == "https" || scheme == "wss";
}

std::optional<HTTPCookie> parseOne(std::string_view text, const URL& url) {
  const auto host = lower(url.host().value_or(""));
  auto semicolon = text.find(';');
  const auto pair = trim(text.substr(0, semicolon));
  const auto eq = pair.find('=');
  // A first part without "=", or a URL without a host, yields no cookie.
  if (eq == std::string_view::npos || host.empty()) return std::nullopt;
  HTTPCookie cookie;
  cookie.name = std::string(trim(pair.substr(0, eq)));
  cookie.value = std::string(trim(pair.substr(eq + 1)));
  if (cookie.name.empty()) return std::nullopt;
  cookie.domain = host;
  cookie.path = defaultPath(url.path());

  while (semicolon != std::string_view::npos) {
    text.remove_prefix(semicolon + 1);
    semicolon = text.find(';');
    const auto attribute = trim(text.substr(0, semicolon));
    const auto aeq = attribute.find('=');
    const auto key = lower(trim(attribute.substr(0, aeq)));
    const auto val = aeq == std::string_view::npos ? std::string_view{} : trim(attribute.substr(aeq + 1));
    if (key == "domain" && !val.empty()) {
      auto domain = lower(val);
      // The leading dot is dropped so that ".example.com" and "example.com" are stored alike; any
      // Domain attribute also lets the cookie match subdomains.
      if (domain.front() == '.') domain.erase(0, 1);
      cookie.domain = domain;
      cookie.hostOnly = false;
    } else if (key == "path" && !val.empty() && val.front() == '/') {
      cookie.path = std::string(val);
    } else if (key == "secure") {
      cookie.secure = true;
    } else if (key == "httponly") {
      cookie.httpOnly = true;
    } else if (key == "max-age") {
      long long seconds = 0;
      if (std::from_chars(val.data(), val.data() + val.size(), seconds).ec == std::errc()) {
        // Max-Age below -1 is clamped to -1, so a non-positive value gives an expiry at or before
        // now, which setCookie treats as a deletion; a value from_chars cannot read is ignored.
        cookie.expiresDate = std::chrono::system_clock::now() + std::chrono::seconds(std::max(seconds, -1LL));
      }
    }
  }
  // The check comes after all attributes are read, so the last Domain attribute decides whether
  // the cookie is refused.
  if (!domainMatches(host, cookie)) return std::nullopt;
  return cookie;
}

bool expired(const HTTPCookie& cookie) {
  return cookie.expiresDate && *cookie.expiresDate <= std::chrono::system_clock::now();
}

}  // namespace

std::vector<HTTPCookie> HTTPCookie::cookies(const std::map<std::string, std::string>& responseHeaderFields,
                                            const URL& url) {
  std::vector<HTTPCookie> out;
  for (const auto& [name, value] : responseHeaderFields) {
    if (lower(name) != "set-cookie") continue;
    for (auto part : splitSetCookie(value)) {
      if (auto cookie = parseOne(part, url)) out.push_back(std::move(*cookie));
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> HTTPCookie::requestHeaderFields(const std::vector<HTTPCookie>& cookies) {
  if (cookies.empty()) return {};
  std::string line;
  for (const auto& c : cookies) {
    if (!line.empty()) line += "; ";
    // Cookies are joined in the given order, as "a=1; b=2"; attributes are not sent, and nothing
    // is filtered out here.
    line += c.name + "=" + c.value;
  }
  return {{"Cookie", line}};
}

HTTPCookieStorage& HTTPCookieStorage::shared() {
  static HTTPCookieStorage storage;
  return storage;
}

void HTTPCookieStorage::setCookie(const HTTPCookie& cookie) {
  std::lock_guard lock(mutex_);
  std::erase_if(cookies_, [&](const HTTPCookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  if (!expired(cookie)) cookies_.push_back(cookie);
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies(const URL& url) const {
  const auto host = lower(url.host().value_or(""));
  const bool secure = isSecureScheme(url);
  std::vector<HTTPCookie> out;
  std::lock_guard lock(mutex_);
  for (const auto& c : cookies_) {
    // Secure cookies go only to https or wss URLs; expired ones stay stored but are skipped.
    if (expired(c) || (c.secure && !secure) || !domainMatches(host, c) || !pathMatches(url.path(), c.path)) continue;
    out.push_back(c);
  }
  // stable_sort keeps cookies of equal path length in their stored order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path.size() > b.path.size(); });
  return out;
}

std::vector<HTTPCookie> HTTPCookieStorage::allCookies() const {
  std::lock_guard lock(mutex_);
  return cookies_;
}

void HTTPCookieStorage::removeAll() {
  std::lock_guard lock(mutex_);
  cookies_.clear();
}

}  // namespace velmora::platform
