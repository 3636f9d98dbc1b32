// Our client against echo servers of other WebSocket libraries, started on 127.0.0.1.

#include "ws_client_support.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace testing_net;

// Chooses which echo server script SetUp starts: Python or Node.
enum class Peer { python, node };

// One combination of peer, engine, permessage-deflate and TLS; each entry in setups becomes its
// own test instance.
struct Setup {
  Peer peer;
  EngineKind engine;
  bool deflate;
  bool tls;
};

// Joins the parts into one name, for example python, deflate and TLS give "Python", the engine's
// name, then "DeflateTLS"; gtest rejects duplicate names, so setups must not repeat a combination.
std::string setupName(const ::testing::TestParamInfo<Setup>& info) {
  const auto& s = info.param;
  return std::string(s.peer == Peer::python ? "Python" : "Node") + engineName(s.engine) +
         (s.deflate ? "Deflate" : "") + (s.tls ? "TLS" : "");
}

class Interop : public ::testing::TestWithParam<Setup> {
protected:
  // One PKI serves the whole suite: its files are written once before the first test and removed
  // after the last.
  static inline TestPKI pki;
  static inline std::filesystem::path pkiFiles;

  static void SetUpTestSuite() { pkiFiles = pki.writeFiles(); }
  static void TearDownTestSuite() { std::filesystem::remove_all(pkiFiles); }

  void SetUp() override {
    const auto& s = GetParam();
    std::vector<std::string> argv;
    std::vector<std::string> env;
    if (s.peer == Peer::python) {
      argv = {"/usr/bin/python3", std::string(VELMORA_PEERS_DIR) + "/py_echo_server.py"};
    } else {
      argv = {"/usr/bin/node", std::string(VELMORA_PEERS_DIR) + "/node_echo_server.js"};
      // The Node peer finds its modules through NODE_PATH, so that variable is passed in its
      // environment.
      env = {"NODE_PATH=/usr/share/nodejs"};
    }
    if (s.deflate) argv.push_back("--deflate");
    if (s.tls) {
      // With TLS the peer serves the PKI's certificate and key, and client() trusts the PKI root.
      argv.insert(argv.end(), {"--tls-cert", (pkiFiles / "cert.pem").string(), "--tls-key", (pkiFiles / "key.pem").string()});
    }
    peer = std::make_unique<PeerProcess>(argv, env);
    ASSERT_NE(peer->port(), 0) << "the peer did not start";
  }

  // The URL names localhost, so under TLS the peer's certificate must be valid for that name and
  // chain to the PKI root.
  std::unique_ptr<Client> client(const std::string& path = "/") {
    const auto& s = GetParam();
    StreamSettings settings;
    settings.tls.extraAnchors = {pki.root.certificate};
    const std::string url = std::string(s.tls ? "wss" : "ws") + "://localhost:" + std::to_string(peer->port()) + path;
    return std::make_unique<Client>(makeEngine(s.engine, s.deflate, settings), url);
  }

  std::unique_ptr<PeerProcess> peer;
};

TEST_P(Interop, EchoesTextAndBinaryOfEverySize) {
  auto c = client();
  ASSERT_TRUE(c->connect());
  // The sizes sit on both sides of each frame-length form: 125 is the largest 7-bit length, 126
  // the smallest 16-bit one, 65535 and 65536 the edges of the 64-bit form, then 1 MiB and 16 MiB.
  const std::size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 1 << 20, 16 << 20};
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    // 1- to 4-byte forms, whole code points only, padded with ASCII.
    static const std::string units[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    std::string text;
    // Units are appended from unit i onward while 4 more bytes still fit, so no code point is ever
    // cut; resize then pads with 'z', for example size 1 gives "z" and size 0 gives "".
    for (std::size_t u = i; text.size() + 4 <= sizes[i]; ++u) text += units[u % 4];
    text.resize(sizes[i], 'z');
    texts.push_back(text);
    c->socket->write(text);
    Bytes binary(sizes[i]);
    // The byte at position j is j*31+i truncated to 8 bits, so each size carries a different
    // pattern.
    for (std::size_t j = 0; j < binary.size(); ++j) binary[j] = static_cast<std::uint8_t>(j * 31 + i);
    c->socket->write(binary);
  }
  // All 16 messages must arrive; the 60 s limit leaves room for the 16 MiB messages through TLS
  // and deflate.
  ASSERT_TRUE(c->waitFor([&](const auto& events) {
    return Client::count<WebSocketEvent::Text>(events) + Client::count<WebSocketEvent::Binary>(events) >=
           2 * std::size(sizes);
  }, 60s));
  const auto gotTexts = c->all<WebSocketEvent::Text>();
  const auto gotBinaries = c->all<WebSocketEvent::Binary>();
  // The echoes are compared by index, so they must come back in the order they were sent.
  ASSERT_EQ(gotTexts.size(), std::size(sizes));
  ASSERT_EQ(gotBinaries.size(), std::size(sizes));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_TRUE(gotTexts[i].text == texts[i]) << "text of " << sizes[i];
    ASSERT_EQ(gotBinaries[i].data.size(), sizes[i]);
    bool same = true;
    // Compares byte by byte and stops at the first mismatch, avoiding millions of separate
    // failures on 16 MiB.
    for (std::size_t j = 0; j < sizes[i] && same; ++j) same = gotBinaries[i].data[j] == static_cast<std::uint8_t>(j * 31 + i);
    EXPECT_TRUE(same) << "binary of " << sizes[i];
  }
  EXPECT_EQ(c->countLocked<WebSocketEvent::Error>(), 0u);
  c->socket->disconnect();
  ASSERT_TRUE(c->waitForEvent<WebSocketEvent::Disconnected>());
  // A disconnect with no code is reported back with the normal code 1000.
  EXPECT_EQ(c->all<WebSocketEvent::Disconnected>()[0].code, 1000);
  EXPECT_TRUE(c->waitIdle());
}

