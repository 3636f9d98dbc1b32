// Other WebSocket clients against our server: Python `websockets`, node `ws` and the library's
// own client on each of its engines, with and without permessage-deflate, over ws and wss.

#include "ws_client_support.hpp"
#include "ws_process_support.hpp"
#include "ws_server_support.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace testing_net;
using namespace testing_server;

// Holds the test certificate authority and its files for every TLS case in this file; pki() and
// files() create them once, through function-local statics, on first use.
class ServerTLSFixture {
public:
  // Created on first call and shared by every test in the process, so the root certificate given
  // to the library's own client matches the certificate the server loads.
  static TestPKI& pki() {
    static TestPKI instance;
    return instance;
  }
  static const std::filesystem::path& files() {
    // The files are written once, on first call; later calls return the same directory, so the
    // server options and the peers' --ca argument point at the same files.
    static const std::filesystem::path dir = pki().writeFiles();
    return dir;
  }
  static ServerOptions options(bool deflate, bool tls) {
    ServerOptions options;
    options.perMessageDeflate = deflate;
    // Without TLS, options.tls keeps its default; with it, the server loads cert.pem and key.pem
    // from the shared directory.
    if (tls) options.tls = ServerTLSFiles{(files() / "cert.pem").string(), (files() / "key.pem").string()};
    return options;
  }
};

enum class Peer { python, node };

struct PeerSetup {
  Peer peer;
  bool deflate;
  bool tls;
};

// Builds the test name from the parameters: Peer::python with deflate and TLS gives
// "PythonDeflateTLS", and Peer::node with neither gives "Node".
std::string peerName(const ::testing::TestParamInfo<PeerSetup>& info) {
  return std::string(info.param.peer == Peer::python ? "Python" : "Node") + (info.param.deflate ? "Deflate" : "") +
         (info.param.tls ? "TLS" : "");
}

class ServerInteropPeer : public ::testing::TestWithParam<PeerSetup> {};

// The peer sends text and binary of 0 B to 1 MiB, checks every echo, pings and closes with 1000.
TEST_P(ServerInteropPeer, EchoesPingsAndCloses) {
  const auto& s = GetParam();
  EchoRig rig(ServerTLSFixture::options(s.deflate, s.tls));
  const std::string url = std::string(s.tls ? "wss" : "ws") + "://localhost:" + std::to_string(rig.port) + "/interop";
  std::vector<std::string> argv;
  std::vector<std::string> env;
  if (s.peer == Peer::python) {
    argv = {"/usr/bin/python3", std::string(VELMORA_PEERS_DIR) + "/py_echo_client.py", url};
  } else {
    argv = {"/usr/bin/node", std::string(VELMORA_PEERS_DIR) + "/node_echo_client.js", url};
    // NODE_PATH adds that directory to where node resolves modules.
    env = {"NODE_PATH=/usr/share/nodejs"};
  }
  if (s.deflate) argv.push_back("--deflate");
  // With TLS, the peer is given ca.pem from the same directory as the server's certificate.
  if (s.tls) argv.insert(argv.end(), {"--ca", (ServerTLSFixture::files() / "ca.pem").string()});
  const auto result = runProcess(argv, env, std::chrono::seconds(90));
  EXPECT_EQ(result.status, 0) << result.output;
  // rfind at position 0 checks that the output starts with "OK"; ASSERT ends the test here, so the
  // server log is not read after a failed run.
  ASSERT_EQ(result.output.rfind("OK", 0), 0u) << result.output;
  // "permessage-deflate" must appear in the output exactly when deflate was requested.
  EXPECT_EQ(result.output.find("permessage-deflate") != std::string::npos, s.deflate) << result.output;
  ASSERT_TRUE(rig.log->waitCount<ServerEvent::Disconnected>(1));
  const auto closed = rig.log->all<ServerEvent::Disconnected>()[0];
  EXPECT_EQ(closed.code, 1000);
  EXPECT_EQ(closed.reason, "done");
  // The server log must hold one ping and seven messages of each kind; a missing or repeated echo
  // changes these counts.
  EXPECT_EQ(rig.log->all<ServerEvent::Ping>().size(), 1u);
  EXPECT_EQ(rig.log->all<ServerEvent::Text>().size(), 7u);
  EXPECT_EQ(rig.log->all<ServerEvent::Binary>().size(), 7u);
  EXPECT_TRUE(rig.waitConnections(0));
}

INSTANTIATE_TEST_SUITE_P(Peers, ServerInteropPeer,
                         ::testing::Values(PeerSetup{Peer::python, false, false}, PeerSetup{Peer::python, true, false},
                                           PeerSetup{Peer::python, false, true}, PeerSetup{Peer::python, true, true},
                                           PeerSetup{Peer::node, false, false}, PeerSetup{Peer::node, true, false},
                                           PeerSetup{Peer::node, false, true}, PeerSetup{Peer::node, true, true}),
                         peerName);

struct OwnSetup {
  EngineKind engine;
  bool deflate;
  bool tls;
};

// The engine's name plus the same "Deflate" and "TLS" suffixes that peerName uses.
std::string ownName(const ::testing::TestParamInfo<OwnSetup>& info) {
  return std::string(engineName(info.param.engine)) + (info.param.deflate ? "Deflate" : "") + (info.param.tls ? "TLS" : "");
}

class ServerInteropOwnClient : public ::testing::TestWithParam<OwnSetup> {};

