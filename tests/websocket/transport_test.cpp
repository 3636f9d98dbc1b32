/*
 * Tests two transports behind one AsioTransport interface, the stream-based FoundationTransport
 * and the TCPTransport, running every parameterised test once for each. A TransportRecorder
 * registered as the delegate collects the ConnectionState events and the received bytes, and the
 * tests wait on it. A ScriptedServer runs a script on the accepted socket, over TLS when it is
 * given a server context, and a TestProxy answers CONNECT requests. The cases cover failed and
 * timed-out openings, ordered and completed writes, peer EOF and disconnect, certificate
 * verification and pinning, proxies, release during a write, and how frames are packed into TLS
 * records.
 */
#include "ws_net_support.hpp"

#include <velmora/websocket/foundation_security.hpp>
#include <velmora/websocket/foundation_transport.hpp>
#include <velmora/websocket/http_handler.hpp>
#include <velmora/websocket/public_key_pinning.hpp>
#include <velmora/websocket/tcp_transport.hpp>

#include <gtest/gtest.h>

#include <future>

namespace velmora {
namespace {

using namespace testing_net;

// stream selects the FoundationTransport, network the TCPTransport.
enum class Kind { stream, network };

// Turns the parameter into the test-name suffix.
std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::stream ? "Stream" : "Network";
}

platform::URL url(const std::string& text) { return *platform::URL::parse(text); }

// Builds the transport under test with the given settings (proxy, extra anchors).
std::shared_ptr<AsioTransport> makeTransport(Kind kind, StreamSettings settings = {}) {
  if (kind == Kind::stream) {
    return FoundationTransport::create([settings](StreamSettings& s) { s = settings; });
  }
  auto transport = TCPTransport::create();
  transport->setStreamSettings(settings);
  return transport;
}

// Each transport reports a timeout with its own error type, so the check depends on the kind.
bool isTimeout(Kind kind, const std::exception_ptr& error) {
  if (kind == Kind::stream) {
    auto e = errorAs<FoundationTransportError>(error);
    return e && e->kind == FoundationTransportError::Kind::timeout;
  }
  auto e = errorAs<boost::system::system_error>(error);
  return e && e->code() == asio::error::timed_out;
}

class Transports : public ::testing::TestWithParam<Kind> {
protected:
  std::shared_ptr<TransportRecorder> recorder = std::make_shared<TransportRecorder>();
  std::shared_ptr<AsioTransport> transport;

  // Builds a new transport on every call, so tests that loop over cases can reopen; the recorder
  // is registered before connect() so no early event is missed.
  void open(const std::string& address, double timeout = 10, StreamSettings settings = {},
            std::shared_ptr<CertificatePinning> pinner = nullptr) {
    transport = makeTransport(GetParam(), std::move(settings));
    transport->registerDelegate(recorder);
    transport->connect(url(address), timeout, std::move(pinner));
  }
  // Waits until either Connected or Failed appears, then requires exactly one Connected; a failure
  // or a wait that runs out gives false.
  bool connected() {
    return recorder->waitFor([&] {
      return recorder->count<ConnectionState::Connected>() > 0 || recorder->count<ConnectionState::Failed>() > 0;
    }) && recorder->countLocked<ConnectionState::Connected>() == 1;
  }
};

TEST_P(Transports, AURLWithoutHostFailsOnceAsAnInvalidRequest) {
  open("file:///no/host");
  ASSERT_TRUE(recorder->waitForEvent<ConnectionState::Failed>());
  // Gives any second event time to arrive, so a count of one shows the failure was reported once.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(recorder->events().size(), 1u);
  const auto error = recorder->failure();
  if (GetParam() == Kind::stream) {
    EXPECT_EQ(errorAs<FoundationTransportError>(error)->kind, FoundationTransportError::Kind::invalidRequest);
  } else {
    EXPECT_TRUE(errorAs<TCPTransportError>(error));
  }
}

TEST_P(Transports, ARefusedConnectionFails) {
  std::uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  open("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(recorder->waitForEvent<ConnectionState::Failed>());
  auto error = errorAs<boost::system::system_error>(recorder->failure());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), asio::error::connection_refused);
  EXPECT_EQ(recorder->countLocked<ConnectionState::Connected>(), 0u);
}

