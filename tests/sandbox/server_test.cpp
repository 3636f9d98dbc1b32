/*
 * Checks the in-process HTTPS sandbox server through real TLS clients: certificate verification,
 * the record of exchanges and its masking of card data, scripted answers, routes, injected faults,
 * the control endpoints under /sandbox, HTTP parsing limits, time-outs and the server's lifecycle.
 * The SandboxServer fixture starts one default server per test, while other tests build their own
 * from Server::Options. Each test configures the server in process (script, route, injectFault) or
 * over HTTP, and drives it with an httplib client or with a RawConnection that writes exact bytes.
 * It then reads back what was recorded through requests() or /sandbox/requests.
 */
#include <velmora/sandbox/server.hpp>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client.hpp"

namespace velmora::sandbox {
namespace {

using ::testing::Contains;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;
using tests::clientFor;

class SandboxServer : public ::testing::Test {
 protected:
  // Started before every test, so port() and caCertificatePem() are usable from the first line of
  // each test.
  void SetUp() override { server.start(); }

  // A fresh client that trusts the server's own CA and connects under the given host name.
  std::unique_ptr<httplib::SSLClient> client(const std::string& host = "127.0.0.1") {
    return clientFor(host, server.port(), server.caCertificatePem());
  }

  Server server;
};

TEST_F(SandboxServer, VerifiesWithItsCaUnderBothHostNamesAndNotWithoutIt) {
  EXPECT_EQ(server.baseUrl(), "https://127.0.0.1:" + std::to_string(server.port()));
  // Both host names must pass verification against the same CA, so the server's certificate has to
  // cover both the address and localhost.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const auto result = client(host)->Get("/sandbox/stats");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
  }

  // Only the system's anchors: the sandbox's certificate must be refused.
  auto untrusting = clientFor("127.0.0.1", server.port(), "");
  const auto refused = untrusting->Get("/sandbox/stats");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);
}

TEST_F(SandboxServer, RecordsEveryExchangeInOrderWithWhatItAnswered) {
  // A ScriptedAnswer is filled in order as status, body, headers, delay and whether to close
  // without answering.
  server.script("POST", "/pg/v4/payment/request.json", {201, R"({"ok":1})", {}, {}, false});
  auto http = client();
  // The query is recorded exactly as sent, still percent-encoded and with its empty value, and
  // kept apart from the path.
  ASSERT_TRUE(http->Get("/products/abc?sku=a%20b&x=", {{"X-Trace", "first"}}));
  ASSERT_TRUE(http->Post("/pg/v4/payment/request.json", {{"X-Trace", "second"}},
                         R"({"amount":1000})", "application/json"));
  ASSERT_TRUE(http->Get("/sandbox/requests"));  // control endpoints are not recorded

  const auto exchanges = server.requests();
  ASSERT_EQ(exchanges.size(), 2U);
  const Exchange& first = exchanges[0];
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(first.path, "/products/abc");
  EXPECT_EQ(first.query, "sku=a%20b&x=");
  EXPECT_THAT(first.headers, Contains(Pair("X-Trace", "first")));
  // Only headers the client sent are recorded; no connection detail such as REMOTE_ADDR appears
  // among them.
  EXPECT_THAT(first.headers, Not(Contains(Key("REMOTE_ADDR"))));
  EXPECT_EQ(first.body, "");
  // The unrouted GET is recorded together with the 404 and the JSON error body it was answered
  // with.
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(nlohmann::json::parse(first.responseBody).at("error"), "no route");

  const Exchange& second = exchanges[1];
  EXPECT_EQ(second.method, "POST");
  EXPECT_EQ(second.path, "/pg/v4/payment/request.json");
  EXPECT_EQ(second.query, "");
  EXPECT_THAT(second.headers, Contains(Pair("X-Trace", "second")));
  EXPECT_THAT(second.headers, Contains(Pair("Content-Type", "application/json")));
  EXPECT_EQ(second.body, R"({"amount":1000})");
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.responseBody, R"({"ok":1})");
}