TEST_P(ServerInteropOwnClient, EchoesAndCloses) {
  const auto& s = GetParam();
  EchoRig rig(ServerTLSFixture::options(s.deflate, s.tls));
  StreamSettings settings;
  settings.tls.extraAnchors = {ServerTLSFixture::pki().root.certificate};
  const std::string url = std::string(s.tls ? "wss" : "ws") + "://localhost:" + std::to_string(rig.port) + "/";
  Client client(makeEngine(s.engine, s.deflate, settings), url);
  // On failure the message says "error" if the client recorded one, otherwise "no event".
  ASSERT_TRUE(client.connect()) << (client.error() ? "error" : "no event");
  const auto connected = client.all<WebSocketEvent::Connected>()[0];
  const bool negotiated = findHeader(connected.headers, "Sec-WebSocket-Extensions") != nullptr;
  // The extension header is expected only when deflate was requested and the engine is not native,
  // so the native engine is listed below only without deflate.
  EXPECT_EQ(negotiated, s.deflate && s.engine != EngineKind::native);
  std::vector<std::string> texts;
  // 125 and 126 straddle the 7-bit payload length, 65536 needs the 64-bit length form, and 1 << 20
  // is 1 MiB.
  for (std::size_t size : {0, 1, 125, 126, 65536, 1 << 20}) {
    std::string text(size, 'x');
    // The letter depends on both index and size: for size 1, i = 0 gives (0 + 1) % 26 = 1, so 'b'.
    // A message echoed in place of another therefore fails the comparison.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    texts.push_back(text);
    // Each text goes out twice, once as text and once as binary, so six sizes give 12 expected
    // echoes.
    client.socket->write(text);
    client.socket->write(Bytes(text.begin(), text.end()));
  }
  ASSERT_TRUE(client.waitFor([&](const auto& events) {
    // Waits for 2 × 6 = 12 echoed messages of either kind, for at most 60 seconds.
    return Client::count<WebSocketEvent::Text>(events) + Client::count<WebSocketEvent::Binary>(events) >= 2 * texts.size();
  }, 60s));
  const auto gotTexts = client.all<WebSocketEvent::Text>();
  const auto gotBinaries = client.all<WebSocketEvent::Binary>();
  ASSERT_EQ(gotTexts.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // EXPECT_TRUE on == prints only the index on failure, rather than a string of up to 1 MiB.
    EXPECT_TRUE(gotTexts[i].text == texts[i]) << i;
    EXPECT_TRUE(gotBinaries[i].data == Bytes(texts[i].begin(), texts[i].end())) << i;
  }
  // Both ends then have to report 1000, the client in its own events and the server in its log.
  client.socket->disconnect();
  ASSERT_TRUE(client.waitForEvent<WebSocketEvent::Disconnected>());
  EXPECT_EQ(client.all<WebSocketEvent::Disconnected>()[0].code, 1000);
  ASSERT_TRUE(rig.log->waitCount<ServerEvent::Disconnected>(1));
  EXPECT_EQ(rig.log->all<ServerEvent::Disconnected>()[0].code, 1000);
  EXPECT_TRUE(client.waitIdle());
  EXPECT_TRUE(rig.waitConnections(0));
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerInteropOwnClient,
                         ::testing::Values(OwnSetup{EngineKind::own, false, false}, OwnSetup{EngineKind::own, true, false},
                                           OwnSetup{EngineKind::own, false, true}, OwnSetup{EngineKind::own, true, true},
                                           OwnSetup{EngineKind::ownStream, false, false},
                                           OwnSetup{EngineKind::ownStream, true, true},
                                           OwnSetup{EngineKind::native, false, false},
                                           OwnSetup{EngineKind::native, false, true}),
                         ownName);

// A TLS listener: a client speaking plain WebSocket, and one that never finishes the TLS
// handshake, are closed without any event; a key that does not belong to the certificate, or
// a missing file, is a start error.
TEST(ServerTLS, PlainClientsAndStalledHandshakesAreClosedSilently) {
  // A short handshake timeout makes the server close the stalled client soon.
  auto options = ServerTLSFixture::options(false, true);
  options.handshakeTimeoutSeconds = 0.5;
  EchoRig rig(options);
  RawClient plain(rig.port);
  plain.send(upgradeRequest());
  EXPECT_TRUE(plain.waitClosed());
  RawClient stalled(rig.port);
  stalled.send(std::string("\x16\x03\x01\x00\x10", 5));  // the start of a ClientHello, never finished
  EXPECT_TRUE(stalled.waitClosed());
  EXPECT_TRUE(rig.waitConnections(0));
  // Neither client raised any server event.
  EXPECT_TRUE(rig.log->events().empty());
}

TEST(ServerTLS, WrongKeyOrMissingFilesFailToStart) {
  const auto dir = ServerTLSFixture::files();
  const auto otherKey = dir / "other-key.pem";
  // Writes another host's key, so that cert.pem and this key do not form a pair.
  std::ofstream(otherKey) << pemOf(ServerTLSFixture::pki().otherHost.key.get());
  // The three cases: a mismatched key, a missing certificate, and a missing key.
  for (const auto& [cert, key] : std::vector<std::pair<std::string, std::string>>{
           {(dir / "cert.pem").string(), otherKey.string()},
           {(dir / "missing.pem").string(), (dir / "key.pem").string()},
           {(dir / "cert.pem").string(), (dir / "missing.pem").string()}}) {
    ServerOptions options;
    options.tls = ServerTLSFiles{cert, key};
    auto server = WebSocketServer::create(options);
    // Port 0 asks for any free port; after a failed start, localPort() still returns 0.
    const auto error = server->start("127.0.0.1", 0);
    ASSERT_TRUE(error) << cert << " " << key;
    EXPECT_EQ(error->message, "unable to start the listener at: 127.0.0.1:0");
    EXPECT_EQ(server->localPort(), 0);
  }
}

}  // namespace
}  // namespace velmora