TEST_P(Transports, BytesFlowBothWaysInOrderFromConcurrentWriters) {
  constexpr int writers = 4, perWriter = 200;
  std::string fromServer(10000, 'x');
  // The server sends all but this byte, pauses, then sends it alone, so a lone trailing byte must
  // still be delivered.
  fromServer.back() = '!';  // the last byte arrives alone below and must still be delivered
  ScriptedServer server([&](tcp::socket& socket, auto* tls) {
    const std::string got = readBytes(socket, tls, writers * perWriter * 8);
    // Each writer's records must arrive in its own order, each exactly once.
    std::vector<int> next(writers, 0);
    bool ordered = got.size() == writers * perWriter * 8u;
    for (std::size_t i = 0; ordered && i + 8 <= got.size(); i += 8) {
      // Each record is the writer digit, a six-digit counter and a newline: writer 2, record 37 is
      // "2000037\n"; the counter must be the next one expected for that writer.
      const int w = got[i] - '0', n = std::stoi(got.substr(i + 1, 6));
      ordered = w >= 0 && w < writers && n == next[w]++;
    }
    writeBytes(socket, tls, ordered ? "ORDERED\n" : "BROKEN\n");
    writeBytes(socket, tls, fromServer.substr(0, fromServer.size() - 1));
    std::this_thread::sleep_for(100ms);
    writeBytes(socket, tls, fromServer.substr(fromServer.size() - 1));
    readUntilClosed(socket, tls, 2s);
  });
  open(server.url());
  ASSERT_TRUE(connected());

  std::atomic<int> completions{0}, failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < perWriter; ++n) {
        char record[9];
        // The buffer holds 9 bytes for the terminating NUL; only the first 8 are written.
        std::snprintf(record, sizeof record, "%d%06d\n", w, n);
        transport->write(Bytes(record, record + 8), [&](std::exception_ptr e) {
          (e ? failures : completions)++;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(recorder->waitForBytes(8 + fromServer.size()));
  EXPECT_EQ(recorder->received().substr(0, 8), "ORDERED\n");
  EXPECT_EQ(recorder->received().substr(8), fromServer);
  EXPECT_EQ(completions.load(), writers * perWriter);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(transport->pendingWriteBytes(), 0u);
  if (GetParam() == Kind::stream) {
    // The stream transport hands received data over in chunks of at most 4096 bytes.
    for (auto size : recorder->chunkSizes()) EXPECT_LE(size, 4096u);
  }
}

TEST_P(Transports, PeerEOFIsCancelledAndTheEnd) {
  // The script returns after writing, which closes the socket; the peer's EOF is reported as
  // Cancelled.
  ScriptedServer server([](tcp::socket& socket, auto* tls) { writeBytes(socket, tls, "bye"); });
  open(server.url());
  ASSERT_TRUE(connected());
  ASSERT_TRUE(recorder->waitForEvent<ConnectionState::Cancelled>());
  EXPECT_EQ(recorder->received(), "bye");
  // The completion runs on the transport's queue: its result crosses threads through a promise
  // that outlives the test, should the completion come late.
  auto late = std::make_shared<std::promise<std::exception_ptr>>();
  auto answer = late->get_future();
  transport->write(Bytes{1, 2}, [late](std::exception_ptr e) { late->set_value(std::move(e)); });
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(answer.get()) << "a write after the end must report failure";
  // The failed write adds no event.
  EXPECT_EQ(recorder->events().size(), 2u);
}

TEST_P(Transports, DisconnectAnnouncesOnlyOnTheNetworkTransport) {
  ScriptedServer server([](tcp::socket& socket, auto* tls) { readUntilClosed(socket, tls); });
  open(server.url());
  ASSERT_TRUE(connected());
  // Disconnecting twice: only the network transport announces Cancelled, and only once; neither
  // reports Failed.
  transport->disconnect();
  transport->disconnect();
  std::this_thread::sleep_for(200ms);
  const std::size_t cancelled = recorder->countLocked<ConnectionState::Cancelled>();
  EXPECT_EQ(cancelled, GetParam() == Kind::network ? 1u : 0u);
  EXPECT_EQ(recorder->countLocked<ConnectionState::Failed>(), 0u);
}

TEST_P(Transports, AnOpeningThatNeverCompletesTimesOutAndStaysDead) {
  // TCP is accepted, the TLS hello never answered.
  asio::io_context io;
  // The acceptor never accepts, but the connection still completes in its backlog, so TCP succeeds
  // while the TLS hello gets no answer.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = silent.local_endpoint().port();
  const double timeout = GetParam() == Kind::stream ? 0.3 : 0.2;  // the network transport rounds up to 1 s
  const auto started = std::chrono::steady_clock::now();
  open("wss://127.0.0.1:" + std::to_string(port) + "/", timeout);
  ASSERT_TRUE(recorder->waitForEvent<ConnectionState::Failed>());
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(isTimeout(GetParam(), recorder->failure()));
  // The network transport is held to 1 s because it rounds its timeout up to whole seconds.
  EXPECT_GE(elapsed, GetParam() == Kind::stream ? 0.3 : 1.0);
  tcp::socket accepted(io);
  silent.accept(accepted);
  // The client's socket is closed: the accepted end sees EOF, and no late event comes.
  char byte;
  boost::system::error_code ec;
  while (!ec) accepted.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(recorder->events().size(), 1u);
}

class TLSTransports : public Transports {
protected:
  // One PKI is shared by every test of the suite; trusting() adds its root as an extra anchor.
  static inline TestPKI pki;
  StreamSettings trusting() {
    StreamSettings settings;
    settings.tls.extraAnchors = {pki.root.certificate};
    return settings;
  }
};

TEST_P(TLSTransports, DefaultVerificationAcceptsTheRightHostWithSNIAndALPN) {
  ScriptedServer server([](tcp::socket& socket, auto* tls) {
    writeBytes(socket, tls, "hello");
    readUntilClosed(socket, tls, 2s);
  }, serverContext(pki.localhost));
  open(server.url("wss", "localhost"), 10, trusting());
  ASSERT_TRUE(connected());
  EXPECT_TRUE(transport->usingTLS());
  ASSERT_TRUE(recorder->waitForBytes(5));
  EXPECT_EQ(server.serverName(), "localhost");
  // ALPN's wire format: a length byte of 8 followed by "http/1.1".
  EXPECT_EQ(server.alpnOffer(), std::string("\x08http/1.1"));
  transport->disconnect();
}

TEST_P(TLSTransports, NoSNIForAnIPAddress) {
  ScriptedServer server([](tcp::socket& socket, auto* tls) { readUntilClosed(socket, tls, 1s); },
                        serverContext(pki.localhost));
  open(server.url("wss", "127.0.0.1"), 10, trusting());
  ASSERT_TRUE(connected());
  // No server name is sent when the host is an IP address.
  EXPECT_EQ(server.serverName(), "");
  transport->disconnect();
}

TEST_P(TLSTransports, UntrustedCertificatesNeverConnect) {
  struct Case {
    const char* name;
    const Issued* certificate;
    bool anchor;
    const char* host;
  };
  const Case cases[] = {
      {"unknown CA", &pki.localhost, false, "localhost"},
      {"wrong host", &pki.otherHost, true, "localhost"},
      {"expired", &pki.expired, true, "localhost"},
      {"self-signed", &pki.selfSigned, true, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh recorder, since open() registers whatever the fixture holds.
    recorder = std::make_shared<TransportRecorder>();
    ScriptedServer server([](tcp::socket& socket, auto* tls) { readUntilClosed(socket, tls, 2s); },
                          serverContext(*c.certificate));
    open(server.url("wss", c.host), 10, c.anchor ? trusting() : StreamSettings{});
    EXPECT_FALSE(connected());
    EXPECT_TRUE(errorAs<TrustError>(recorder->failure()));
    // A refused chain must fail before any application byte is delivered.
    EXPECT_EQ(recorder->received(), "");
  }
}

// Answers as told, later and from another thread.
class ScriptedPinner : public CertificatePinning {
public:
  explicit ScriptedPinner(PinningState answer) : answer_(std::move(answer)) {}
  void evaluateTrust(const SecTrust& trust, const std::optional<std::string>& domain,
                     std::function<void(PinningState)> completion) override {
    // Records the chain length and domain it was asked about, then answers after 20 ms from
    // another thread, so the transport must wait for an asynchronous verdict.
    chainLength = trust.certificates.size();
    seenDomain = domain.value_or("");
    // The thread captures copies of the answer and completion, not this, so it does not touch the
    // pinner after evaluateTrust() returns.
    std::thread([answer = answer_, completion] {
      std::this_thread::sleep_for(20ms);
      completion(answer);
    }).detach();
  }
  std::atomic<std::size_t> chainLength{0};
  std::string seenDomain;

private:
  PinningState answer_;
};

TEST_P(TLSTransports, APinnerReplacesTheDefaultCheck) {
  struct Case {
    const char* name;
    std::shared_ptr<CertificatePinning> pinner;
    const Issued* certificate;
    bool connects;
  };
  const auto& leafKey = pki.localhost.certificate;
  const Case cases[] = {
      {"pinner refuses", std::make_shared<ScriptedPinner>(PinningState::failed(std::nullopt)), &pki.localhost, false},
      {"pinner accepts an untrusted chain", std::make_shared<ScriptedPinner>(PinningState::success()), &pki.selfSigned,
       true},
      {"allowSelfSigned", std::make_shared<FoundationSecurity>(true), &pki.selfSigned, true},
      {"right public key", std::make_shared<PublicKeyPinning>(std::set{PublicKeyPinning::spkiHash(leafKey.get())}),
       &pki.localhost, true},
      {"wrong public key",
       std::make_shared<PublicKeyPinning>(std::set{PublicKeyPinning::spkiHash(pki.otherHost.certificate.get())}),
       &pki.localhost, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder = std::make_shared<TransportRecorder>();
    ScriptedServer server([](tcp::socket& socket, auto* tls) { readUntilClosed(socket, tls, 2s); },
                          serverContext(*c.certificate));
    open(server.url("wss", "localhost"), 10, trusting(), c.pinner);
    EXPECT_EQ(connected(), c.connects);
    if (!c.connects) {
      const auto error = recorder->failure();
      // A refusal may surface as a TrustError or as a WSError, and a WSError must carry code 2.
      EXPECT_TRUE(errorAs<TrustError>(error) || errorAs<WSError>(error));
      if (auto ws = errorAs<WSError>(error)) {
        EXPECT_EQ(ws->code, 2);
      }
    }
    transport->disconnect();
  }
}

TEST_P(TLSTransports, ThroughACONNECTProxyVerifiedAgainstTheTarget) {
  ScriptedServer target([](tcp::socket& socket, auto* tls) {
    writeBytes(socket, tls, "tunnelled");
    readUntilClosed(socket, tls, 2s);
  }, serverContext(pki.localhost));
  TestProxy proxy;
  StreamSettings settings = trusting();
  settings.proxy = proxy.config("alice");
  open(target.url("wss", "localhost"), 10, settings);
  ASSERT_TRUE(connected());
  ASSERT_TRUE(recorder->waitForBytes(9));
  EXPECT_EQ(recorder->received(), "tunnelled");
  const auto request = proxy.request();
  const std::string authority = "localhost:" + std::to_string(target.port());
  // The CONNECT request line and its Host header name the target, not the proxy.
  EXPECT_EQ(request.rfind("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n"), std::string::npos);
  // Certificate name and SNI follow the target host even though TCP goes to the proxy.
  EXPECT_EQ(target.serverName(), "localhost");
  transport->disconnect();
}

TEST_P(Transports, ProxyRefusalsFail) {
  struct Case {
    const char* name;
    std::string answer;
    int status;  // 0: malformed
  };
  const Case cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", 407},
      {"garbage", "SSH-2.0-nope\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder = std::make_shared<TransportRecorder>();
    TestProxy proxy(c.answer);
    StreamSettings settings;
    settings.proxy = proxy.config();
    // The .invalid domain never resolves, so any progress depends on the proxy, whose refusal must
    // fail the opening.
    open("ws://example.invalid:80/", 10, settings);
    ASSERT_TRUE(recorder->waitForEvent<ConnectionState::Failed>());
    auto error = errorAs<HTTPUpgradeError>(recorder->failure());
    ASSERT_TRUE(error);
    // The proxy's status is carried in the error; an answer that is not HTTP gives 0.
    EXPECT_EQ(error->status, c.status);
    EXPECT_EQ(recorder->countLocked<ConnectionState::Connected>(), 0u);
  }
}

// Writes made while a received chunk is handled, with and without a frame header: the socket
// takes the small ones at once and the large ones only in part (the peer reads late). Every byte
// arrives once and in order, and the completions come in write order, none inside write().
// Plain writes and frames of every size, written from a receive handler while the socket's buffers
// are full: every byte arrives in order and the completions run in write order, none inside
// write(). Over TLS as well, where queued frames are joined before they are written.
void writesFromAReceiveHandlerCompleteInWriteOrder(Kind kind, std::shared_ptr<TransportRecorder> recorder,
                                                    std::shared_ptr<asio::ssl::context> serverTLS,
                                                    const std::string& scheme, StreamSettings settings) {
  struct Write {
    std::string header;
    std::size_t size;
  };
  // An empty header means a plain write(); otherwise the header bytes go to writeFrame() ahead of
  // the payload. The two 8 MiB payloads are far more than the socket buffers take while the server
  // is asleep.
  const std::vector<Write> writes = {{"", 10}, {"\x82\x7f", 8 << 20}, {"hd", 3}, {"", 1000}, {"", 8 << 20}, {"\x81\x05", 5}};
  std::vector<std::pair<FrameHeader, Bytes>> frames;
  std::string expected;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    FrameHeader header;
    std::copy(writes[i].header.begin(), writes[i].header.end(), header.bytes.begin());
    header.size = static_cast<std::uint8_t>(writes[i].header.size());
    Bytes data(writes[i].size);
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<std::uint8_t>((i * 31 + j * 7) % 251);
    expected += writes[i].header + std::string(data.begin(), data.end());
    frames.emplace_back(header, std::move(data));
  }
  ScriptedServer server([&](tcp::socket& socket, auto* tls) {
    writeBytes(socket, tls, "go");
    // Nothing is read for 300 ms, so the writes issued after "go" cannot all reach the socket at
    // once and must queue.
    std::this_thread::sleep_for(300ms);  // the socket's buffers fill meanwhile
    // Answers "Y" only if exactly the expected bytes arrived, headers and payloads in write order.
    writeBytes(socket, tls, readBytes(socket, tls, expected.size()) == expected ? "Y" : "N");
    readUntilClosed(socket, tls, 5s);
  }, serverTLS);

  struct Writer : TransportEventClient {
    std::shared_ptr<TransportRecorder> recorder;
    std::weak_ptr<AsioTransport> transport;
    std::vector<std::pair<FrameHeader, Bytes>> frames;
    // Touched on the transport's queue only, where events and completions run.
    bool writing = false;
    bool completedInsideWrite = false;
    std::vector<int> order;
    void connectionChanged(ConnectionState state) override {
      // The transport is held weakly, so the writer does not keep it alive.
      auto self = transport.lock();
      if (self && std::holds_alternative<ConnectionState::Receive>(state.value) && !frames.empty()) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
          auto done = [this, i](std::exception_ptr e) {
            completedInsideWrite |= writing;
            order.push_back(e ? -1 : static_cast<int>(i));
          };
          writing = true;
          if (frames[i].first.size == 0) {
            self->write(std::move(frames[i].second), done);
          } else {
            self->writeFrame(frames[i].first, std::move(frames[i].second), done);
          }
          writing = false;
        }
        // Cleared so later Receive events, such as the "Y", write nothing more.
        frames.clear();
      }
      // Every state is forwarded so the recorder still counts events and received bytes.
      recorder->connectionChanged(std::move(state));
    }
  };
  auto writer = std::make_shared<Writer>();
  writer->recorder = recorder;
  writer->frames = std::move(frames);
  auto transport = makeTransport(kind, std::move(settings));
  writer->transport = transport;
  transport->registerDelegate(writer);
  transport->connect(url(server.url(scheme, scheme == "wss" ? "localhost" : "127.0.0.1")), 10, nullptr);
  ASSERT_TRUE(recorder->waitFor([&] {
    return recorder->count<ConnectionState::Connected>() > 0 || recorder->count<ConnectionState::Failed>() > 0;
  }));
  ASSERT_EQ(recorder->countLocked<ConnectionState::Connected>(), 1u);
  ASSERT_TRUE(recorder->waitForBytes(3));
  EXPECT_EQ(recorder->received(), "goY");
  std::vector<int> order;
  bool completedInsideWrite = true;
  // The writer's state is changed on the transport's queue, so it is read there as well.
  transport->queue().sync([&] {
    order = writer->order;
    completedInsideWrite = writer->completedInsideWrite;
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(completedInsideWrite);
  EXPECT_EQ(transport->pendingWriteBytes(), 0u);
}

TEST_P(Transports, WritesFromAReceiveHandlerCompleteInWriteOrder) {
  writesFromAReceiveHandlerCompleteInWriteOrder(GetParam(), recorder, nullptr, "ws", {});
}

TEST_P(Transports, ReleasedMidOperationSendsNothing) {
  std::atomic<bool> serverSawEnd{false};
  ScriptedServer server([&](tcp::socket& socket, auto* tls) {
    writeBytes(socket, tls, std::string(100000, 'r'));
    readUntilClosed(socket, tls, 5s);
    serverSawEnd = true;
  });
  open(server.url());
  ASSERT_TRUE(connected());
  transport->write(Bytes(1 << 20, 'w'), [](std::exception_ptr) {});
  const std::size_t before = recorder->events().size();
  // Dropping the test's reference while a 1 MiB write is pending: the server sees the connection
  // end and no event reaches the recorder afterwards.
  transport.reset();
  server.join();
  EXPECT_TRUE(serverSawEnd);
  EXPECT_EQ(recorder->events().size(), before);
}

TEST_P(TLSTransports, WritesFromAReceiveHandlerCompleteInWriteOrder) {
  writesFromAReceiveHandlerCompleteInWriteOrder(GetParam(), recorder, serverContext(pki.localhost), "wss", trusting());
}

// A TLS stream makes records of each buffer it is given on its own. Here a frame's header shares
// its record with the payload, and the frames queued behind a write in progress are joined: the
// receiver, which reads one record at a time, sees whole records, not one per header and per
// small frame.
TEST_P(TLSTransports, FramesShareRecords) {
  struct Case {
    const char* name;
    std::vector<std::size_t> payloads;     // frames written at once from a receive handler
    std::vector<std::size_t> firstReads;   // what the receiver's first reads return
  };
  // Below 126 bytes the length fits in the second byte; otherwise 127 is followed by an 8-byte
  // big-endian length, e.g. 100000 gives 00 00 00 00 00 01 86 A0.
  auto header = [](std::size_t size) {
    FrameHeader h;
    h.bytes[0] = 0x82;
    if (size < 126) {
      h.bytes[1] = static_cast<std::uint8_t>(size);
      h.size = 2;
    } else {
      h.bytes[1] = 127;
      for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<std::uint8_t>(size >> (8 * (7 - i)));
      h.size = 10;
    }
    return h;
  };
  const Case cases[] = {
      // The first goes out alone (nothing else was queued yet); the seven behind it together.
      {"small frames", std::vector<std::size_t>(8, 100), {102, 7 * 102}},
      // The header tops up the first record instead of making a record of ten bytes.
      {"large frame", {100000}, {16384, 16384}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    for (auto size : c.payloads) total += header(size).size + size;
    std::promise<std::pair<std::vector<std::size_t>, std::size_t>> reads;
    ScriptedServer server([&](tcp::socket& socket, auto* tls) {
      writeBytes(socket, tls, "go");
      std::vector<std::size_t> sizes;
      std::size_t got = 0;
      std::vector<char> buffer(1 << 17);
      boost::system::error_code ec;
      while (!ec && got < total) {
        // read_some on the TLS stream returns at most one record's data, so each recorded size is
        // one record.
        const std::size_t n = tls->read_some(asio::buffer(buffer), ec);
        if (sizes.size() < c.firstReads.size()) sizes.push_back(n);
        got += n;
      }
      reads.set_value({sizes, got});
      readUntilClosed(socket, tls, 2s);
    }, serverContext(pki.localhost));

    struct Writer : TransportEventClient {
      std::weak_ptr<AsioTransport> transport;
      std::vector<std::pair<FrameHeader, Bytes>> frames;
      void connectionChanged(ConnectionState state) override {
        auto self = transport.lock();
        if (!self || frames.empty() || !std::holds_alternative<ConnectionState::Receive>(state.value)) return;
        // Every frame is queued from one Receive event with no completion.
        for (auto& [h, payload] : frames) self->writeFrame(h, std::move(payload), nullptr);
        frames.clear();
      }
    };
    auto writer = std::make_shared<Writer>();
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      writer->frames.emplace_back(header(c.payloads[i]), Bytes(c.payloads[i], static_cast<std::uint8_t>(i)));
    }
    transport = makeTransport(GetParam(), trusting());
    writer->transport = transport;
    transport->registerDelegate(writer);
    transport->connect(url(server.url("wss", "localhost")), 10, nullptr);
    auto future = reads.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto [sizes, got] = future.get();
    EXPECT_EQ(sizes, c.firstReads);
    EXPECT_EQ(got, total);
    transport->disconnect();
  }
}

// Each suite runs once with the stream transport and once with the network transport.
INSTANTIATE_TEST_SUITE_P(Both, Transports, ::testing::Values(Kind::stream, Kind::network), kindName);
INSTANTIATE_TEST_SUITE_P(Both, TLSTransports, ::testing::Values(Kind::stream, Kind::network), kindName);

}  // namespace
}  // namespace velmora