TEST_F(SandboxServer, ControlEndpointsListAndResetTheRecording) {
  auto http = client();
  ASSERT_TRUE(http->Post("/a", "one", "text/plain"));
  ASSERT_TRUE(http->Get("/b?c=d"));

  const auto listed = http->Get("/sandbox/requests");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->get_header_value("Content-Type"), "application/json");
  const auto document = nlohmann::json::parse(listed->body);
  nlohmann::json expected = nlohmann::json::array();
  // The listing must be exactly each recorded exchange's toJson(), in record order.
  for (const auto& exchange : server.requests()) expected.push_back(exchange.toJson());
  EXPECT_EQ(document, expected);
  ASSERT_EQ(document.size(), 2U);
  EXPECT_EQ(document[0].at("method"), "POST");
  EXPECT_EQ(document[0].at("body"), "one");
  EXPECT_EQ(document[1].at("query"), "c=d");
  EXPECT_EQ(document[1].at("status"), 404);

  const auto reset = http->Post("/sandbox/reset");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 204);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(nlohmann::json::parse(http->Get("/sandbox/requests")->body), nlohmann::json::array());

  // Bodiless requests of methods that may carry a body (no Content-Length at all) are served too.
  const auto deleted = http->Delete("/again");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 404);
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].method, "DELETE");
  // Resetting in process empties the record, just as POST /sandbox/reset does.
  server.reset();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SandboxServer, ScriptedAnswersCarryStatusBodyAndHeadersAndTakePrecedence) {
  // The route always answers "route", so any other body proves that a script took precedence over
  // it.
  server.route("GET", "/thing", [](const Request&, Response& response) { response.body = "route"; });
  struct Case {
    ScriptedAnswer answer;
    std::string contentType;
  };
  // With no headers given, a JSON body goes out as application/json and an empty 204 carries no
  // Content-Type; an explicit Content-Type header is sent as given.
  const std::vector<Case> cases = {
      {{500, R"({"errors":{"code":-9}})", {}, {}, false}, "application/json"},
      {{200, "<html/>", {{"Content-Type", "text/html"}, {"X-Extra", "1"}}, {}, false}, "text/html"},
      {{204, "", {}, {}, false}, ""},
  };
  auto http = client();
  for (const auto& [answer, contentType] : cases) {
    SCOPED_TRACE(answer.status);
    server.script("get", "/thing", answer);  // method case does not matter
    // The query takes no part in matching a script.
    const auto result = http->Get("/thing?ignored=1");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, answer.status);
    EXPECT_EQ(result->body, answer.body);
    EXPECT_EQ(result->get_header_value("Content-Type"), contentType);
    for (const auto& [name, value] : answer.headers) {
      EXPECT_EQ(result->get_header_value(name), value);
    }
    EXPECT_EQ(server.requests().back().status, answer.status);
  }

  // A script for another method leaves this one to the route.
  server.clearScript("GET", "/thing");
  server.script("POST", "/thing", {});
  EXPECT_EQ(http->Get("/thing")->body, "route");
  server.script("GET", "/thing", {418, "teapot", {}, {}, false});
  server.clearScripts();
  EXPECT_EQ(http->Get("/thing")->body, "route");

  // Statuses below 100 or above 599 are refused when scripted, not later when answered.
  EXPECT_THROW(server.script("GET", "/x", {99, "", {}, {}, false}), std::invalid_argument);
  EXPECT_THROW(server.script("GET", "/x", {600, "", {}, {}, false}), std::invalid_argument);
}

TEST_F(SandboxServer, DelayedAnswerArrivesLateWithoutHoldingUpOthers) {
  using namespace std::chrono_literals;
  // A 1 500 ms delay against a read time-out of 200 ms (0 s and 200 000 µs), so the impatient
  // client must give up.
  server.script("GET", "/slow", {200, "late", {}, 1500ms, false});

  auto impatient = client();
  impatient->set_read_timeout(0, 200'000);
  const auto timedOut = impatient->Get("/slow");
  EXPECT_FALSE(timedOut);

  auto patient = client();
  // Two requests stay in flight on their own threads: one until its 1.5 s delay ends, the other
  // scripted to wait an hour.
  std::future<httplib::Result> slow = std::async(std::launch::async, [&] { return patient->Get("/slow"); });
  server.script("GET", "/hang", {200, "", {}, 1h, false});
  auto hanging = client();
  std::future<httplib::Result> hung = std::async(std::launch::async, [&] { return hanging->Get("/hang"); });

  // Served while both of the others are still waiting for their answers.
  const auto quick = client()->Get("/quick");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 404);

  // The late answer arrives after the quick one was served, so a delayed answer holds up only its
  // own connection.
  const auto late = slow.get();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "late");

  // stop() cuts the hour short instead of waiting for it.
  server.stop();
  // Its result is not checked; that get() returns at all shows stop() ended the hour-long wait.
  hung.get();
}

