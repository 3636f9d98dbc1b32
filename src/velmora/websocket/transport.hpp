#pragma once

#include <velmora/platform/serial_queue.hpp>
#include <velmora/platform/url.hpp>
#include <velmora/websocket/framer.hpp>
#include <velmora/websocket/security.hpp>

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace velmora {

using Bytes = std::vector<std::uint8_t>;

// A frame's header put in front of its payload, for a write that cannot send the two apart.
inline void prependHeader(const FrameHeader& header, Bytes& payload) {
  payload.insert(payload.begin(), header.bytes.begin(), header.bytes.begin() + header.size);
}

// What a transport reports about its connection. `Receive` carries at least one byte, in stream
// order and without any framing; `Failed` and `Cancelled` end a connection attempt and nothing
// of that attempt follows them.
struct ConnectionState {
  struct Connected {};
  struct Waiting {};
  struct Cancelled {};
  struct Failed {
    std::exception_ptr error;
  };
  struct Viability {
    bool isViable = false;
  };
  struct ShouldReconnect {
    bool shouldReconnect = false;
  };
  struct Receive {
    Bytes data;
  };
  std::variant<Connected, Waiting, Cancelled, Failed, Viability, ShouldReconnect, Receive> value;
};

class FoundationTransportError : public std::runtime_error {
public:
  enum class Kind { invalidRequest, invalidOutputStream, timeout };
  explicit FoundationTransportError(Kind kind) : std::runtime_error(describe(kind)), kind(kind) {}
  Kind kind;
  friend bool operator==(const FoundationTransportError& a, const FoundationTransportError& b) {
    return a.kind == b.kind;
  }

private:
  static const char* describe(Kind kind) {
    switch (kind) {
      case Kind::invalidRequest: return "invalid request";
      case Kind::invalidOutputStream: return "invalid output stream";
      case Kind::timeout: return "timed out";
    }
    return "transport error";
  }
};

class TCPTransportError : public std::runtime_error {
public:
  enum class Kind { invalidRequest };
  explicit TCPTransportError(Kind kind = Kind::invalidRequest) : std::runtime_error("invalid request"), kind(kind) {}
  Kind kind;
  friend bool operator==(const TCPTransportError& a, const TCPTransportError& b) { return a.kind == b.kind; }
};

// A CONNECT proxy in front of the server; "ws" goes through it as well as "wss".
struct ProxyConfiguration {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct TLSOptions {
  // Trusted besides the system store (a private or test CA). Never turns verification off.
  std::vector<std::shared_ptr<X509>> extraAnchors;
  // Offered in ALPN; empty offers nothing.
  std::vector<std::string> alpn = {"http/1.1"};
  // The name sent as SNI and checked against the certificate instead of the URL host.
  std::optional<std::string> serverNameOverride;

  // Reads every certificate of a PEM file; throws std::runtime_error when none can be read.
  static std::vector<std::shared_ptr<X509>> loadPEM(const std::string& path);
};

// How a transport opens its connection: set before anything is opened.
struct StreamSettings {
  std::optional<ProxyConfiguration> proxy;
  TLSOptions tls;
  bool noDelay = true;
  std::optional<int> receiveBufferSize;
  std::optional<int> sendBufferSize;
};

class TransportEventClient {
public:
  virtual ~TransportEventClient() = default;
  virtual void connectionChanged(ConnectionState state) = 0;
};

// A byte stream to a WebSocket server. Every event, write completion and trust evaluation runs on
// the transport's own serial queue; the calls below may come from any thread.
class Transport {
public:
  virtual ~Transport() = default;
  virtual void registerDelegate(std::weak_ptr<TransportEventClient> delegate) = 0;
  // Returns at once; the outcome arrives as an event. Without a pinner the server's chain and
  // host name are verified against the trusted anchors; a pinner replaces that check.
  virtual void connect(const platform::URL& url, double timeoutSeconds,
                       std::shared_ptr<CertificatePinning> certPinner) = 0;
  virtual void disconnect() = 0;
  // The completion gets null once every byte is written, or the error.
  virtual void write(Bytes data, std::function<void(std::exception_ptr)> completion) = 0;
  // Writes a frame's header followed by its payload, as write() of the two joined would; this
  // default joins them. A transport that can send both as they are overrides it, which saves
  // copying every payload once more.
  virtual void writeFrame(const FrameHeader& header, Bytes payload, std::function<void(std::exception_ptr)> completion) {
    prependHeader(header, payload);
    write(std::move(payload), std::move(completion));
  }
  virtual bool usingTLS() const = 0;
  // The library's serial queue its events run on, if it runs on one: an engine over it then puts
  // its own queues on the same lane of the pool, so a message and its answer never wait for
  // another thread.
  virtual const platform::SerialQueue* eventQueue() const { return nullptr; }
};

}  // namespace velmora

template <>
struct std::hash<velmora::FoundationTransportError> {
  std::size_t operator()(const velmora::FoundationTransportError& e) const noexcept {
    return std::hash<int>()(static_cast<int>(e.kind));
  }
};
