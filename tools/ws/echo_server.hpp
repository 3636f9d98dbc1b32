#pragma once

// velmora-ws echo-server: our WebSocket server sending every text and binary message back.

#include <velmora/websocket/server.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora::tool {

// The command line's settings; an option left out keeps the server's default.
struct EchoServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool deflate = false;
  bool noAutoPong = false;
  std::optional<std::uint64_t> maxMessageSize;
  std::string tlsCert;
  std::string tlsKey;
  std::optional<std::size_t> maxConnections;
  // Sets the idle timeout S and, unless given themselves, the ping interval and pong timeout to
  // S/2 each: a silent client is pinged at S/2 and closed at S.
  std::optional<double> idleTimeout;
  std::optional<double> pingInterval;
  std::optional<double> pongTimeout;
  std::optional<double> handshakeTimeout;
  std::optional<double> closeTimeout;
  // Left out, it is raised (from the server's default) to fit the echo of the largest message.
  std::optional<std::size_t> maxBuffered;
  std::string overflow = "close";
  std::optional<std::uint64_t> maxInflateRate;
};

// The server settings these options make.
ServerOptions echoServerSettings(const EchoServerOptions& options);

// A server (not started) that echoes text as text and binary as binary.
std::shared_ptr<WebSocketServer> makeEchoServer(const EchoServerOptions& options);
// Starts it, prints "listening on ws[s]://HOST:PORT", serves until SIGINT or SIGTERM, stops it
// cleanly. Returns the exit status: 0 after a signal, non-zero when it could not start.
int runEchoServer(const EchoServerOptions& options);

}  // namespace velmora::tool
