// velmora-ws: WebSocket client tool. Each subcommand registers itself in main(); adding one is
// a function that declares its options and returns the action to run.

#include "client_session.hpp"
#include "echo_server.hpp"

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

using namespace velmora;
using namespace velmora::tool;
using Action = std::function<int()>;

// The URL is positional and required, so parsing fails without it. --deflate is offered only when
// withDeflate is true. Options left out keep the ClientOptions defaults.
void addClientOptions(CLI::App& command, ClientOptions& options, bool withDeflate = true) {
  command.add_option("URL", options.url, "ws:// or wss:// address")->required();
  if (withDeflate) command.add_flag("--deflate", options.deflate, "offer permessage-deflate");
  command.add_option("--engine", options.engine, "own (default) or native")->check(CLI::IsMember({"own", "native"}));
  command.add_option("--transport", options.transport, "tcp (default) or stream, for the own engine")
      ->check(CLI::IsMember({"tcp", "stream"}));
  command.add_option("--ca", options.caFiles, "PEM file of extra trusted CA certificates");
  command.add_option("--pin", options.pins, "Base64 SHA-256 of a pinned public key (replaces the CA check)");
  command.add_option("--proxy", options.proxy, "HOST:PORT of an HTTP CONNECT proxy");
  command.add_option("--header", options.headers, "extra request header, NAME:VALUE");
  command.add_option("--max-message-size", options.maxMessageSize, "largest message accepted, in bytes");
}

// Waits for the end of a session that `events` reports to.
struct Session {
  // Guards opened and ended, which handlers on engine threads and the waiting thread both touch.
  std::mutex mutex;
  std::condition_variable changed;
  // Set when the Connected event arrives.
  bool opened = false;
  bool ended = false;

  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
  // Without a bound it waits for ever and returns true. With one, it returns false when the time
  // runs out before end().
  bool waitEnd(std::optional<double> seconds) {
    std::unique_lock lock(mutex);
    if (!seconds) {
      changed.wait(lock, [&] { return ended; });
      return true;
    }
    return changed.wait_for(lock, std::chrono::duration<double>(*seconds), [&] { return ended; });
  }
};

