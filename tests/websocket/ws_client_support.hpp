#pragma once

// A WebSocket client under test, its recorded events, and a scripted server side of the
// handshake and framing for the client's own tests.

#include "ws_net_support.hpp"

#include <velmora/websocket/foundation_security.hpp>
#include <velmora/websocket/foundation_transport.hpp>
#include <velmora/websocket/native_engine.hpp>
#include <velmora/websocket/tcp_transport.hpp>
#include <velmora/websocket/websocket.hpp>
#include <velmora/websocket/ws_compression.hpp>
#include <velmora/websocket/ws_engine.hpp>

#include <zlib.h>

namespace velmora::testing_net {

enum class EngineKind { own, ownStream, native };

inline const char* engineName(EngineKind kind) {
  switch (kind) {
    case EngineKind::own: return "Own";
    case EngineKind::ownStream: return "OwnStream";
    case EngineKind::native: return "Native";
  }
  return "?";
}

inline std::shared_ptr<Engine> makeEngine(EngineKind kind, bool deflate, StreamSettings settings = {}) {
  if (kind == EngineKind::native) return NativeEngine::create(settings);
  std::shared_ptr<Transport> transport;
  if (kind == EngineKind::own) {
    auto tcp = TCPTransport::create();
    tcp->setStreamSettings(settings);
    transport = tcp;
  } else {
    transport = FoundationTransport::create([settings](StreamSettings& s) { s = settings; });
  }
  return WSEngine::create(transport, nullptr, nullptr, deflate ? std::make_shared<WSCompression>() : nullptr);
}

// A WebSocket whose events are recorded as they come (inline delivery). The record outlives the
// client, since a delivery may still be running on an engine queue when a test ends.
class Client {
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<WebSocketEvent> events;
  };

public:
  explicit Client(std::shared_ptr<Engine> engine, const std::string& url)
      : Client(WebSocket::create(platform::URLRequest(platform::URL::parse(url)), std::move(engine))) {}
  explicit Client(std::shared_ptr<WebSocket> created) : socket(std::move(created)) {
    socket->setCallbackQueue(CallbackQueue::inlineDelivery());
    socket->setOnEvent([record = record_](const WebSocketEvent& event) {
      std::lock_guard lock(record->mutex);
      record->events.push_back(event);
      record->changed.notify_all();
    });
  }
  ~Client() { socket->setOnEvent(nullptr); }

