#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>
#include <vector>

namespace velmora::platform {

// An absolute address, parsed and normalised by libcurl's URL API. Any scheme is accepted;
// text that libcurl refuses (spaces, a missing scheme, a bad port) does not make a URL.
class URL {
public:
  static std::optional<URL> parse(std::string_view text);

  // The address that `relative` names when read against this one (RFC 3986 resolution).
  std::optional<URL> resolve(std::string_view relative) const;

  const std::string& absoluteString() const { return text_; }
  // The scheme as it was written (not case-folded).
  const std::string& scheme() const { return scheme_; }
  const std::optional<std::string>& host() const { return host_; }
  // The explicit port only; absent when the address names none.
  const std::optional<int>& port() const { return port_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }

  friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

private:
  URL() = default;
  static std::optional<URL> fromHandle(void* handle, std::string_view writtenScheme);

  std::string text_;
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
};

// One HTTP request: method, address, header fields, body and timeout. Header names are kept as
// given; lookups ignore letter case, as HTTP does.
struct URLRequest {
  explicit URLRequest(std::optional<URL> url = std::nullopt) : url(std::move(url)) {}

  std::optional<URL> url;
  std::string httpMethod = "GET";
  std::vector<std::pair<std::string, std::string>> headerFields;
  std::optional<std::vector<std::uint8_t>> httpBody;
  // Seconds; absent means the session's own setting (60 seconds unless changed).
  std::optional<double> timeoutInterval;
  // The most body bytes the request accepts; a longer answer ends the transfer as a failure while
  // it arrives, so an oversized body never sits in memory. Absent: no limit.
  std::optional<std::size_t> maximumResponseBytes;

  std::optional<std::string> value(std::string_view headerName) const;
  // Replaces every field of that name with one field holding the value.
  void setValue(std::string_view headerName, std::string value);
  // Appends a field, keeping fields of the same name.
  void addValue(std::string headerName, std::string value);
};

}  // namespace velmora::platform