TEST_P(Interop, PingsBothWays) {
  auto c = client("/ping");
  ASSERT_TRUE(c->connect());
  // The peer pings first and tells us when our automatic pong arrived.
  ASSERT_TRUE(c->waitForEvent<WebSocketEvent::Text>());
  // On /ping the peer sends its ping first and then a text "pong" once our engine's automatic pong
  // has reached it.
  EXPECT_EQ(c->all<WebSocketEvent::Text>()[0].text, "pong");
  std::atomic<bool> done{false};
  std::exception_ptr result;
  c->socket->writePing(Bytes{'h', 'i'}, WriteResultCompletion([&](std::exception_ptr e) {
                         result = e;
                         done = true;
                       }));
  // The native engine reports our ping as done only when its pong arrives; the own engine instead
  // reports Pong and Ping events with their payloads.
  if (GetParam().engine == EngineKind::native) {
    ASSERT_TRUE(c->waitFor([&](const auto&) { return done.load(); }, 10s)) << "ping completes on its pong";
    EXPECT_FALSE(result);
  } else {
    ASSERT_TRUE(c->waitForEvent<WebSocketEvent::Pong>());
    EXPECT_EQ(c->all<WebSocketEvent::Pong>()[0].data, Bytes({'h', 'i'}));
    // The payload of the peer's own ping, as the own engine reports it.
    EXPECT_EQ(c->all<WebSocketEvent::Ping>()[0].data, Bytes(std::string_view("are you there").begin(),
                                                           std::string_view("are you there").end()));
  }
  c->socket->disconnect();
  EXPECT_TRUE(c->waitForEvent<WebSocketEvent::Disconnected>());
}

TEST_P(Interop, ServerCloseIsReportedWithItsCodeAndReason) {
  // On /close/<code> the peer ends the session with that code and the reason "bye".
  for (std::uint16_t code : {1000, 1001, 4001}) {
    SCOPED_TRACE(code);
    auto c = client("/close/" + std::to_string(code));
    ASSERT_TRUE(c->connect());
    ASSERT_TRUE(c->waitForEvent<WebSocketEvent::Disconnected>());
    const auto closed = c->all<WebSocketEvent::Disconnected>()[0];
    EXPECT_EQ(closed.code, code);
    EXPECT_EQ(closed.reason, "bye");
    EXPECT_EQ(c->countLocked<WebSocketEvent::Error>(), 0u);
    EXPECT_TRUE(c->waitIdle());
  }
}

// One client is reused for three sessions, so each round waits for one more Connected and
// Disconnected event than the rounds before it.
TEST_P(Interop, ClientCloseCodesAreEchoedAndTheEngineCanReconnect) {
  auto c = client();
  for (std::uint16_t code : {1000, 3000, 4999}) {
    SCOPED_TRACE(code);
    const std::size_t before = c->countLocked<WebSocketEvent::Disconnected>();
    // The previous session must be fully over before connect is called again.
    ASSERT_TRUE(c->waitIdle());
    c->socket->connect();
    ASSERT_TRUE(c->waitForEvent<WebSocketEvent::Connected>(before + 1));
    c->socket->write(std::string("before close"));
    // The text is queued just before the close, so the close follows a pending write.
    c->socket->disconnect(code);
    ASSERT_TRUE(c->waitForEvent<WebSocketEvent::Disconnected>(before + 1));
    // Both engines send an application's own codes as they are.
    EXPECT_EQ(c->all<WebSocketEvent::Disconnected>().back().code, code);
  }
  EXPECT_EQ(c->countLocked<WebSocketEvent::Error>(), 0u);
}

// Every combination the suite runs; ownStream appears once per peer, and the native engine is
// never paired with deflate.
const Setup setups[] = {
    {Peer::python, EngineKind::own, false, false},       {Peer::python, EngineKind::own, true, false},
    {Peer::python, EngineKind::own, false, true},        {Peer::python, EngineKind::own, true, true},
    {Peer::python, EngineKind::ownStream, true, false},  {Peer::python, EngineKind::native, false, false},
    {Peer::python, EngineKind::native, false, true},     {Peer::node, EngineKind::own, false, false},
    {Peer::node, EngineKind::own, true, false},          {Peer::node, EngineKind::own, false, true},
    {Peer::node, EngineKind::own, true, true},           {Peer::node, EngineKind::ownStream, false, true},
    {Peer::node, EngineKind::native, false, false},      {Peer::node, EngineKind::native, false, true},
};
INSTANTIATE_TEST_SUITE_P(Peers, Interop, ::testing::ValuesIn(setups), setupName);

}  // namespace
}  // namespace velmora
