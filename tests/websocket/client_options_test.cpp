// WebSocket::Options on both engines: a CONNECT proxy of our own, a private CA, public-key pins,
// extra request fields, timeouts and limits, each seen working end to end.

#include "ws_client_support.hpp"

#include <velmora/websocket/public_key_pinning.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace testing_net;

// Every test here runs once on each of these two engines.
constexpr EngineKind kEngines[] = {EngineKind::own, EngineKind::native};

// Reads an HTTP request header from the connection, TLS or not.
std::string readRequestFrom(tcp::socket& socket, asio::ssl::stream<tcp::socket&>* tls) {
  std::string request;
  char c;
  boost::system::error_code ec;
  while (request.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = tls ? asio::read(*tls, asio::buffer(&c, 1), ec) : asio::read(socket, asio::buffer(&c, 1), ec);
    if (n != 1) return {};
    request += c;
  }
  return request;
}

class ClientOptions : public ::testing::Test {
protected:
  static inline TestPKI pki;
};

TEST_F(ClientOptions, ThroughAProxyToAServerOfAPrivateCAWithExtraFields) {
  for (EngineKind kind : kEngines) {
    SCOPED_TRACE(engineName(kind));
    std::string requestSeen;
    std::atomic<bool> closed{false};
    ScriptedServer server(
        [&](tcp::socket& socket, asio::ssl::stream<tcp::socket&>* tls) {
          requestSeen = readRequestFrom(socket, tls);
          // The response accepts "chat" out of the protocols offered, and the text frame goes out
          // in the same write as the upgrade.
          writeBytes(socket, tls, upgradeResponse(requestSeen, "Sec-WebSocket-Protocol: chat\r\n") +
                                      frameBytes(0x81, "through the tunnel"));
          // The client's close (2 bytes of header, 4 of mask, 2 of code) is answered.
          const std::string close = readBytes(socket, tls, 8);
          // The low nibble of the first byte is the opcode, and 8 marks a close frame.
          if (close.size() == 8 && (close[0] & 0x0F) == 8) {
            writeBytes(socket, tls, frameBytes(0x88, closePayload(1000)));
            closed = true;
          }
          // Ended as a TLS server ends: close_notify both ways, then TCP.
          boost::system::error_code ec;
          tls->shutdown(ec);
          socket.shutdown(tcp::socket::shutdown_send, ec);
          // Waits up to 5 s for the client to close the TCP connection.
          readUntilClosed(socket, nullptr, 5s);
        },
        serverContext(pki.localhost));
    TestProxy proxy;

    WebSocket::Options options;
    options.useCustomEngine = kind == EngineKind::own;
    options.proxy = proxy.config("alice");
    options.trustedAnchors = {pki.root.certificate};
    // The Sec-WebSocket-Protocol option offers two protocols, and the server picks one of them.
    options.headers = {{"Authorization", "Bearer token-1"}, {"X-Trace", "7"}, {"Sec-WebSocket-Protocol", "chat, superchat"}};
    options.openTimeout = 10;
    platform::URLRequest request(platform::URL::parse(server.url("wss", "localhost", "/feed")));
    request.setValue("X-Trace", "from the request");  // replaced by the option of that name
    auto socket = WebSocket::create(request, options);
    Client client(socket);
    // The handler is stored in the socket, so it holds only a weak reference; a shared_ptr capture
    // would make the socket keep itself alive.
    std::weak_ptr<WebSocket> weak = client.socket;
    auto record = client.socket->onEvent();
    // Keeps recording every event, and disconnects as soon as the first text arrives.
    client.socket->setOnEvent([record, weak](const WebSocketEvent& event) {
      record(event);
      if (!std::holds_alternative<WebSocketEvent::Text>(event.value)) return;
      if (auto s = weak.lock()) s->disconnect();
    });
    ASSERT_TRUE(client.connect()) << "no connection through the proxy";
    ASSERT_TRUE(client.waitForEvent<WebSocketEvent::Disconnected>());
    server.join();

    const auto connected = client.all<WebSocketEvent::Connected>();
    ASSERT_EQ(connected.size(), 1u);
    // The headers of the server's response are reported with the Connected event.
    const std::string* protocol = findHeader(connected[0].headers, "Sec-WebSocket-Protocol");
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(*protocol, "chat");
    ASSERT_EQ(client.all<WebSocketEvent::Text>().size(), 1u);
    EXPECT_EQ(client.all<WebSocketEvent::Text>()[0].text, "through the tunnel");
    EXPECT_EQ(client.all<WebSocketEvent::Disconnected>()[0].code, 1000);
    EXPECT_TRUE(closed);

    // rfind with position 0 checks that the request starts with this request line.
    EXPECT_EQ(requestSeen.rfind("GET /feed HTTP/1.1\r\n", 0), 0u) << requestSeen;
    EXPECT_EQ(headerValue(requestSeen, "Authorization"), "Bearer token-1");
    EXPECT_EQ(headerValue(requestSeen, "X-Trace"), "7");
    EXPECT_EQ(requestSeen.find("from the request"), std::string::npos) << requestSeen;
    EXPECT_EQ(headerValue(requestSeen, "Sec-WebSocket-Protocol"), "chat, superchat");
    const std::string authority = "localhost:" + std::to_string(server.port());
    // The proxy must be asked to tunnel to the server's host and port, not to the proxy itself.
    EXPECT_EQ(proxy.request().rfind("CONNECT " + authority + " HTTP/1.1\r\n", 0), 0u) << proxy.request();
    EXPECT_NE(proxy.request().find("Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n"), std::string::npos);
    // The SNI names the server, not the proxy.
    EXPECT_EQ(server.serverName(), "localhost");
  }
}

