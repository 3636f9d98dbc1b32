#include <velmora/sandbox/server.hpp>

#include <algorithm>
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
  void SetUp() override { server.start(); }

  std::unique_ptr<httplib::SSLClient> client(const std::string& host = "127.0.0.1") {
    return clientFor(host, server.port(), server.caCertificatePem());
  }

  Server server;
};

TEST_F(SandboxServer, VerifiesWithItsCaUnderBothHostNamesAndNotWithoutIt) {
  EXPECT_EQ(server.baseUrl(), "https://127.0.0.1:" + std::to_string(server.port()));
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
  server.script("POST", "/pg/v4/payment/request.json", {201, R"({"ok":1})", {}, {}, false});
  auto http = client();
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
  EXPECT_THAT(first.headers, Not(Contains(Key("REMOTE_ADDR"))));
  EXPECT_EQ(first.body, "");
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
  server.reset();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SandboxServer, ScriptedAnswersCarryStatusBodyAndHeadersAndTakePrecedence) {
  server.route("GET", "/thing", [](const Request&, Response& response) { response.body = "route"; });
  struct Case {
    ScriptedAnswer answer;
    std::string contentType;
  };
  const std::vector<Case> cases = {
      {{500, R"({"errors":{"code":-9}})", {}, {}, false}, "application/json"},
      {{200, "<html/>", {{"Content-Type", "text/html"}, {"X-Extra", "1"}}, {}, false}, "text/html"},
      {{204, "", {}, {}, false}, ""},
  };
  auto http = client();
  for (const auto& [answer, contentType] : cases) {
    SCOPED_TRACE(answer.status);
    server.script("get", "/thing", answer);  // method case does not matter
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

  EXPECT_THROW(server.script("GET", "/x", {99, "", {}, {}, false}), std::invalid_argument);
  EXPECT_THROW(server.script("GET", "/x", {600, "", {}, {}, false}), std::invalid_argument);
}

TEST_F(SandboxServer, DelayedAnswerArrivesLateWithoutHoldingUpOthers) {
  using namespace std::chrono_literals;
  server.script("GET", "/slow", {200, "late", {}, 1500ms, false});

  auto impatient = client();
  impatient->set_read_timeout(0, 200'000);
  const auto timedOut = impatient->Get("/slow");
  EXPECT_FALSE(timedOut);

  auto patient = client();
  std::future<httplib::Result> slow = std::async(std::launch::async, [&] { return patient->Get("/slow"); });
  server.script("GET", "/hang", {200, "", {}, 1h, false});
  auto hanging = client();
  std::future<httplib::Result> hung = std::async(std::launch::async, [&] { return hanging->Get("/hang"); });

  // Served while both of the others are still waiting for their answers.
  const auto quick = client()->Get("/quick");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 404);

  const auto late = slow.get();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "late");

  // stop() cuts the hour short instead of waiting for it.
  server.stop();
  hung.get();
}

TEST_F(SandboxServer, ClosesWithoutAnswerWhenToldTo) {
  using namespace std::chrono_literals;
  server.script("POST", "/drop", {200, "never seen", {}, {}, true});
  server.script("POST", "/drop-later", {200, "never seen", {}, 100ms, true});
  for (const std::string path : {"/drop", "/drop-later"}) {
    SCOPED_TRACE(path);
    auto http = client();
    const auto result = http->Post(path, "{}", "application/json");
    ASSERT_FALSE(result);  // no status line at all
    EXPECT_EQ(result.error(), httplib::Error::Read);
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
  server.route("GET", "/boom", [](const Request&, Response&) { throw std::runtime_error("kaput"); });

  auto http = client();
  http->set_url_encode(false);  // the target goes out exactly as written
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

  // The pattern must match the whole path, and the method must match too.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/pg/v4/payment/A123.json"}, {"POST", "/pg/v4/payment/A123.json/x"}}) {
    const auto missed = method == "GET" ? http->Get(path) : http->Post(path);
    ASSERT_TRUE(missed);
    EXPECT_EQ(missed->status, 404) << method << ' ' << path;
  }
  EXPECT_EQ(server.requests().size(), 4U);
}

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

  const auto stats = reused->Get("/sandbox/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(nlohmann::json::parse(stats->body),
            (nlohmann::json{{"requests", 13}, {"tls_handshakes", 2}}));
  EXPECT_EQ(server.tlsHandshakes(), 2U);
}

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
  done = true;
  meddler.join();

  const auto exchanges = server.requests();
  ASSERT_EQ(exchanges.size(), static_cast<std::size_t>(kThreads * kEach));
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
  first.stop();  // never started
  first.start();
  EXPECT_THROW(first.start(), std::logic_error);

  Server clash(Server::Options{first.port()});
  EXPECT_THROW(clash.start(), std::runtime_error);

  // An idle keep-alive connection does not keep stop() waiting.
  auto http = clientFor("127.0.0.1", first.port(), first.caCertificatePem());
  http->set_keep_alive(true);
  ASSERT_TRUE(http->Get("/x"));
  first.stop();
  first.stop();
  EXPECT_FALSE(http->Get("/x"));
}

}  // namespace
}  // namespace velmora::sandbox
