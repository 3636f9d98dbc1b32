#pragma once

// velmora-ws echo-server: our WebSocket server sending every text and binary message back.

#include <velmora/websocket/server.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora::tool {

struct EchoServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool deflate = false;
  bool noAutoPong = false;
  std::optional<std::uint64_t> maxMessageSize;
  std::string tlsCert;
  std::string tlsKey;
};

// A server (not started) that echoes text as text and binary as binary.
std::shared_ptr<WebSocketServer> makeEchoServer(const EchoServerOptions& options);
// Starts it, prints "listening on ws[s]://HOST:PORT", serves until SIGINT or SIGTERM, stops it
// cleanly. Returns the exit status: 0 after a signal, non-zero when it could not start.
int runEchoServer(const EchoServerOptions& options);

}  // namespace velmora::tool