// Pins are checked after the chain: a pinned key passes only on a chain that verifies, and a
// chain that verifies fails without a pinned key. A certificate whose only name is its subject's
// common name never passes for that name.
TEST_F(ClientOptions, TrustAnchorsPinsAndHostNames) {
  // A certificate from the private root that names localhost only in its subject common name.
  const Issued commonNameOnly = issue("localhost", "", false, &pki.root);
  struct Case {
    const char* name;
    const Issued* server;
    bool anchor;
    std::set<std::string> pins;
    // -1 marks the pin failure, which has no X509 code to compare.
    long trustError;  // 0: connects
    std::string message;
  };
  // SPKI hashes of the leaf and of the root, used as pins in the cases below.
  const std::string leafPin = PublicKeyPinning::spkiHash(pki.localhost.certificate.get());
  const std::string rootPin = PublicKeyPinning::spkiHash(pki.root.certificate.get());
  // One matching pin anywhere in the chain is enough, so "bogus" next to the root's pin passes,
  // while a pin on a chain that does not verify still fails with the chain's own error.
  const Case cases[] = {
      {"private CA", &pki.localhost, true, {}, 0, ""},
      {"without the private CA", &pki.localhost, false, {}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, ""},
      {"leaf key pinned", &pki.localhost, true, {leafPin}, 0, ""},
      {"CA key pinned", &pki.localhost, true, {"bogus", rootPin}, 0, ""},
      {"no pinned key in the chain", &pki.localhost, true, {PublicKeyPinning::spkiHash(pki.otherHost.certificate.get())},
       -1, "no pinned public key in the certificate chain"},
      {"pinned key on a chain that does not verify", &pki.localhost, false, {leafPin},
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, ""},
      {"host only in the subject CN", &commonNameOnly, true, {}, X509_V_ERR_HOSTNAME_MISMATCH, ""},
  };
  for (const auto& c : cases) {
    for (EngineKind kind : kEngines) {
      SCOPED_TRACE(std::string(engineName(kind)) + ": " + c.name);
      ScriptedServer server(
          [](tcp::socket& socket, asio::ssl::stream<tcp::socket&>* tls) {
            const auto request = readRequestFrom(socket, tls);
            // An empty request means the client gave up before the upgrade, so there is nothing to
            // answer.
            if (request.empty()) return;
            writeBytes(socket, tls, upgradeResponse(request));
            readUntilClosed(socket, tls, 5s);
          },
          serverContext(*c.server));
      WebSocket::Options options;
      options.useCustomEngine = kind == EngineKind::own;
      if (c.anchor) options.trustedAnchors = {pki.root.certificate};
      options.pinnedPublicKeys = c.pins;
      Client client(WebSocket::create(platform::URLRequest(platform::URL::parse(server.url("wss", "localhost"))), options));
      const bool connected = client.connect();
      // Connecting must succeed exactly in the cases that expect no trust error.
      EXPECT_EQ(connected, c.trustError == 0);
      if (connected) {
        client.socket->forceDisconnect();
      } else {
        // errorAs yields nothing when the failure is not a TrustError, which the next assert
        // reports.
        auto error = errorAs<TrustError>(client.error());
        ASSERT_TRUE(error) << "not a trust failure";
        EXPECT_EQ(error->code, c.trustError);
        if (!c.message.empty()) {
          EXPECT_EQ(std::string(error->what()), c.message);
        }
      }
      EXPECT_TRUE(client.waitIdle());
    }
  }
}

