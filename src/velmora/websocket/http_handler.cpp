/*
 * Builds the client's upgrade request and gathers the server's response header from the byte
 * stream. CollectingHTTPHandler::parse hands each chunk to HTTPHeaderCollector::add, which finds
 * the blank line even when it is split across chunks and caps what it keeps. An oversized header
 * is reported as invalid data. A complete one has its folded lines joined and is passed to the
 * subclass's parseContent; the buffer is cleared once that reports an outcome. The delegate is
 * guarded by a mutex, so it can be replaced from another thread.
 */
#include <velmora/websocket/http_handler.hpp>

#include <velmora/platform/http_cookie_storage.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace velmora {

namespace HTTPWSHeader {

// Random bytes are drawn in blocks of 32 until 16 letters are accepted. Rejected bytes can leave a
// block short, and then another block is drawn.
std::string generateWebSocketKey() {
  std::array<std::uint8_t, 16> letters{};
  std::size_t filled = 0;
  std::array<std::uint8_t, 32> pool{};
  while (filled < letters.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) throw std::runtime_error("no random bytes");
    for (std::uint8_t b : pool) {
      // 234 = 9 * 26: drawing only below it keeps the 26 letters equally likely.
      if (b >= 234 || filled == letters.size()) continue;
      letters[filled++] = static_cast<std::uint8_t>('a' + b % 26);
    }
  }
  // Base64 of 16 bytes is 6 groups of 4, so 24 characters; EVP_EncodeBlock adds a NUL, so 25 bytes
  // hold it and only the first 24 are kept.
  std::array<unsigned char, 25> encoded{};
  EVP_EncodeBlock(encoded.data(), letters.data(), static_cast<int>(letters.size()));
  return std::string(reinterpret_cast<const char*>(encoded.data()), 24);
}

platform::URLRequest createUpgrade(const platform::URLRequest& request, bool supportsCompression,
                                   const std::string& secKeyValue) {
  platform::URLRequest req = request;
  if (!req.url) return req;
  const auto parts = getParts(*req.url);
  if (!parts) return req;
  const platform::URL& url = *req.url;

  if (!req.value(originName)) {
    std::string origin = url.absoluteString();
    if (auto root = url.resolve("/")) {
      origin = root->absoluteString();
      if (!origin.empty()) origin.pop_back();
    }
    req.setValue(originName, std::move(origin));
  }
  req.setValue(upgradeName, std::string(upgradeValue));
  req.setValue(connectionName, std::string(connectionValue));
  req.setValue(versionName, std::string(versionValue));
  req.setValue(keyName, secKeyValue);

  auto& store = platform::HTTPCookieStorage::shared();
  const auto cookies = store.cookies(url);
  if (!cookies.empty()) {
    for (auto& [name, value] : platform::HTTPCookie::requestHeaderFields(cookies)) req.setValue(name, value);
  }
  if (supportsCompression) {
    req.setValue(extensionName, "permessage-deflate; client_max_window_bits; server_max_window_bits=15");
  }
  // The caller's Host is kept. Otherwise the port is always written, even a default one:
  // "example.org:443".
  if (!req.value(hostName)) req.setValue(hostName, parts->host + ":" + std::to_string(parts->port));
  return req;
}

}  // namespace HTTPWSHeader

WSError handshakeHeaderError(const std::string& name) {
  return WSError(ErrorType::protocolError, name + " header is missing or wrong", 1002);
}