TEST_F(SandboxServer, ClosesWithoutAnswerWhenToldTo) {
  using namespace std::chrono_literals;
  // Setting the last field to true makes the server close without writing anything, both at once
  // and after a 100 ms delay.
  server.script("POST", "/drop", {200, "never seen", {}, {}, true});
  server.script("POST", "/drop-later", {200, "never seen", {}, 100ms, true});
  for (const std::string path : {"/drop", "/drop-later"}) {
    SCOPED_TRACE(path);
    auto http = client();
    const auto result = http->Post(path, "{}", "application/json");
    ASSERT_FALSE(result);  // no status line at all
    EXPECT_EQ(result.error(), httplib::Error::Read);
    // Still recorded, with status 0 and an empty response body, because no answer was sent.
    EXPECT_EQ(server.requests().back().path, path);
    EXPECT_EQ(server.requests().back().status, 0);
    EXPECT_EQ(server.requests().back().responseBody, "");
  }
  // Only that connection went away.
  const auto after = client()->Get("/still-here");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
}

TEST_F(SandboxServer, RoutesSeeTheParsedRequestAndFillTheAnswer) {
  // pathMatches holds the regex captures, indices 1 and 2 being the two groups. Header lookup
  // ignores case, since the request sends app-package.
  server.route("POST", R"(/pg/v4/(\w+)/(\w+)\.json)", [](const Request& request, Response& response) {
    response.setJson({{"kind", request.pathMatches.at(1)},
                      {"id", request.pathMatches.at(2)},
                      {"lang", request.queryParam("lang").value_or("none")},
                      {"note", request.queryParam("note").value_or("none")},
                      {"package", request.header("APP-PACKAGE").value_or("none")},
                      {"body", request.body}},
                     201);
    response.setHeader("X-Route", "pg");
  });
  // An exception thrown by a handler becomes a 500 whose JSON message is the exception's what().
  server.route("GET", "/boom", [](const Request&, Response&) { throw std::runtime_error("kaput"); });

  auto http = client();
  http->set_url_encode(false);  // the target goes out exactly as written
  // The query is decoded for queryParam: '+' becomes a space and %21 becomes '!', so note reads "a
  // b!".
  const auto result = http->Post("/pg/v4/payment/A123.json?lang=fa&note=a+b%21",
                                 {{"app-package", "ir.shop"}}, "payload", "text/plain");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->get_header_value("X-Route"), "pg");
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(result->body),
            (nlohmann::json{{"kind", "payment"}, {"id", "A123"}, {"lang", "fa"}, {"note", "a b!"},
                            {"package", "ir.shop"}, {"body", "payload"}}));

  const auto failed = http->Get("/boom");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(nlohmann::json::parse(failed->body).at("message"), "kaput");

  // The pattern must match the whole path; another method on a served path is 405 with Allow.
  const auto missed = http->Post("/pg/v4/payment/A123.json/x");
  ASSERT_TRUE(missed);
  EXPECT_EQ(missed->status, 404);
  // This path is matched only by the POST route's pattern, so GET gets 405 with Allow naming POST.
  const auto wrongMethod = http->Get("/pg/v4/payment/A123.json");
  ASSERT_TRUE(wrongMethod);
  EXPECT_EQ(wrongMethod->status, 405);
  EXPECT_EQ(wrongMethod->get_header_value("Allow"), "POST");
  // All four requests are recorded, the 404, 405 and 500 answers included.
  EXPECT_EQ(server.requests().size(), 4U);
}

// Twelve requests on one keep-alive connection count as one handshake, and a second client counts
// as a second.
TEST_F(SandboxServer, CountsOneHandshakePerConnectionThatIsReused) {
  EXPECT_EQ(server.tlsHandshakes(), 0U);
  auto reused = client();
  reused->set_keep_alive(true);
  for (int i = 0; i < 12; ++i) {
    const auto result = reused->Post("/bench", "{}", "application/json");
    ASSERT_TRUE(result);
  }
  EXPECT_EQ(server.tlsHandshakes(), 1U);

  auto other = client();
  ASSERT_TRUE(other->Get("/other"));
  EXPECT_EQ(server.tlsHandshakes(), 2U);

  // Fetched over the reused connection, so there is no third handshake. "requests" is 13 (the 12
  // posts plus /other), because control requests are not recorded.
  const auto stats = reused->Get("/sandbox/stats");
  ASSERT_TRUE(stats);
  const auto document = nlohmann::json::parse(stats->body);
  EXPECT_EQ(document.at("requests"), 13);
  EXPECT_EQ(document.at("dropped_exchanges"), 0);
  EXPECT_EQ(document.at("tls_handshakes"), 2);
  EXPECT_EQ(document.at("recorded_bytes"), server.recordedBytes());
  EXPECT_GE(document.at("open_connections"), 1);  // the reused one; the other may be closing still
  EXPECT_EQ(server.tlsHandshakes(), 2U);
}