// Polls for up to 1200 × 5 ms, about six seconds, then returns whether or not the socket is idle.
void settle(const std::shared_ptr<WebSocket>& socket) {
  // The close handshake finishes (or times out) before the process goes.
  for (int i = 0; i < 1200 && !socket->isIdle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Option values live in shared_ptr storage because CLI11 writes parsed values through the
// references given here, and the returned action reads them after parsing. Each action returns -1
// when its subcommand was not chosen, so main moves on to the next.
Action echoClient(CLI::App& app) {
  auto* command = app.add_subcommand("echo-client", "send back every message of one session");
  auto options = std::make_shared<ClientOptions>();
  // Left out, it stays nullopt and the session wait has no bound.
  auto timeout = std::make_shared<std::optional<double>>();
  auto print = std::make_shared<bool>(false);
  addClientOptions(*command, *options);
  command->add_option("--timeout", *timeout, "bound on the whole session, in seconds");
  command->add_flag("--print", *print, "also print received text to stdout");
  return [command, options, timeout, print]() -> int {
    if (!command->parsed()) return -1;
    auto socket = makeClient(*options, std::cerr);
    Session session;
    // The handler holds session and socket by reference; both outlive it because the handler is
    // cleared before the action returns.
    socket->setOnEvent([&session, &socket, print](const WebSocketEvent& event) {
      std::visit(
          [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, WebSocketEvent::Connected>) {
              std::lock_guard lock(session.mutex);
              session.opened = true;
            } else if constexpr (std::is_same_v<T, WebSocketEvent::Text>) {
              if (*print) std::cout << e.text << std::endl;
              socket->write(e.text);
            } else if constexpr (std::is_same_v<T, WebSocketEvent::Binary>) {
              // Binary arrives in a const event, so its bytes are copied into the write.
              socket->write(e.data);
            } else if constexpr (std::is_same_v<T, WebSocketEvent::Disconnected>) {
              std::cerr << "disconnected: " << e.code << " " << e.reason << std::endl;
              session.end();
            } else if constexpr (std::is_same_v<T, WebSocketEvent::Error>) {
              std::cerr << "error: " << describe(e.error) << std::endl;
              session.end();
            } else if constexpr (std::is_same_v<T, WebSocketEvent::Cancelled>) {
              std::cerr << "connection closed" << std::endl;
              session.end();
            }
          },
          event.value);
    });
    socket->connect();
    // Returns on a disconnect, an error, a cancel or the timeout; in every case the client then
    // closes its side and waits for the close to finish.
    session.waitEnd(*timeout);
    socket->disconnect();
    settle(socket);
    socket->setOnEvent(nullptr);
    std::lock_guard lock(session.mutex);
    // Status 0 means the connection opened at some point, even if it later failed or timed out; 1
    // means it never opened.
    return session.opened ? 0 : 1;
  };
}

Action connect(CLI::App& app) {
  auto* command = app.add_subcommand("connect", "send typed lines as text, print what arrives");
  auto options = std::make_shared<ClientOptions>();
  addClientOptions(*command, *options);
  return [command, options]() -> int {
    if (!command->parsed()) return -1;
    auto socket = makeClient(*options, std::cerr);
    Session session;
    std::mutex out;
    // The out mutex keeps lines from concurrent events from interleaving on the console.
    socket->setOnEvent([&](const WebSocketEvent& event) {
      std::lock_guard lock(out);
      if (std::holds_alternative<WebSocketEvent::Connected>(event.value)) {
        std::cerr << "connected" << std::endl;
        std::lock_guard s(session.mutex);
        session.opened = true;
        // A notify is needed here because the main thread waits for opened as well as for ended.
        session.changed.notify_all();
      } else if (auto* t = std::get_if<WebSocketEvent::Text>(&event.value)) {
        std::cout << t->text << std::endl;
      } else if (auto* b = std::get_if<WebSocketEvent::Binary>(&event.value)) {
        std::cout << "[binary " << b->data.size() << " bytes]" << std::endl;
      } else if (auto* d = std::get_if<WebSocketEvent::Disconnected>(&event.value)) {
        std::cerr << "disconnected: " << d->code << " " << d->reason << std::endl;
        session.end();
      } else if (auto* e = std::get_if<WebSocketEvent::Error>(&event.value)) {
        std::cerr << "error: " << describe(e->error) << std::endl;
        session.end();
      } else if (std::holds_alternative<WebSocketEvent::Cancelled>(event.value)) {
        std::cerr << "connection closed" << std::endl;
        session.end();
      }
    });
    socket->connect();
    {
      std::unique_lock lock(session.mutex);
      // Waits without a bound until the connection opens or ends; a failed connect ends the
      // session first and gives status 1.
      session.changed.wait(lock, [&] { return session.opened || session.ended; });
      if (!session.opened) return 1;
    }
    // stdin is read on its own thread so that the end of the connection also ends the tool.
    std::thread([socket, &session] {
      // At the end of input (a closed pipe, for example), the reader closes the connection, which
      // then ends the session. The socket is captured by value, so the detached thread keeps it
      // alive.
      std::string line;
      while (std::getline(std::cin, line)) socket->write(line);
      socket->disconnect();
      (void)session;
    }).detach();
    // Returns when the connection ends, whether stdin ran out or the server closed.
    session.waitEnd(std::nullopt);
    settle(socket);
    socket->setOnEvent(nullptr);
    return 0;  // the stdin reader may still be blocked in a read; main ends the process
  };
}

Action bench(CLI::App& app) {
  auto* command = app.add_subcommand("bench", "round trips against an echo server; prints one JSON line");
  auto options = std::make_shared<BenchOptions>();
  addClientOptions(*command, options->client);
  command->add_option("--size", options->size, "message size in bytes")->required();
  command->add_option("--count", options->count, "messages in total")->required();
  command->add_flag("--binary", options->binary, "binary messages (text by default)");
  // Zero is refused on the command line for --connections and --pipeline; runBench also raises
  // zero to one.
  command->add_option("--connections", options->connections, "connections in parallel (default 1)")
      ->check(CLI::PositiveNumber);
  command->add_option("--pipeline", options->pipeline, "messages in flight per connection (default 1)")
      ->check(CLI::PositiveNumber);
  return [command, options]() -> int {
    if (!command->parsed()) return -1;
    // Progress and errors go to stderr, so stdout carries only the JSON line.
    const BenchResult result = runBench(*options, std::cerr);
    std::cout << toJSON(result) << std::endl;
    return 0;
  };
}

}  // namespace

