/*
 * Drives NetworkClient against a local sandbox server and checks both what reaches the wire and
 * what comes back. It covers how GET and POST carry parameters and headers, and how the status
 * splits the answer into body or error text. Failures without a usable answer give kNoAnswer. Each
 * completion runs once, on the main loop, after execute has returned. The send helper wraps one
 * request and pumps the loop, and sandbox().requests() then shows what the server received.
 */
#include "support/sandbox_fixture.hpp"

#include <velmora/gateway/network_client.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/url_session.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

namespace velmora {
namespace {

using testing::header;
using testing::sandbox;
using NetworkClientTest = testing::SandboxTest;
using ::testing::HasSubstr;

// The arguments of one completion, plus the thread it ran on.
struct Outcome {
  std::optional<std::string> body;
  std::optional<std::string> error;
  int code = 0;
  std::thread::id thread;
};

// Sends the request and drives the main loop until its completion has run.
Outcome send(NetworkClient client) {
  std::optional<Outcome> outcome;
  // Set only after execute returns, so a completion that ran synchronously inside execute trips
  // the first expectation.
  bool returned = false;
  client.execute([&](std::optional<std::string> body, std::optional<std::string> error, int code) {
    EXPECT_TRUE(returned) << "completion ran inside execute";
    EXPECT_FALSE(outcome) << "completion ran twice";
    EXPECT_NE(body.has_value(), error.has_value()) << "exactly one of body and error";
    outcome = Outcome{std::move(body), std::move(error), code, std::this_thread::get_id()};
  });
  returned = true;
  // The completion runs while the loop is pumped here. The later drain lets a second, late call
  // show up as "completion ran twice".
  EXPECT_TRUE(testing::runMainLoopUntil([&] { return outcome.has_value(); }));
  // Nothing else arrives afterwards.
  platform::MainLoop::main().drainPending();
  // If the loop gave up, an empty Outcome with code 0 comes back, so the caller's expectations
  // fail instead of throwing.
  return outcome.value_or(Outcome{});
}

std::string url(const std::string& path) { return sandbox().baseUrl() + path; }

TEST_F(NetworkClientTest, GetSendsNeitherBodyNorQueryAndAnswersOnTheMainLoop) {
  sandbox().script("GET", "/t/get", {.status = 200, .body = R"({"ok":true})"});
  // GET drops the parameters: the request has neither a query string nor a body, yet still carries
  // Content-Type application/json.
  const auto outcome = send(NetworkClient(HTTPMethod::get, url("/t/get"), {{"a", 1}, {"b", "x"}}));

  EXPECT_EQ(outcome.body, R"({"ok":true})");
  EXPECT_EQ(outcome.code, 200);
  // The completion ran on the test's own thread, the one that pumps the main loop.
  EXPECT_EQ(outcome.thread, std::this_thread::get_id());
  const auto requests = sandbox().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/t/get");
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
}

TEST_F(NetworkClientTest, PostSendsParametersAsOneJsonObject) {
  sandbox().script("POST", "/t/post", {.status = 201, .body = "created"});
  // With no parameters a POST still sends a body, the empty object "{}".
  const auto empty = send(NetworkClient(HTTPMethod::post, url("/t/post")));
  const auto full = send(NetworkClient(HTTPMethod::post, url("/t/post"),
                                       {{"amount", 1000}, {"ids", {"a", "b"}}, {"meta", {{"mobile", ""}}}}));

  EXPECT_EQ(empty.body, "created");
  EXPECT_EQ(empty.code, 201);
  const auto requests = sandbox().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{}");
  // Compared as parsed JSON, so key order in the body does not matter. Nested arrays and objects
  // must arrive as given.
  EXPECT_EQ(nlohmann::json::parse(requests[1].body),
            nlohmann::json({{"amount", 1000}, {"ids", {"a", "b"}}, {"meta", {{"mobile", ""}}}}));
  // 1000 must travel as a JSON integer, not as a string or a float.
  EXPECT_TRUE(nlohmann::json::parse(requests[1].body)["amount"].is_number_integer());
}

TEST_F(NetworkClientTest, ContentTypeIsReplacedAndOtherHeadersKept) {
  sandbox().script("POST", "/t/headers", {.status = 200, .body = "{}"});
  NetworkClient client(HTTPMethod::post, url("/t/headers"), nlohmann::json::object(),
                       {{"Content-Type", "text/plain"}, {"content-type", "text/html"}, {"app-package", "ir.shop"}});
  send(client);
  // A second execute of the same client, not waited for through send, so the rewrite must already
  // hold for a repeated request.
  client.execute([](auto, auto, int) {});
  testing::runMainLoopUntil([] { return sandbox().requests().size() == 2; });

  EXPECT_EQ(client.headers, (std::map<std::string, std::string>{{"Content-Type", "application/json"}, {"app-package", "ir.shop"}}));
  for (const auto& request : sandbox().requests()) {
    EXPECT_EQ(header(request, "Content-Type"), "application/json");
    EXPECT_EQ(header(request, "app-package"), "ir.shop");
  }
  // Runs the second completion so that it cannot reach a later test.
  platform::MainLoop::main().drainPending();
}

TEST_F(NetworkClientTest, StatusDecidesBetweenBodyAndErrorText) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> expectedBody, expectedError;
  };
  // Statuses 200 to 299, including 204 with an empty body, give the body. Any other status, 302
  // included, gives the same text as the error and no body. A 500 with an empty body gives an
  // empty error string, not a missing one.
  const std::vector<Case> cases = {
      {204, "", std::string(""), std::nullopt},
      {299, "edge", std::string("edge"), std::nullopt},
      {404, R"({"meta":{"code":-9,"error_message":"not found"}})", std::nullopt,
       std::string(R"({"meta":{"code":-9,"error_message":"not found"}})")},
      {500, "", std::nullopt, std::string("")},
      {302, "moved", std::nullopt, std::string("moved")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    sandbox().script("GET", "/t/status", {.status = c.status, .body = c.body});
    const auto outcome = send(NetworkClient(HTTPMethod::get, url("/t/status")));
    EXPECT_EQ(outcome.code, c.status);
    EXPECT_EQ(outcome.body, c.expectedBody);
    EXPECT_EQ(outcome.error, c.expectedError);
  }
}

TEST_F(NetworkClientTest, BodiesThatAreNotUtf8ArriveWithReplacements) {
  // Each invalid UTF-8 byte becomes U+FFFD (EF BF BD), whether the text ends up as body or as
  // error: one for "caf\xE9!" and two for "\xFF\xFE".
  sandbox().script("GET", "/t/latin1", {.status = 200, .body = "caf\xE9!", .headers = {{"Content-Type", "text/plain"}}});
  sandbox().script("GET", "/t/latin1-error", {.status = 400, .body = "\xFF\xFE", .headers = {{"Content-Type", "text/plain"}}});
  EXPECT_EQ(send(NetworkClient(HTTPMethod::get, url("/t/latin1"))).body, "caf\xEF\xBF\xBD!");
  EXPECT_EQ(send(NetworkClient(HTTPMethod::get, url("/t/latin1-error"))).error, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

std::uint16_t closedPort() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. Only its number leaves the function, so a connection
  // to it is refused.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

TEST_F(NetworkClientTest, NoUsableAnswerGivesMinusTen) {
  sandbox().script("POST", "/t/hangup", {.closeWithoutAnswer = true});
  sandbox::Server stranger;  // its own CA, which nobody trusts
  stranger.start();
  // Failures at each stage end the same way: code kNoAnswer, no body and a non-empty error. The
  // stages are connecting, reading the answer, parsing an address without a scheme or with a
  // space, and verifying a certificate whose CA the session does not trust.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"connection refused", "https://127.0.0.1:" + std::to_string(closedPort()) + "/x"},
      {"closed without answer", url("/t/hangup")},
      {"address that does not parse", "token/abc.json"},
      {"address with a space", "https://exa mple.com/"},
      {"certificate from an unknown CA", stranger.baseUrl() + "/x"},
  };
  for (const auto& [name, address] : cases) {
    SCOPED_TRACE(name);
    const auto outcome = send(NetworkClient(HTTPMethod::post, address));
    EXPECT_EQ(outcome.code, NetworkClient::kNoAnswer);
    EXPECT_FALSE(outcome.body);
    ASSERT_TRUE(outcome.error);
    EXPECT_FALSE(outcome.error->empty());
  }
}

// The connection that the session keeps from earlier requests closes after it has read the
// request and before a byte of the answer. libcurl would send the request again on its own; it
// does for a GET, which proves that the situation arose, and must not for a POST, which the
// gateway may already have acted on (a payment).
TEST_F(NetworkClientTest, APostWhoseKeptConnectionClosesBeforeTheAnswerIsSentOnce) {
  sandbox().script("GET", "/t/warm", {.status = 200, .body = "{}"});
  sandbox().script("POST", "/t/hangup", {.closeWithoutAnswer = true});
  sandbox().script("GET", "/t/hangup", {.closeWithoutAnswer = true});
  const auto sent = [](const std::string& method) {
    const auto requests = sandbox().requests();
    return std::count_if(requests.begin(), requests.end(),
                         [&](const auto& r) { return r.method == method && r.path == "/t/hangup"; });
  };
  for (const auto method : {HTTPMethod::post, HTTPMethod::get}) {
    // rawValue gives "post" or "get" as the trace label.
    SCOPED_TRACE(payloads::rawValue(method));
    // A connection to keep: the request that follows goes out on it.
    ASSERT_EQ(send(NetworkClient(HTTPMethod::get, url("/t/warm"))).code, 200);
    const auto outcome = send(NetworkClient(method, url("/t/hangup"), {{"amount", 1000}}));
    EXPECT_EQ(outcome.code, NetworkClient::kNoAnswer);
    EXPECT_FALSE(outcome.body);
    EXPECT_FALSE(outcome.error.value_or("").empty());
  }
  // Counted over both rounds. The warm-up requests go to /t/warm and are not counted.
  EXPECT_EQ(sent("POST"), 1);
  EXPECT_GE(sent("GET"), 2);
}

// The session reuses its transfers' handles from request to request; nothing of one request's
// method, body or headers may reach the next.
TEST_F(NetworkClientTest, EachRequestOnAReusedHandleCarriesOnlyItsOwnMethodBodyAndHeaders) {
  sandbox().script("GET", "/t/mix", {.status = 200, .body = "got"});
  sandbox().script("POST", "/t/mix", {.status = 200, .body = "posted"});
  struct Step {
    HTTPMethod method;
    nlohmann::json parameters;
    std::map<std::string, std::string> headers;
  };
  // Steps alternate methods and differ in body size and headers, so leftovers would show.
  // app-package is set only on the first step, one body is 3000 bytes, and x-trace is set only on
  // the last two steps.
  const std::vector<Step> steps = {
      {HTTPMethod::post, {{"n", 1}}, {{"app-package", "ir.shop"}}},
      {HTTPMethod::get, {{"n", 2}}, {}},
      {HTTPMethod::post, nlohmann::json::object(), {}},
      {HTTPMethod::post, {{"n", std::string(3000, 'x')}}, {{"x-trace", "3"}}},
      {HTTPMethod::get, nlohmann::json::object(), {{"x-trace", "4"}}},
  };
  for (const auto& step : steps) {
    const auto outcome = send(NetworkClient(step.method, url("/t/mix"), step.parameters, step.headers));
    EXPECT_EQ(outcome.body, step.method == HTTPMethod::post ? "posted" : "got");
  }
  const auto requests = sandbox().requests();
  ASSERT_EQ(requests.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const bool post = steps[i].method == HTTPMethod::post;
    EXPECT_EQ(requests[i].method, post ? "POST" : "GET");
    // A POST body equals the parameters' dump(), so "{}" for an empty object. A GET body is always
    // empty.
    EXPECT_EQ(requests[i].body, post ? steps[i].parameters.dump() : "");
    // Content-Length appears only on POSTs and matches the length of the body the server received.
    EXPECT_EQ(header(requests[i], "Content-Length"), post ? std::optional(std::to_string(requests[i].body.size())) : std::nullopt);
    // app-package must appear only on the request that set it.
    EXPECT_EQ(header(requests[i], "app-package"), i == 0 ? std::optional<std::string>("ir.shop") : std::nullopt);
    EXPECT_EQ(header(requests[i], "x-trace"), steps[i].headers.count("x-trace") ? std::optional(steps[i].headers.at("x-trace")) : std::nullopt);
  }
}

TEST_F(NetworkClientTest, AnAnswerThatNeverComesTimesOut) {
  auto& session = platform::URLSession::shared();
  sandbox();
  // 0.3 s against a 3 s delay, so the answer cannot arrive in time. The interval is set back to 60
  // s right after the send so that later tests are not cut short.
  session.setTimeoutIntervalForRequest(0.3);
  sandbox().script("GET", "/t/slow", {.status = 200, .body = "late", .delay = std::chrono::seconds(3)});
  const auto outcome = send(NetworkClient(HTTPMethod::get, url("/t/slow")));
  session.setTimeoutIntervalForRequest(60);

  EXPECT_EQ(outcome.code, NetworkClient::kNoAnswer);
  // A timeout is reported like any other missing answer, with "timed out" in the error text.
  EXPECT_THAT(outcome.error.value_or(""), HasSubstr("timed out"));
}

TEST_F(NetworkClientTest, ParametersThatAreNotJsonTextFailWithoutSending) {
  sandbox();
  // The value is not valid UTF-8, so no JSON body can be made. The request fails with kNoAnswer
  // before anything reaches the server.
  const auto outcome = send(NetworkClient(HTTPMethod::post, url("/t/bad"), {{"name", "\xC3\x28"}}));
  EXPECT_EQ(outcome.code, NetworkClient::kNoAnswer);
  EXPECT_TRUE(sandbox().requests().empty());
}

TEST_F(NetworkClientTest, RewritingTheClientDoesNotDisturbARequestInFlight) {
  // The first answer is held back 200 ms, so the second request is sent while the first is still
  // open.
  sandbox().script("POST", "/t/first", {.status = 200, .body = "first", .delay = std::chrono::milliseconds(200)});
  sandbox().script("GET", "/t/second", {.status = 200, .body = "second"});
  NetworkClient client(HTTPMethod::post, url("/t/first"), {{"n", 1}});
  std::optional<std::string> first, second;
  client.execute([&](auto body, auto, int) { first = body.value_or("?"); });
  // The client is rewritten between the two execute calls. Each call must already hold its own
  // method, address and parameters.
  client.method = HTTPMethod::get;
  client.url = url("/t/second");
  client.parameters = {{"n", 2}};
  client.execute([&](auto body, auto, int) { second = body.value_or("?"); });
  ASSERT_TRUE(testing::runMainLoopUntil([&] { return first && second; }));

  // Each completion gets its own request's answer, whichever arrives first.
  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "second");
  auto requests = sandbox().requests();
  ASSERT_EQ(requests.size(), 2u);
  // Answers may come in either order, so the requests are sorted by path, /t/first before
  // /t/second.
  std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(requests[0].body, R"({"n":1})");
  // The second request became a GET, so its new parameters are not sent.
  EXPECT_EQ(requests[1].body, "");
}

TEST(HTTPMethod, RawValues) {
  EXPECT_EQ(payloads::rawValue(HTTPMethod::get), "get");
  EXPECT_EQ(payloads::rawValue(HTTPMethod::post), "post");
  EXPECT_EQ(payloads::fromRawValue<HTTPMethod>("post"), HTTPMethod::post);
  // Raw values are lower case only, so "POST" and the unknown "put" give no method.
  EXPECT_EQ(payloads::fromRawValue<HTTPMethod>("POST"), std::nullopt);
  EXPECT_EQ(payloads::fromRawValue<HTTPMethod>("put"), std::nullopt);
  // encode writes the same lower-case raw value.
  EXPECT_EQ(payloads::encode(HTTPMethod::post), "post");
}

}  // namespace
}  // namespace velmora