// Four clients post ten bodies each over their own keep-alive connections. Meanwhile another
// thread keeps scripting, reading the record and adding a route, so the record and the tables are
// used from several threads at once.
TEST_F(SandboxServer, ServesConcurrentClientsWhileTheTestScriptsAndReads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      auto http = client();
      http->set_keep_alive(true);
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(http->Post("/c/" + std::to_string(t), std::to_string(i), "text/plain"));
      }
    });
  }
  std::thread meddler([&] {
    while (!done) {
      server.script("GET", "/unused", {});
      (void)server.requests();
      server.route("GET", "/never", [](const Request&, Response&) {});
    }
  });
  for (auto& thread : clients) thread.join();
  // Set only after every client has joined, so the meddler overlaps all of their requests.
  done = true;
  meddler.join();

  const auto exchanges = server.requests();
  ASSERT_EQ(exchanges.size(), static_cast<std::size_t>(kThreads * kEach));
  // Requests on one connection are sent one after another, so their bodies must appear in the
  // record as 0 to 9, even when interleaved with those of other connections.
  for (int t = 0; t < kThreads; ++t) {
    // Each connection's own requests keep their order.
    std::vector<std::string> bodies;
    for (const auto& exchange : exchanges) {
      if (exchange.path == "/c/" + std::to_string(t)) bodies.push_back(exchange.body);
    }
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(bodies[i], std::to_string(i));
  }
}

TEST(SandboxServerLifecycle, StopsIdempotentlyAndRefusesASecondStartOrABusyPort) {
  Server first;
  // stop() before start() does nothing.
  first.stop();  // never started
  first.start();
  // A second start() on a running server is a logic error.
  EXPECT_THROW(first.start(), std::logic_error);

  // Built with the port the first server already holds, so start() must fail with runtime_error.
  Server clash(Server::Options{first.port()});
  EXPECT_THROW(clash.start(), std::runtime_error);

  // An idle keep-alive connection does not keep stop() waiting.
  auto http = clientFor("127.0.0.1", first.port(), first.caCertificatePem());
  http->set_keep_alive(true);
  ASSERT_TRUE(http->Get("/x"));
  // stop() returns even though a keep-alive connection is idle and open. A second stop() does
  // nothing, and the client's next request fails.
  first.stop();
  first.stop();
  EXPECT_FALSE(http->Get("/x"));
}

}  // namespace
}  // namespace velmora::sandbox

