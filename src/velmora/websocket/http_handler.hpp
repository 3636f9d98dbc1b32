#pragma once

#include <velmora/platform/url.hpp>
#include <velmora/websocket/http_headers.hpp>
#include <velmora/websocket/ws_error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora {

namespace HTTPWSHeader {
inline constexpr std::string_view upgradeName = "Upgrade";
inline constexpr std::string_view upgradeValue = "websocket";
inline constexpr std::string_view hostName = "Host";
inline constexpr std::string_view connectionName = "Connection";
inline constexpr std::string_view connectionValue = "Upgrade";
inline constexpr std::string_view protocolName = "Sec-WebSocket-Protocol";
inline constexpr std::string_view versionName = "Sec-WebSocket-Version";
inline constexpr std::string_view versionValue = "13";
inline constexpr std::string_view extensionName = "Sec-WebSocket-Extensions";
inline constexpr std::string_view keyName = "Sec-WebSocket-Key";
inline constexpr std::string_view originName = "Origin";
inline constexpr std::string_view acceptName = "Sec-WebSocket-Accept";
inline constexpr int switchProtocolCode = 101;
inline constexpr std::array<std::string_view, 2> defaultSSLSchemes = {"wss", "https"};

// 16 random lowercase ASCII letters in standard Base64 (24 characters).
std::string generateWebSocketKey();

// The caller's request turned into an upgrade request: origin, upgrade fields, key, cookies,
// the permessage-deflate offer when asked, and a Host that always names the port.
platform::URLRequest createUpgrade(const platform::URLRequest& request, bool supportsCompression,
                                   const std::string& secKeyValue);
}  // namespace HTTPWSHeader

struct URLParts {
  int port = 0;
  std::string host;
  bool isTLS = false;
};

// Host, port (explicit, else 443 for a secure scheme, else 80) and TLS of a URL; none without host.
std::optional<URLParts> getParts(const platform::URL& url);
// True exactly when the scheme, compared as written, is one of the secure ones.
bool isTLSScheme(const platform::URL& url);

using HTTPHeaders = std::map<std::string, std::string>;

struct HTTPEvent {
  struct Success {
    HTTPHeaders headers;
  };
  struct Failure {
    std::exception_ptr error;
  };
  std::variant<Success, Failure> value;

  const HTTPHeaders* headers() const {
    const auto* s = std::get_if<Success>(&value);
    return s ? &s->headers : nullptr;
  }
  std::exception_ptr error() const {
    const auto* f = std::get_if<Failure>(&value);
    return f ? f->error : nullptr;
  }
};

class HTTPUpgradeError : public std::runtime_error {
public:
  enum class Kind { notAnUpgrade, invalidData };

  static HTTPUpgradeError notAnUpgrade(int status) { return HTTPUpgradeError(Kind::notAnUpgrade, status); }
  static HTTPUpgradeError invalidData() { return HTTPUpgradeError(Kind::invalidData, 0); }

  Kind kind;
  // The status received, for notAnUpgrade.
  int status;

private:
  HTTPUpgradeError(Kind kind, int status)
      : std::runtime_error(kind == Kind::notAnUpgrade ? "not an upgrade: " + std::to_string(status) : "invalid data"),
        kind(kind),
        status(status) {}
};

// The error a handshake fails with when the response lacks a header it needs or carries one it
// may not (RFC 6455 section 4.1): protocolError, "<name> header is missing or wrong", 1002.
WSError handshakeHeaderError(const std::string& name);
// Whether `chosen`, the subprotocol a server answered with, is one of those the request offered
// (its comma-separated Sec-WebSocket-Protocol; compared as written).
bool offeredSubprotocol(const platform::URLRequest& request, std::string_view chosen);

class HTTPHandlerDelegate {
public:
  virtual ~HTTPHandlerDelegate() = default;
  virtual void didReceiveHTTP(HTTPEvent event) = 0;
};

// Serialises the upgrade request and collects the server's response from the byte stream.
class HTTPHandler {
public:
  virtual ~HTTPHandler() = default;
  virtual void registerDelegate(std::weak_ptr<HTTPHandlerDelegate> delegate) = 0;
  virtual std::vector<std::uint8_t> convert(const platform::URLRequest& request) = 0;
  // Takes one received chunk; returns the index in it just past the end of the response header,
  // or -1 when the header has not ended in this chunk. Bytes from there on are WebSocket data.
  virtual std::ptrdiff_t parse(std::span<const std::uint8_t> data) = 0;
  // Forgets a response that was cut short: the next parse starts a new one. Called before every
  // new handshake, on the queue that parses.
  virtual void reset() {}
};

// Gathers response bytes up to the blank line that ends an HTTP header, however the stream is
// cut into chunks. The header may not grow past a fixed limit: a peer that never ends it is
// refused instead of buffered forever.
class HTTPHeaderCollector {
public:
  static constexpr std::size_t kMaxHeaderSize = 64 * 1024;

  // Appends the chunk's bytes up to the end of the header; returns that end or -1.
  std::ptrdiff_t add(std::span<const std::uint8_t> chunk);
  bool complete() const { return complete_; }
  bool overflowed() const { return buffer_.size() > kMaxHeaderSize; }
  const std::vector<std::uint8_t>& bytes() const { return buffer_; }
  void clear();

private:
  std::vector<std::uint8_t> buffer_;
  int matched_ = 0;
  bool complete_ = false;
};

// The part both client handlers share: the delegate, and the collection of response bytes up to
// the end of the header. Subclasses judge a complete header in parseContent.
class CollectingHTTPHandler : public HTTPHandler {
public:
  void registerDelegate(std::weak_ptr<HTTPHandlerDelegate> delegate) final;
  std::ptrdiff_t parse(std::span<const std::uint8_t> data) final;
  void reset() final { buffer_.clear(); }

protected:
  // Judges a header that has reached its blank line; true once the outcome is reported.
  virtual bool parseContent(std::span<const std::uint8_t> header) = 0;
  void report(HTTPEvent event);

private:
  HTTPHeaderCollector buffer_;
  std::mutex delegateMutex_;
  std::weak_ptr<HTTPHandlerDelegate> delegate_;
};

class HTTPServerDelegate {
public:
  virtual ~HTTPServerDelegate() = default;
  virtual void didReceive(HTTPEvent event) = 0;
};

// The server's side of the opening handshake: collects a client's upgrade request from the byte
// stream (at most HTTPHeaderCollector::kMaxHeaderSize bytes of header) and serialises answers.
class HTTPServerHandler {
public:
  virtual ~HTTPServerHandler() = default;
  virtual void registerDelegate(std::weak_ptr<HTTPServerDelegate> delegate) = 0;
  // Takes one received chunk; returns the index in it just past the end of the request header,
  // or -1 when the header has not ended in this chunk. Bytes from there on are WebSocket frames
  // the client sent straight after its request.
  virtual std::ptrdiff_t parse(std::span<const std::uint8_t> data) = 0;
  virtual std::vector<std::uint8_t> createResponse(const HTTPHeaders& headers) = 0;
};


}  // namespace velmora