// Each comma-separated offered entry is trimmed and compared exactly. For example, offered "chat,
// superchat" with chosen " superchat" gives true.
bool offeredSubprotocol(const platform::URLRequest& request, std::string_view chosen) {
  const auto offered = request.value(HTTPWSHeader::protocolName);
  if (!offered) return false;
  chosen = trimHTTPWhitespace(chosen);
  std::string_view rest = *offered;
  while (true) {
    const auto comma = rest.find(',');
    if (trimHTTPWhitespace(rest.substr(0, comma)) == chosen) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool isTLSScheme(const platform::URL& url) {
  const auto& schemes = HTTPWSHeader::defaultSSLSchemes;
  return !url.scheme().empty() && std::find(schemes.begin(), schemes.end(), url.scheme()) != schemes.end();
}

std::optional<URLParts> getParts(const platform::URL& url) {
  if (!url.host()) return std::nullopt;
  URLParts parts;
  parts.host = *url.host();
  parts.isTLS = isTLSScheme(url);
  parts.port = url.port() ? *url.port() : parts.isTLS ? 443 : 80;
  return parts;
}

// matched_ counts the bytes of CR LF CR LF seen in a row, and it carries across chunks. A CR that
// breaks the run restarts the count at 1, because it may begin the pattern. Example: chunk one
// ends "\r\n\r" (matched_ 3), and chunk two begins "\n", so the method returns 1.
std::ptrdiff_t HTTPHeaderCollector::add(std::span<const std::uint8_t> chunk) {
  static constexpr std::uint8_t pattern[4] = {13, 10, 13, 10};
  std::ptrdiff_t end = -1;
  if (!complete_) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (chunk[i] == pattern[matched_]) {
        ++matched_;
      } else {
        matched_ = chunk[i] == 13 ? 1 : 0;
      }
      if (matched_ == 4) {
        end = static_cast<std::ptrdiff_t>(i + 1);
        complete_ = true;
        break;
      }
    }
  }
  // Bytes past the header's end are not kept; the caller treats them as WebSocket data.
  const std::size_t take = end < 0 ? chunk.size() : static_cast<std::size_t>(end);
  // Past the limit there is no point keeping more: the caller refuses the response.
  if (!complete_ && buffer_.size() + take > kMaxHeaderSize + 1) {
    buffer_.resize(kMaxHeaderSize + 1);
    return end;
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
  return end;
}

void CollectingHTTPHandler::registerDelegate(std::weak_ptr<HTTPHandlerDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

// The delegate is copied under the lock and called after releasing it, so the callback runs
// without the mutex held.
void CollectingHTTPHandler::report(HTTPEvent event) {
  std::shared_ptr<HTTPHandlerDelegate> delegate;
  {
    std::lock_guard lock(delegateMutex_);
    delegate = delegate_.lock();
  }
  if (delegate) delegate->didReceiveHTTP(std::move(event));
}

namespace {

// RFC 7230 section 3.2.4: a user agent replaces each obs-fold (a line break followed by spaces
// or tabs, continuing the field value above it) with spaces before it reads the field. Only
// breaks after a field line fold; whitespace straight after the status line is no fold and is
// left for the parser to refuse.
std::vector<std::uint8_t> unfolded(const std::vector<std::uint8_t>& header) {
  // The scan first skips to the end of the status line. With no CRLF at all, nothing is changed.
  // Example: "X: a\r\n b" becomes "X: a   b".
  std::vector<std::uint8_t> out = header;
  const std::size_t size = out.size();
  std::size_t i = 0;
  while (i + 1 < size && !(out[i] == '\r' && out[i + 1] == '\n')) ++i;
  for (i += 2; i + 2 < size; ++i) {
    if (out[i] == '\r' && out[i + 1] == '\n' && (out[i + 2] == ' ' || out[i + 2] == '\t')) {
      out[i] = out[i + 1] = ' ';
    }
  }
  return out;
}

}  // namespace

std::ptrdiff_t CollectingHTTPHandler::parse(std::span<const std::uint8_t> data) {
  const auto end = buffer_.add(data);
  // The kept bytes are dropped, so a later parse starts with an empty buffer.
  if (buffer_.overflowed()) {
    buffer_.clear();
    report(HTTPEvent{HTTPEvent::Failure{makeError(HTTPUpgradeError::invalidData())}});
    return end;
  }
  // Judged only once the blank line is in: a response cut into chunks is one response.
  if (buffer_.complete() && parseContent(unfolded(buffer_.bytes()))) buffer_.clear();
  return end;
}

// All three fields are reset, so the next add searches for the blank line from scratch.
void HTTPHeaderCollector::clear() {
  buffer_.clear();
  matched_ = 0;
  complete_ = false;
}

}  // namespace velmora