namespace velmora::sandbox {
namespace {

using namespace std::chrono_literals;
using tests::RawConnection;

// The status code of a raw answer, 0 when none came.
int statusOf(const std::string& answer) {
  // Needs the 9 characters of "HTTP/1.1 " followed by three digits, hence at least 12; "HTTP/1.1
  // 413 Payload Too Large" gives 413. Anything else, including an empty answer after a close,
  // gives 0.
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

TEST_F(SandboxServer, RefusesMalformedOrAmbiguousRequestsAndClosesTheConnection) {
  // Both methods are routed to answer "served", so that word in any answer would show that the
  // request after a refused one was handled.
  server.route("POST", "/a", [](const Request&, Response& response) { response.body = "served"; });
  server.route("GET", "/a", [](const Request&, Response& response) { response.body = "served"; });
  // Each is followed on the same connection by a request that must never be served.
  const std::string smuggled = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Bodies declared over 1 MiB get 413, and the chunked body gets 411. A 9 000-byte target gets
  // 414, and a 17 000-byte header or 100 extra header lines get 431. HTTP/2.0 gets 505 and an
  // unknown Expect gets 417; every other ambiguity gets 400.
  const std::vector<Case> cases = {
      {"two different lengths", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 30\r\n\r\n{}", 400},
      {"length beside chunked", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"NUL in a value", std::string("GET /a HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 39), 400},
      {"bare CR in a value", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", 400},
      {"declared body over the limit", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n{}", 413},
      // Its size would be known only once it had been read whole.
      {"chunked body", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 411},
      {"length that is not a number", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2x\r\n\r\n{}", 400},
      {"no Host", "GET /a HTTP/1.1\r\nX-A: 1\r\n\r\n", 400},
      {"Host twice", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"folded header line", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"space before the colon", "GET /a HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"tab before the colon", "GET /a HTTP/1.1\r\nHost: x\r\nX-A\t: 1\r\n\r\n", 400},
      {"header line without a colon", "GET /a HTTP/1.1\r\nHost: x\r\nX-A\r\n\r\n", 400},
      {"line ended by LF alone", "GET /a HTTP/1.1\r\nHost: x\nX-A: 1\r\n\r\n", 400},
      {"method that is not a token", "G(T /a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"two spaces in the request line", "GET  /a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"target that is not a path", "GET a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"control character in the target", "GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"another HTTP version", "GET /a HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"target over the limit", "GET /" + std::string(9'000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"head over the limit", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(17'000, 'a') + "\r\n\r\n", 431},
      {"too many header lines", "GET /a HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string lines;
         for (int i = 0; i < 100; ++i) lines += "X-" + std::to_string(i) + ": 1\r\n";
         return lines;
       }() + "\r\n", 431},
      {"an expectation other than 100-continue", "POST /a HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\n{}", 417},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(server.port(), server.caCertificatePem());
    ASSERT_TRUE(raw.connected());
    // Sent in one write, so the smuggled request is already in the server's buffer when it refuses
    // the first one.
    raw.send(c.request + smuggled);
    const std::string answer = raw.readAll();
    EXPECT_EQ(statusOf(answer), c.status) << answer;
    // The connection must close after the refusal, and nothing in the answer may come from the
    // route.
    EXPECT_THAT(answer, ::testing::HasSubstr("Connection: close"));
    EXPECT_THAT(answer, Not(::testing::HasSubstr("served")));
  }
  // Refused requests are not recorded.
  EXPECT_TRUE(server.requests().empty());

  // Equal repeated lengths are harmless.
  RawConnection same(server.port(), server.caCertificatePem());
  // Connection: close lets readAll() return once the answer is written; the two equal lengths are
  // read as one, and the request is served.
  same.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(statusOf(same.readAll()), 200);
  ASSERT_EQ(server.requests().size(), 1U);
}

TEST_F(SandboxServer, AnswersPipelinedRequestsInOrderAndAsksForExpectedBodies) {
  server.route("POST", "/echo", [](const Request& request, Response& response) { response.body = request.body; });
  server.route("GET", "/page", [](const Request&, Response& response) { response.body = "page"; });

  RawConnection pipelined(server.port(), server.caCertificatePem());
  // Three requests in one write: two bodies of 5 and 6 bytes that the route echoes back, then a
  // HEAD that asks for the connection to close.
  ASSERT_TRUE(pipelined.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirst"
                             "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nsecond"
                             "HEAD /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string answers = pipelined.readAll();
  const auto first = answers.find("\r\n\r\nfirst");
  const auto second = answers.find("\r\n\r\nsecond");
  // Searching from the second body skips the earlier status lines and finds the HEAD's.
  const auto head = answers.find("HTTP/1.1 200 OK", second);
  ASSERT_NE(first, std::string::npos) << answers;
  ASSERT_NE(second, std::string::npos) << answers;
  ASSERT_NE(head, std::string::npos) << answers;
  EXPECT_LT(first, second);
  // The GET's headers without its body, and the connection closes as asked.
  EXPECT_THAT(answers.substr(head), ::testing::HasSubstr("Content-Length: 4\r\n"));
  EXPECT_THAT(answers.substr(head), ::testing::HasSubstr("Connection: close\r\n"));
  // The HEAD's answer carries Content-Length 4, the size of "page", but ends at its blank line
  // with no body.
  EXPECT_TRUE(answers.ends_with("\r\n\r\n")) << answers;
  ASSERT_EQ(server.requests().size(), 3U);
  EXPECT_EQ(server.requests()[2].method, "HEAD");

  // The body is asked for once the head is accepted, and refused at once when too large.
  RawConnection asking(server.port(), server.caCertificatePem());
  ASSERT_TRUE(asking.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // The interim 100 Continue comes once the head is accepted, before any body has been sent.
  EXPECT_EQ(asking.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(asking.send("hello"));
  const std::string echoed = asking.readUntil("hello");
  EXPECT_THAT(echoed, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(echoed, ::testing::EndsWith("\r\n\r\nhello"));
  RawConnection tooLarge(server.port(), server.caCertificatePem());
  ASSERT_TRUE(tooLarge.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\nExpect: 100-continue\r\n\r\n"));
  // 2 000 000 bytes are declared, over the 1 MiB limit, so the 413 comes without a 100 Continue
  // and the connection closes.
  EXPECT_THAT(tooLarge.readAll(), ::testing::StartsWith("HTTP/1.1 413 "));

  // HTTP/1.0 closes after its answer unless it asks to keep the connection.
  RawConnection old(server.port(), server.caCertificatePem());
  ASSERT_TRUE(old.send("GET /page HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"));
  // The keep-alive request is answered with Connection: keep-alive, and the connection stays open
  // for the next one; that one lacks the header and gets Connection: close.
  EXPECT_THAT(old.readUntil("page"), ::testing::HasSubstr("Connection: keep-alive\r\n"));
  ASSERT_TRUE(old.send("GET /page HTTP/1.0\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(old.readAll(), ::testing::AllOf(::testing::HasSubstr("Connection: close\r\n"), ::testing::EndsWith("page")));
}

TEST_F(SandboxServer, ControlEndpointsAnswerAWrongMethodWith405AndAllow) {
  auto http = client();
  // Each control endpoint allows only its own methods: reset takes POST, the list takes GET and
  // HEAD. Any other method gets 405 with Allow, and an unknown path under /sandbox gets 404.
  const auto reset = http->Get("/sandbox/reset");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 405);
  EXPECT_EQ(reset->get_header_value("Allow"), "POST");
  const auto requests = http->Delete("/sandbox/requests");
  ASSERT_TRUE(requests);
  EXPECT_EQ(requests->status, 405);
  EXPECT_EQ(requests->get_header_value("Allow"), "GET, HEAD");
  EXPECT_EQ(http->Get("/sandbox/nothing")->status, 404);
}

TEST(SandboxServerRecord, MasksCardDataInBodiesQueriesAndHeaders) {
  const std::string pan = "6037991122334455";
  // The PAN keeps its first 6 and last 4 digits, and the 6 digits between become asterisks.
  const std::string masked = "603799******4455";
  // Runs once masking and once keeping card data. Either way the listing served over HTTP is
  // masked; only requests() in process differs.
  for (const bool keepCardData : {false, true}) {
    SCOPED_TRACE(keepCardData ? "kept in process" : "masked");
    Server server(Server::Options{.keepCardData = keepCardData});
    server.start();
    // The scripted response carries secrets too, so answers must be masked as well as requests.
    server.script("GET", "/card/token/T1.json",
                  {.body = R"({"data":{"secret":"K3yK3yK3yK3yK3yK","card_hash":"abcdef","card_pan":")" + pan + R"("}})"});
    auto http = clientFor("127.0.0.1", server.port(), server.caCertificatePem());
    // Sensitive keys must become "[redacted]", even when nested or inside arrays (every element of
    // Password). A PAN inside free text must be masked in place, while token stays as it is.
    const nlohmann::json payBody = {{"pan", pan},           {"cvv2", "c2:iv"},       {"pin", "p1:iv"},
                                    {"expire_month", "12"}, {"expire_year", "06"},   {"token", "T1"},
                                    {"note", "card " + pan}, {"metadata", {{"card_pan", pan}, {"Password", {"x", "y"}}}}};
    ASSERT_TRUE(http->Post("/card/pay.json", {{"Authorization", "Bearer s3cr3t-t0k3n"}, {"X-Note", pan}}, payBody.dump(),
                           "application/json"));
    ASSERT_TRUE(http->Get("/card/token/T1.json?pan=" + pan + "&secret=K3yK3y&lang=fa"));
    ASSERT_TRUE(http->Post("/form", "pan=" + pan + "&cvv2=123&expire_year=06", "application/x-www-form-urlencoded"));
    ASSERT_TRUE(http->Post("/text", "raw " + pan + " end", "text/plain"));

    const auto listed = http->Get("/sandbox/requests");
    ASSERT_TRUE(listed);
    const std::string served = listed->body;
    // None of these may appear anywhere in the served listing, in any field.
    for (const std::string& secret : {pan, std::string("c2:iv"), std::string("p1:iv"), std::string("s3cr3t-t0k3n"),
                                     std::string("K3yK3y"), std::string("abcdef")}) {
      EXPECT_THAT(served, Not(::testing::HasSubstr(secret))) << secret;
    }
    const auto document = nlohmann::json::parse(served);
    ASSERT_EQ(document.size(), 4U);
    const auto pay = nlohmann::json::parse(document[0].at("body").get<std::string>());
    EXPECT_EQ(pay.at("pan"), masked);
    for (const char* dropped : {"cvv2", "pin", "expire_month", "expire_year"}) EXPECT_EQ(pay.at(dropped), "[redacted]");
    EXPECT_EQ(pay.at("token"), "T1");
    EXPECT_EQ(pay.at("note"), "card " + masked);
    EXPECT_EQ(pay.at("metadata"), (nlohmann::json{{"card_pan", masked}, {"Password", {"[redacted]", "[redacted]"}}}));
    const auto& headers = document[0].at("headers");
    // Recorded headers are listed as [name, value] pairs. Authorization is redacted whole, and a
    // PAN in any other header is masked.
    for (const auto& expected : {nlohmann::json{"Authorization", "[redacted]"}, nlohmann::json{"X-Note", masked}}) {
      EXPECT_NE(std::find(headers.begin(), headers.end(), expected), headers.end()) << expected;
    }
    // Query strings and form bodies are masked per parameter; lang and all parameter names are
    // left alone.
    EXPECT_EQ(document[1].at("query"), "pan=" + masked + "&secret=[redacted]&lang=fa");
    EXPECT_EQ(nlohmann::json::parse(document[1].at("response_body").get<std::string>()),
              (nlohmann::json{{"data", {{"secret", "[redacted]"}, {"card_hash", "[redacted]"}, {"card_pan", masked}}}}));
    EXPECT_EQ(document[2].at("body"), "pan=" + masked + "&cvv2=[redacted]&expire_year=[redacted]");
    EXPECT_EQ(document[3].at("body"), "raw " + masked + " end");

    // In process the record is what came, only when the owner asked for it in code.
    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 4U);
    // With keepCardData the in-process record holds exactly the bytes sent; without it, the record
    // holds the masked form.
    EXPECT_EQ(recorded[0].body == payBody.dump(), keepCardData);
    EXPECT_EQ(recorded[3].body == "raw " + pan + " end", keepCardData);
  }
}

TEST(SandboxServerRecord, KeepsTheNewestExchangesAndCountsTheDropped) {
  // With the record bounded to 3 exchanges, 5 requests leave /n/2 to /n/4 and count 2 as dropped.
  Server server(Server::Options{.maxExchanges = 3});
  server.start();
  auto http = clientFor("127.0.0.1", server.port(), server.caCertificatePem());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(http->Get("/n/" + std::to_string(i)));
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 3U);
  EXPECT_EQ(recorded.front().path, "/n/2");
  EXPECT_EQ(recorded.back().path, "/n/4");
  EXPECT_EQ(server.droppedExchanges(), 2U);
  const auto stats = nlohmann::json::parse(http->Get("/sandbox/stats")->body);
  // "requests" counts what the record holds, not every request served.
  EXPECT_EQ(stats.at("requests"), 3);
  EXPECT_EQ(stats.at("dropped_exchanges"), 2);
  server.reset();
  // reset() zeroes the dropped count as well as emptying the record.
  EXPECT_EQ(server.droppedExchanges(), 0U);
}

TEST(SandboxServerSlowClients, AreCutOffWhileOthersAreServed) {
  // The 500 ms bound applies to a whole request, not to each read.
  Server server(Server::Options{.requestTimeout = 500ms});
  server.start();
  // More silent connections than the threads a fixed pool would have had.
  std::vector<std::unique_ptr<RawConnection>> silent;
  std::vector<int> sockets;
  // 80 plain TCP connections that never send a byte.
  for (int i = 0; i < 80; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockets.push_back(fd);
  }
  // A client that sends its headers a byte at a time, each well within any per-read time-out.
  RawConnection dripping(server.port(), server.caCertificatePem());
  ASSERT_TRUE(dripping.connected());
  std::atomic<bool> cutOff{false};
  std::thread dripper([&] {
    // 244 bytes at one per 50 ms would take over 12 s, far beyond the 500 ms bound, so the server
    // must close the connection and a later send must fail.
    const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(200, 'p') + "\r\n\r\n";
    for (const char c : request) {
      if (!dripping.send(std::string_view(&c, 1))) {
        cutOff = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  auto http = clientFor("127.0.0.1", server.port(), server.caCertificatePem());
  // Must be served within 3 s while the dripping and silent connections are all still open.
  http->set_read_timeout(3s);
  const auto served = http->Get("/quick");
  ASSERT_TRUE(served) << httplib::to_string(served.error());
  EXPECT_EQ(served->status, 404);

  dripper.join();
  EXPECT_TRUE(cutOff) << "the dripping client delivered its whole request";
  // The silent ones are closed too: reading sees the end.
  for (const int fd : sockets) {
    // Waits at most 10 s per socket to see the server's close.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
  ASSERT_EQ(server.requests().size(), 1U);  // only the one that arrived whole
  EXPECT_EQ(server.requests()[0].path, "/quick");
}

}  // namespace
}  // namespace velmora::sandbox

namespace velmora::sandbox {
namespace {

using namespace std::chrono_literals;

// Each injected fault applies to the next count matching requests and is then used up; the route
// counts how often it really runs.
TEST(SandboxServerFaults, TheNextAnswersOfARouteMisbehaveAsToldThenRecover) {
  Server server;
  server.start();
  std::atomic<int> served{0};
  server.route("POST", R"(/items/\d+\.json)", [&](const Request& request, Response& response) {
    ++served;
    response.setJson({{"ok", true}, {"got", request.body}});
  });
  auto control = clientFor("127.0.0.1", server.port(), server.caCertificatePem());
  // Injects over HTTP and returns the status, or 0 when no answer came.
  const auto inject = [&](const nlohmann::json& fault) {
    const auto result = control->Post("/sandbox/faults", fault.dump(), "application/json");
    return result ? result->status : 0;
  };
  const std::string body = R"({"pan":"6037991122334455"})";
  struct Case {
    std::string kind;
    bool answered;        // a whole answer arrives
    int status;           // when answered
    bool routeRuns;       // the route was served (state changed) even if the answer was lost
    std::string answer;   // expected body when answered, "" to skip
  };
  // Closing faults let the route run but lose its answer, and delay runs it but answers 300 ms
  // late. server_error, not_json and echo_request answer in the route's place without running it.
  const std::vector<Case> cases = {
      {"close_before_answer", false, 0, true, ""},
      {"close_mid_body", false, 0, true, ""},
      {"delay", true, 200, true, ""},
      {"server_error", true, 500, false, ""},
      {"not_json", true, 200, false, "<html><body><h1>502 Bad Gateway</h1></body></html>"},
      {"echo_request", true, 200, false, body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // count 2 with a lowercase method: rounds 0 and 1 take the fault, and round 2 gets the route's
    // own answer.
    ASSERT_EQ(inject({{"method", "post"}, {"path", R"(/items/\d+\.json)"}, {"kind", c.kind}, {"count", 2}, {"delay_ms", 300}}),
              204);
    for (int round = 0; round < 3; ++round) {
      const int before = served;
      // A fresh client each round, because the closing faults end their connection.
      auto http = clientFor("127.0.0.1", server.port(), server.caCertificatePem());
      const auto result = http->Post("/items/" + std::to_string(round) + ".json", body, "application/json");
      if (round == 2) {  // the two faulty answers are used up
        ASSERT_TRUE(result);
        EXPECT_EQ(nlohmann::json::parse(result->body).at("ok"), true);
        EXPECT_EQ(server.requests().back().fault, "");
        continue;
      }
      EXPECT_EQ(static_cast<bool>(result), c.answered);
      if (result && c.answered) {
        EXPECT_EQ(result->status, c.status);
        if (!c.answer.empty()) {
          EXPECT_EQ(result->body, c.answer);
        }
      }
      EXPECT_EQ(served - before, c.routeRuns ? 1 : 0);
      // The record names the fault that shaped each exchange, and holds "" once no fault did.
      EXPECT_EQ(server.requests().back().fault, c.kind);
    }
  }
  // The delay holds the answer back.
  server.injectFault("POST", R"(/items/\d+\.json)", {FaultKind::delay, 1, 1500ms});
  auto impatient = clientFor("127.0.0.1", server.port(), server.caCertificatePem());
  impatient->set_read_timeout(0, 300'000);
  EXPECT_FALSE(impatient->Post("/items/9.json", body, "application/json"));

  // Listing and clearing, and what the control endpoint refuses.
  server.injectFault("GET", "/x", {FaultKind::notJson, 3});
  const auto listed = nlohmann::json::parse(control->Get("/sandbox/faults")->body);
  ASSERT_EQ(listed.size(), 1U);
  // Lists the method, the kind's wire name not_json, the count, and a delay_ms of 0 when no delay
  // was set.
  EXPECT_EQ(listed[0], (nlohmann::json{{"method", "GET"}, {"path", "/x"}, {"kind", "not_json"}, {"count", 3}, {"delay_ms", 0}}));
  EXPECT_EQ(control->Delete("/sandbox/faults")->status, 204);
  EXPECT_EQ(control->Get("/sandbox/faults")->body, "[]");
  // Each body is refused with 400 and a field naming the key at fault: an unknown kind, a pattern
  // that does not compile, a count of 0, delay_ms given as a string, and a missing method.
  for (const auto& [fault, field] : std::vector<std::pair<nlohmann::json, std::string>>{
           {{{"method", "GET"}, {"path", "/x"}, {"kind", "explode"}}, "kind"},
           {{{"method", "GET"}, {"path", "(", }, {"kind", "delay"}}, "path"},
           {{{"method", "GET"}, {"path", "/x"}, {"kind", "delay"}, {"count", 0}}, "count"},
           {{{"method", "GET"}, {"path", "/x"}, {"kind", "delay"}, {"delay_ms", "5"}}, "delay_ms"},
           {{{"path", "/x"}, {"kind", "delay"}}, "method"}}) {
    const auto refused = control->Post("/sandbox/faults", fault.dump(), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(nlohmann::json::parse(refused->body).at("field"), field);
  }
  // The same rules hold in process: a count of 0 and a pattern that does not compile both throw
  // std::invalid_argument.
  EXPECT_THROW(server.injectFault("GET", "/x", {FaultKind::delay, 0}), std::invalid_argument);
  EXPECT_THROW(server.injectFault("GET", "(", {}), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::sandbox
