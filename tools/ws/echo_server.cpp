/*
 * Runs a WebSocket server that sends every message back, configured from command-line options.
 * echoServerSettings maps each given option onto ServerOptions and derives keepalive timing and
 * the send-buffer limit where options are left out. makeEchoServer installs a handler that echoes
 * text as text and binary as binary on the same connection. runEchoServer checks the TLS pair,
 * routes SIGINT and SIGTERM to a semaphore and starts the server. It prints the address, blocks
 * until a signal, then stops the server and reports its refusal and close counts.
 */
#include "echo_server.hpp"

#include <velmora/websocket/server.hpp>

#include <csignal>
#include <utility>
#include <iostream>
#include <semaphore.h>

#include <cerrno>

namespace velmora::tool {
namespace {

// Posted by the signal handler (sem_post is safe there); the main thread waits for it and stops
// the server outside the handler, whichever thread the signal interrupted.
sem_t stopRequested;

// C linkage matches the handler type sigaction expects; the handler only posts, so the stop work
// happens on the main thread.
extern "C" void requestStop(int) { sem_post(&stopRequested); }

}  // namespace

ServerOptions echoServerSettings(const EchoServerOptions& options) {
  ServerOptions settings;
  settings.perMessageDeflate = options.deflate;
  settings.respondToPingWithPong = !options.noAutoPong;
  if (options.maxMessageSize) settings.maxMessageSize = *options.maxMessageSize;
  // Whether the certificate and key come together is checked by runEchoServer and the command
  // line, not here.
  if (!options.tlsCert.empty()) settings.tls = ServerTLSFiles{options.tlsCert, options.tlsKey};
  if (options.maxConnections) settings.maxConnections = *options.maxConnections;
  if (options.idleTimeout) {
    settings.idleTimeoutSeconds = *options.idleTimeout;
    // An idle timeout S sets both halves to S/2, so 60 gives a ping after 30 s of silence and a
    // close 30 s later. With 0, pongTimeout keeps the server default.
    settings.pingIntervalSeconds = *options.idleTimeout / 2;  // 0 too: never closed for silence
    if (*options.idleTimeout > 0) settings.pongTimeoutSeconds = *options.idleTimeout / 2;
  }
  // Explicit ping and pong options are applied after the derived values, so they win.
  if (options.pingInterval) settings.pingIntervalSeconds = *options.pingInterval;
  if (options.pongTimeout) settings.pongTimeoutSeconds = *options.pongTimeout;
  if (options.handshakeTimeout) settings.handshakeTimeoutSeconds = *options.handshakeTimeout;
  if (options.closeTimeout) settings.closeTimeoutSeconds = *options.closeTimeout;
  if (options.maxBuffered) {
    settings.maxBufferedBytes = *options.maxBuffered;
  } else {
    // An echo of the largest message on top of a queue at the high-water mark.
    const std::uint64_t echo = settings.maxMessageSize + settings.writeHighWaterMark + 64 * 1024;
    // The limit is only ever raised here, never lowered below the server's default. The 64 KiB
    // adds headroom beyond the message and the queue mark.
    if (echo > settings.maxBufferedBytes) settings.maxBufferedBytes = static_cast<std::size_t>(echo);
  }
  // Any value other than "refuse" selects close.
  settings.overflowPolicy = options.overflow == "refuse" ? OverflowPolicy::refuse : OverflowPolicy::close;
  if (options.maxInflateRate) settings.maxInflateBytesPerSecond = *options.maxInflateRate;
  return settings;
}

std::shared_ptr<WebSocketServer> makeEchoServer(const EchoServerOptions& options) {
  auto server = WebSocketServer::create(echoServerSettings(options));
  server->setOnEvent([](ServerEvent& event) {
    if (const auto* text = std::get_if<ServerEvent::Text>(&event.value)) {
      text->connection->sendText(text->text);
    } else if (auto* binary = std::get_if<ServerEvent::Binary>(&event.value)) {
      // The binary payload is moved into the write, so a large echo is not copied; the text is
      // passed from the const event.
      binary->connection->write(std::move(binary->data), FrameOpCode::binaryFrame);
    }
  });
  return server;
}

int runEchoServer(const EchoServerOptions& options) {
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    std::cerr << "echo-server: --tls-cert and --tls-key go together" << std::endl;
    return 2;
  }
  // The semaphore is ready before the handlers are installed, so an early signal still stops the
  // server.
  sem_init(&stopRequested, 0, 0);
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  auto server = makeEchoServer(options);
  if (auto error = server->start(options.host, options.port)) {
    std::cerr << error->message << std::endl;
    return 1;
  }
  const bool bracket = options.host.find(':') != std::string::npos && options.host.front() != '[';
  const std::string host = bracket ? "[" + options.host + "]" : options.host;
  std::cout << "listening on " << (options.tlsCert.empty() ? "ws://" : "wss://") << host << ":" << server->localPort() << std::endl;
  // A signal interrupting sem_wait makes it fail with EINTR, and the loop waits again. The post
  // from the handler then lets it return 0; any other failure also ends the wait.
  while (sem_wait(&stopRequested) != 0 && errno == EINTR) {
  }
  // Stopping happens here on the main thread rather than in the signal handler.
  server->stop();
  const ServerStats stats = server->stats();
  std::cerr << "refused " << stats.refusedOverCapacity << " over --max-connections and " << stats.refusedOutOfDescriptors
            << " out of descriptors; closed " << stats.timedOut << " for silence and " << stats.closedForOverflow
            << " for a full send queue" << std::endl;
  return 0;
}

}  // namespace velmora::tool