  bool waitFor(const std::function<bool(const std::vector<WebSocketEvent>&)>& done,
               std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(record_->mutex);
    return record_->changed.wait_for(lock, limit, [&] { return done(record_->events); });
  }
  template <class T>
  static std::size_t count(const std::vector<WebSocketEvent>& events) {
    std::size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<T>(e.value);
    return n;
  }
  template <class T>
  bool waitForEvent(std::size_t n = 1, std::chrono::milliseconds limit = 20s) {
    return waitFor([n](const auto& events) { return count<T>(events) >= n; }, limit);
  }
  // Connected, or false after the first error or end.
  bool connect() {
    socket->connect();
    waitFor([](const auto& events) {
      return count<WebSocketEvent::Connected>(events) + count<WebSocketEvent::Error>(events) +
                 count<WebSocketEvent::Cancelled>(events) >
             0;
    });
    return countLocked<WebSocketEvent::Connected>() == 1;
  }
  template <class T>
  std::size_t countLocked() {
    std::lock_guard lock(record_->mutex);
    return count<T>(record_->events);
  }
  std::vector<WebSocketEvent> events() {
    std::lock_guard lock(record_->mutex);
    return record_->events;
  }
  template <class T>
  std::vector<T> all() {
    std::vector<T> out;
    for (auto& e : events()) {
      if (auto* t = std::get_if<T>(&e.value)) out.push_back(*t);
    }
    return out;
  }
  std::exception_ptr error() {
    for (auto& e : events()) {
      if (auto* t = std::get_if<WebSocketEvent::Error>(&e.value)) return t->error;
    }
    return nullptr;
  }
  bool waitIdle(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!socket->isIdle()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<WebSocket> socket;

private:
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// --- The server's side of a scripted exchange ------------------------------------------------

struct ClientFrame {
  bool fin = false;
  int rsv = 0;
  int opcode = -1;  // -1: the connection ended
  bool masked = false;
  std::string payload;
};

// Reads one frame the client sent (unmasking it).
inline ClientFrame readFrame(tcp::socket& socket) {
  ClientFrame frame;
  boost::system::error_code ec;
  std::uint8_t head[2];
  if (asio::read(socket, asio::buffer(head), ec) != 2) return frame;
  frame.fin = head[0] & 0x80;
  frame.rsv = (head[0] >> 4) & 7;
  frame.masked = head[1] & 0x80;
  std::uint64_t length = head[1] & 0x7F;
  if (length >= 126) {
    std::uint8_t ext[8];
    const std::size_t n = length == 126 ? 2 : 8;
    asio::read(socket, asio::buffer(ext, n), ec);
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = length << 8 | ext[i];
  }
  std::uint8_t mask[4] = {};
  if (frame.masked) asio::read(socket, asio::buffer(mask), ec);
  frame.payload.resize(length);
  if (length) asio::read(socket, asio::buffer(frame.payload), ec);
  if (ec) return frame;
  for (std::size_t i = 0; i < length; ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
  frame.opcode = head[0] & 0x0F;
  return frame;
}

// A server frame (unmasked unless asked) with the given first byte.
inline std::string frameBytes(std::uint8_t first, const std::string& payload, bool masked = false) {
  std::string out(1, static_cast<char>(first));
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out += static_cast<char>(maskBit | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
  }
  if (masked) {
    out += std::string("\x01\x02\x03\x04", 4);
    std::string body = payload;
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ "\x01\x02\x03\x04"[i % 4]);
    return out + body;
  }
  return out + payload;
}

// Reads the client's frames, handing each to `onFrame`, until its close, which it answers as a
// server does: echoes the code, closes TCP first, and waits for the client to close too.
template <class OnFrame>
void readFramesAnsweringClose(tcp::socket& socket, OnFrame&& onFrame) {
  while (true) {
    auto frame = readFrame(socket);
    if (frame.opcode < 0) return;
    onFrame(frame);
    if (frame.opcode != 8) continue;
    writeBytes(socket, nullptr, frameBytes(0x88, frame.payload.substr(0, 2)));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    readUntilClosed(socket, nullptr, 10s);
    return;
  }
}

// Raw deflate of a message as permessage-deflate sends it (without the final 00 00 FF FF).
inline std::string deflateMessage(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(text.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out - 4);
  deflateEnd(&z);
  return out;
}

inline std::string closePayload(std::uint16_t code, const std::string& reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// Reads the upgrade request; returns it (empty when the client went away).
inline std::string readRequest(tcp::socket& socket) {
  std::string request;
  char c;
  boost::system::error_code ec;
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (socket.read_some(asio::buffer(&c, 1), ec) != 1) return {};
    request += c;
  }
  return request;
}

inline std::string headerValue(const std::string& request, const std::string& name) {
  std::string lower = request;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string key = "\r\n" + name + ":";
  for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto at = lower.find(key);
  if (at == std::string::npos) return {};
  auto start = at + key.size();
  while (request[start] == ' ') ++start;
  return request.substr(start, request.find("\r\n", start) - start);
}

// The 101 for a request, with extra header lines (each ending in \r\n) and, unless `accept` is
// given, the right accept value.
inline std::string upgradeResponse(const std::string& request, const std::string& extra = "",
                                   std::optional<std::string> accept = std::nullopt) {
  std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string value = accept ? *accept : FoundationSecurity::acceptValue(headerValue(request, "Sec-WebSocket-Key"));
  if (!value.empty()) response += "Sec-WebSocket-Accept: " + value + "\r\n";
  return response + extra + "\r\n";
}

}  // namespace velmora::testing_net