// Options left out stay empty, and echoServerSettings then keeps the server defaults.
Action echoServer(CLI::App& app) {
  auto* command = app.add_subcommand("echo-server", "serve WebSocket clients, sending every message back");
  auto options = std::make_shared<EchoServerOptions>();
  command->add_option("--host", options->host, "address to listen on (default 127.0.0.1)");
  command->add_option("--port", options->port, "port to listen on (default 0: any free port)");
  command->add_flag("--deflate", options->deflate, "accept permessage-deflate");
  auto* cert = command->add_option("--tls-cert", options->tlsCert, "PEM certificate chain: serve wss");
  auto* key = command->add_option("--tls-key", options->tlsKey, "PEM private key of --tls-cert");
  // needs() in both directions makes CLI11 reject either TLS option without the other, before
  // runEchoServer checks again.
  cert->needs(key);
  key->needs(cert);
  command->add_option("--max-message-size", options->maxMessageSize,
                      "largest message accepted, in bytes (default 16 MiB)");
  command->add_flag("--no-auto-pong", options->noAutoPong, "do not answer pings");
  command->add_option("--max-connections", options->maxConnections,
                      "clients held at once; more get 503 (default 1024)")
      ->check(CLI::PositiveNumber);
  command->add_option("--idle-timeout", options->idleTimeout,
                      "SECONDS: ping a silent client after half of it, close it (1011) after all of it "
                      "(default 60; 0: never)")
      ->check(CLI::NonNegativeNumber);
  // Zero is allowed here (no pings), while the pong timeout must be positive.
  command->add_option("--ping-interval", options->pingInterval,
                      "SECONDS of silence before a keepalive ping (default 30, or half of --idle-timeout; 0: no pings)")
      ->check(CLI::NonNegativeNumber);
  command->add_option("--pong-timeout", options->pongTimeout,
                      "SECONDS a ping waits for anything from the client (default 15, or half of --idle-timeout)")
      ->check(CLI::PositiveNumber);
  command->add_option("--max-buffered", options->maxBuffered,
                      "bytes queued for one client at most (default: enough to echo the largest message)")
      ->check(CLI::PositiveNumber);
  command->add_option("--overflow", options->overflow,
                      "a send past --max-buffered: close (1008, default) or refuse (the message is dropped)")
      ->check(CLI::IsMember({"close", "refuse"}));
  command->add_option("--max-inflate-rate", options->maxInflateRate,
                      "inflated bytes per second per client with --deflate (default 64 MiB; 0: no limit)");
  command->add_option("--handshake-timeout", options->handshakeTimeout,
                      "SECONDS from connect to a complete upgrade request (default 10)")
      ->check(CLI::PositiveNumber);
  command->add_option("--close-timeout", options->closeTimeout,
                      "SECONDS a close waits for the client (default 5)")
      ->check(CLI::PositiveNumber);
  return [command, options]() -> int {
    if (!command->parsed()) return -1;
    return runEchoServer(*options);
  };
}

int main(int argc, char** argv) {
  CLI::App app{"velmora-ws: WebSocket client and server tool"};
  // Exactly one subcommand must be given.
  app.require_subcommand(1);
  // Every builder runs before parsing, so all subcommands' options are registered; only the parsed
  // one's action returns a status of 0 or more.
  const std::vector<Action> actions = {echoClient(app), connect(app), bench(app), echoServer(app)};
  // On a parse error or --help, this returns from main with CLI11's exit code before any action
  // runs.
  CLI11_PARSE(app, argc, argv);
  int status = 2;
  try {
    for (const auto& action : actions) {
      status = action();
      // Stops at the first action whose subcommand was parsed.
      if (status >= 0) break;
    }
  } catch (const std::exception& e) {
    // Bad options thrown by makeClient, and other exceptions, end here with status 2.
    std::cerr << "velmora-ws: " << e.what() << std::endl;
    status = 2;
  }
  // The shared I/O threads may still hold a socket mid-close; nothing needs tearing down, so the
  // process ends without running static destructors that would wait for them.
  std::cout.flush();
  std::cerr.flush();
  // _Exit skips static destructors and atexit handlers, which is why both streams are flushed
  // first. A negative status, meaning no action ran, becomes 2.
  std::_Exit(status < 0 ? 2 : status);
}
