#include "echo_server.hpp"

#include <velmora/websocket/server.hpp>

#include <csignal>
#include <iostream>
#include <semaphore.h>

#include <cerrno>

namespace velmora::tool {
namespace {

// Posted by the signal handler (sem_post is safe there); the main thread waits for it and stops
// the server outside the handler, whichever thread the signal interrupted.
sem_t stopRequested;

extern "C" void requestStop(int) { sem_post(&stopRequested); }

}  // namespace

std::shared_ptr<WebSocketServer> makeEchoServer(const EchoServerOptions& options) {
  ServerOptions settings;
  settings.perMessageDeflate = options.deflate;
  settings.respondToPingWithPong = !options.noAutoPong;
  if (options.maxMessageSize) settings.maxMessageSize = *options.maxMessageSize;
  if (!options.tlsCert.empty()) settings.tls = ServerTLSFiles{options.tlsCert, options.tlsKey};
  auto server = WebSocketServer::create(std::move(settings));
  server->setOnEvent([](const ServerEvent& event) {
    if (const auto* text = std::get_if<ServerEvent::Text>(&event.value)) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->text.data());
      text->connection->send(std::span(bytes, text->text.size()), FrameOpCode::textFrame);
    } else if (const auto* binary = std::get_if<ServerEvent::Binary>(&event.value)) {
      binary->connection->send(binary->data, FrameOpCode::binaryFrame);
    }
  });
  return server;
}

int runEchoServer(const EchoServerOptions& options) {
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    std::cerr << "echo-server: --tls-cert and --tls-key go together" << std::endl;
    return 2;
  }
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
  while (sem_wait(&stopRequested) != 0 && errno == EINTR) {
  }
  server->stop();
  return 0;
}

}  // namespace velmora::tool
