#pragma once

#include <velmora/platform/url.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform {

// One cookie as a server set it. Expiry is kept only as far as Max-Age says; Expires dates are
// not read (a session store needs no more).
struct HTTPCookie {
  std::string name;
  std::string value;
  std::string domain;  // lower case, without a leading dot
  std::string path = "/";
  bool hostOnly = true;  // no Domain attribute: sent to the exact host only
  bool secure = false;
  bool httpOnly = false;
  std::optional<std::chrono::system_clock::time_point> expiresDate;

  // The cookies that "Set-Cookie" in these response headers (name matched in any case) sets
  // for this URL; cookies whose Domain does not cover the URL's host are dropped.
  static std::vector<HTTPCookie> cookies(const std::map<std::string, std::string>& responseHeaderFields,
                                         const URL& url);
  // The "Cookie" request field for these cookies (none when there are no cookies).
  static std::vector<std::pair<std::string, std::string>> requestHeaderFields(const std::vector<HTTPCookie>& cookies);
};

// The process-wide cookie jar shared by every connection. Thread-safe.
class HTTPCookieStorage {
public:
  static HTTPCookieStorage& shared();

  // Stores the cookie, replacing one of the same name, domain and path; an expired cookie
  // removes that one instead.
  void setCookie(const HTTPCookie& cookie);
  // The stored, unexpired cookies to send to this URL, longest path first.
  std::vector<HTTPCookie> cookies(const URL& url) const;
  std::vector<HTTPCookie> allCookies() const;
  void removeAll();

private:
  mutable std::mutex mutex_;
  std::vector<HTTPCookie> cookies_;
};

}  // namespace velmora::platform
