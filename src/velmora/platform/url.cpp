/*
 * Parses addresses through libcurl's URL API into URL values and keeps HTTP header fields for a
 * request. parse and resolve each fill a fresh libcurl handle and pass it to fromHandle, which
 * copies out the parts and puts back the scheme's written letter case. URLRequest's lookups match
 * header names without regard to case.
 */
#include <velmora/platform/url.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <strings.h>

namespace velmora::platform {
namespace {

// Lets Handle free the libcurl URL on every return path, failures included.
struct HandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using Handle = std::unique_ptr<CURLU, HandleDeleter>;

// Copies the part into a std::string and frees libcurl's buffer; absent when libcurl has no such
// part or reports an error.
std::optional<std::string> part(CURLU* h, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(h, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// Lets libcurl accept schemes it cannot fetch itself.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

std::string_view writtenScheme(std::string_view text) {
  const auto colon = text.find(':');
  return colon == std::string_view::npos ? std::string_view{} : text.substr(0, colon);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<URL> URL::fromHandle(void* raw, std::string_view written) {
  auto* h = static_cast<CURLU*>(raw);
  auto text = part(h, CURLUPART_URL);
  auto scheme = part(h, CURLUPART_SCHEME);
  if (!text || !scheme) return std::nullopt;
  URL url;
  url.text_ = std::move(*text);
  // libcurl folds the scheme to lower case; callers compare it as it was written.
  url.scheme_ = iequals(written, *scheme) ? std::string(written) : *scheme;
  if (url.scheme_ != *scheme && url.text_.compare(0, scheme->size(), *scheme) == 0) {
    url.text_.replace(0, scheme->size(), url.scheme_);
  }
  url.host_ = part(h, CURLUPART_HOST);
  // An empty host counts as no host.
  if (url.host_ && url.host_->empty()) url.host_.reset();
  if (auto port = part(h, CURLUPART_PORT)) url.port_ = std::stoi(*port);
  url.path_ = part(h, CURLUPART_PATH).value_or("/");
  url.query_ = part(h, CURLUPART_QUERY);
  return url;
}

std::optional<URL> URL::parse(std::string_view text) {
  Handle h(curl_url());
  if (!h) return std::nullopt;
  const std::string copy(text);
  // A string_view need not end in a null byte, so the text is copied first.
  if (curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  return fromHandle(h.get(), writtenScheme(text));
}

std::optional<URL> URL::resolve(std::string_view relative) const {
  Handle h(curl_url());
  if (!h) return std::nullopt;
  if (curl_url_set(h.get(), CURLUPART_URL, text_.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  const std::string copy(relative);
  // Setting a second URL on the same handle resolves it against the base set just before.
  if (curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  const auto relScheme = writtenScheme(relative);
  // A colon prefix counts as a scheme only with no slash in it: "./a:b" gives "./a", so the base's
  // scheme is used.
  return fromHandle(h.get(), relScheme.find('/') == std::string_view::npos && !relScheme.empty()
                                 ? relScheme
                                 : std::string_view(scheme_));
}

// The first field of that name wins.
std::optional<std::string> URLRequest::value(std::string_view headerName) const {
  for (const auto& [name, value] : headerFields) {
    if (iequals(name, headerName)) return value;
  }
  return std::nullopt;
}

void URLRequest::setValue(std::string_view headerName, std::string value) {
  auto it = std::find_if(headerFields.begin(), headerFields.end(),
                         [&](const auto& f) { return iequals(f.first, headerName); });
  if (it == headerFields.end()) {
    headerFields.emplace_back(std::string(headerName), std::move(value));
    return;
  }
  it->second = std::move(value);
  // The first match keeps its place and spelling; later matches are removed. [Accept:a, X:1,
  // accept:b] with ("ACCEPT","c") gives [Accept:c, X:1].
  headerFields.erase(std::remove_if(std::next(it), headerFields.end(),
                                    [&](const auto& f) { return iequals(f.first, headerName); }),
                     headerFields.end());
}

void URLRequest::addValue(std::string headerName, std::string value) {
  headerFields.emplace_back(std::move(headerName), std::move(value));
}

}  // namespace velmora::platform