// The timeouts and the limit reach either engine from the options.
TEST_F(ClientOptions, TimeoutsKeepaliveAndLimit) {
  struct Case {
    const char* name;
    std::function<void(WebSocket::Options&)> set;
    std::function<void(tcp::socket&, const std::string& request)> server;
    bool disconnectOnOpen;
    std::string error;  // "<code> <message>" of the one error
  };
  // Completes the upgrade and then stays silent, so any wait for a close reply or a pong can only
  // time out.
  const auto silentAfterUpgrade = [](tcp::socket& socket, const std::string& request) {
    writeBytes(socket, nullptr, upgradeResponse(request));
    readUntilClosed(socket, nullptr, 10s);
  };
  // Opening: the server never answers, so 0.5 s later the client reports 1002. Close: the server
  // ignores the client's close, so 0.3 s later it reports 1006.
  const Case cases[] = {
      {"opening", [](WebSocket::Options& o) { o.openTimeout = 0.5; },
       [](tcp::socket& socket, const std::string&) { readUntilClosed(socket, nullptr, 10s); }, false,
       "1002 opening handshake timed out"},
      {"close", [](WebSocket::Options& o) { o.closeTimeout = 0.3; }, silentAfterUpgrade, true,
       "1006 close handshake timed out"},
      {"keepalive", [](WebSocket::Options& o) {
         // With a ping every 0.3 s and only 0.1 s for its pong, the silent server makes the client
         // fail with 1011; closeTimeout bounds the close that follows.
         o.pingInterval = 0.3;
         o.pongTimeout = 0.1;
         o.closeTimeout = 0.3;
       }, silentAfterUpgrade, false, "1011 no pong within the ping timeout"},
      {"message limit", [](WebSocket::Options& o) { o.maxMessageSize = 100; },
       [](tcp::socket& socket, const std::string& request) {
         // A 200-byte binary message against a limit of 100 makes the client fail with 1009.
         writeBytes(socket, nullptr, upgradeResponse(request) + frameBytes(0x82, std::string(200, 'x')));
         // The client's close is answered and the connection ended, as servers do.
         const auto close = readFrame(socket);
         // The reply repeats the first two payload bytes of the client's close, which hold its
         // close code.
         if (close.opcode == 8) writeBytes(socket, nullptr, frameBytes(0x88, close.payload.substr(0, 2)));
         boost::system::error_code ignored;
         socket.shutdown(tcp::socket::shutdown_send, ignored);
         readUntilClosed(socket, nullptr, 10s);
       }, false, "1009 message too big"},
  };
  for (const auto& c : cases) {
    for (EngineKind kind : kEngines) {
      SCOPED_TRACE(std::string(engineName(kind)) + ": " + c.name);
      // These servers run without TLS, and each case's script starts after the upgrade request has
      // been read.
      ScriptedServer server([&](tcp::socket& socket, auto*) { c.server(socket, readRequest(socket)); });
      WebSocket::Options options;
      options.useCustomEngine = kind == EngineKind::own;
      c.set(options);
      Client client(WebSocket::create(platform::URLRequest(platform::URL::parse(server.url())), options));
      client.socket->connect();
      // The close timeout can start only after a close is sent, so that case must wait for the
      // connection to open before disconnecting.
      if (c.disconnectOnOpen) {
        ASSERT_TRUE(client.waitForEvent<WebSocketEvent::Connected>());
        client.socket->disconnect();
      }
      ASSERT_TRUE(client.waitForEvent<WebSocketEvent::Error>());
      auto error = errorAs<WSError>(client.error());
      ASSERT_TRUE(error);
      EXPECT_EQ(std::to_string(error->code) + " " + error->message, c.error);
      EXPECT_TRUE(client.waitIdle());
      // Even after the client goes idle, exactly one error was reported, so the teardown that
      // followed added no second error.
      EXPECT_EQ(client.countLocked<WebSocketEvent::Error>(), 1u);
      client.socket->forceDisconnect();
    }
  }
}

TEST_F(ClientOptions, OptionsThatCannotWorkAreRefusedAndTheOldFormStays) {
  const platform::URLRequest request(platform::URL::parse("wss://localhost:1/"));
  // Each setter makes one option invalid: pins together with a certPinner, the key header in lower
  // case, the Upgrade header, a zero close timeout, a negative open timeout and an infinite ping
  // interval.
  const std::function<void(WebSocket::Options&)> bad[] = {
      [](WebSocket::Options& o) {
        o.pinnedPublicKeys = {"pin"};
        o.certPinner = std::make_shared<FoundationSecurity>();
      },
      [](WebSocket::Options& o) { o.headers = {{"sec-websocket-key", "mine"}}; },
      [](WebSocket::Options& o) { o.headers = {{"Upgrade", "h2c"}}; },
      [](WebSocket::Options& o) { o.closeTimeout = 0; },
      [](WebSocket::Options& o) { o.openTimeout = -1; },
      [](WebSocket::Options& o) { o.pingInterval = std::numeric_limits<double>::infinity(); },
  };
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(i);
    WebSocket::Options options;
    bad[i](options);
    EXPECT_THROW(WebSocket::create(request, options), std::invalid_argument);
  }
  WebSocket::Options defaults;
  // Default options select WSEngine; setting useCustomEngine to false selects NativeEngine.
  EXPECT_NE(dynamic_cast<WSEngine*>(WebSocket::create(request, defaults)->engine().get()), nullptr);
  defaults.useCustomEngine = false;
  EXPECT_NE(dynamic_cast<NativeEngine*>(WebSocket::create(request, defaults)->engine().get()), nullptr);
  // The positional form of create is still accepted: false as its last argument gives
  // NativeEngine, and passing a compression object gives WSEngine.
  EXPECT_NE(dynamic_cast<NativeEngine*>(WebSocket::create(request, nullptr, nullptr, false)->engine().get()), nullptr);
  EXPECT_NE(dynamic_cast<WSEngine*>(WebSocket::create(request, nullptr, std::make_shared<WSCompression>())->engine().get()),
            nullptr);
}

}  // namespace
}  // namespace velmora
