// What a hostile process on the same machine can try against the sandbox, and what must hold
// afterwards: the server is alive and answers an honest client, no thread is held by clients that
// send nothing, and the record stays within its bytes.
#include <velmora/sandbox/server.hpp>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client.hpp"

namespace velmora::sandbox {
namespace {

using namespace std::chrono_literals;
using tests::clientFor;
using tests::connectTcp;
using tests::RawConnection;

// Threads of this process now.
int processThreads() {
  // Reads the kernel's status file for this process, where the line starting "Threads:" carries
  // the count; substr(8) drops exactly that eight-character label, so std::stoi parses the number
  // past its leading whitespace. Returns -1 when no such line is read, for instance when the file
  // cannot be opened.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Waits, within a bound, until the predicate holds.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds bound = 20s) {
  // Tests the predicate before each look at the clock, so it runs at least once and a condition
  // already true returns at once; otherwise it polls every 10 ms on the steady clock and gives up
  // only after the bound (20 s by default) has passed.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Room for `sockets` more descriptors on both ends of the loopback connections.
bool roomForSockets(std::size_t sockets) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // Both ends of each loopback connection are descriptors of this process, since the server runs
  // in it, hence two per socket plus 256 for everything else: 1 510 sockets need 3 276. A lower
  // soft limit is raised when the hard limit allows it; otherwise this returns false and the
  // caller fails with its own message.
  const rlim_t wanted = 2 * sockets + 256;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Posts one fault description to the control endpoint through a fresh client that trusts the
// server's CA. Returns the HTTP status, or 0 when no answer came; the answer body is copied out
// only when an answer came and the caller passed somewhere to put it.
int postFault(const Server& server, const nlohmann::json& fault, std::string* answer = nullptr) {
  auto http = clientFor("127.0.0.1", server.port(), server.caCertificatePem());
  const auto result = http->Post("/sandbox/faults", fault.dump(), "application/json");
  if (result && answer != nullptr) *answer = result->body;
  return result ? result->status : 0;
}

// Each case attacks a fresh server, checks what it must, and then an honest client must be served.
struct Attack {
  // Becomes the test's name through the generator given to INSTANTIATE_TEST_SUITE_P, so each must
  // be unique and use only characters GoogleTest accepts in a name.
  std::string name;
  // Shown by SCOPED_TRACE beside any failure of this case.
  std::string harm;  // what the attack did to the server before
  // Handed to the Server constructor, so each case tightens only the limit it is about and keeps
  // the defaults for the rest.
  Server::Options options;
  // Runs after start() against that same server and makes its own checks; a fatal ASSERT inside
  // returns only from this function, so the honest client in the test body still runs.
  std::function<void(Server&)> attackAndCheck;
};

class HostileClients : public ::testing::TestWithParam<Attack> {};

// The final check is a path no route serves: it must come back as 404 and be the newest exchange
// in the record, which shows the server still accepts, parses, answers and records after the
// attack. Each case gets its own server, so no case's leftovers reach another.
TEST_P(HostileClients, LeaveTheServerAliveAndAnswering) {
  const Attack& attack = GetParam();
  SCOPED_TRACE(attack.harm);
  Server server(attack.options);
  server.start();
  attack.attackAndCheck(server);

  auto honest = clientFor("127.0.0.1", server.port(), server.caCertificatePem());
  const auto answered = honest->Get("/honest");
  ASSERT_TRUE(answered) << httplib::to_string(answered.error());
  EXPECT_EQ(answered->status, 404);
  EXPECT_EQ(server.requests().back().path, "/honest");
}

const std::vector<Attack> kAttacks = {
    {"NestedFaultPath", "crash: std::regex overflowed the stack parsing 50 000 nested groups", {},
     [](Server& server) {
       // About 100 001 bytes of nested groups. The HTTP endpoint must refuse it with 400 naming
       // the field "path", and injectFault in process must throw std::invalid_argument, while the
       // server stays up for the checks that follow.
       const std::string deep = std::string(50'000, '(') + "a" + std::string(50'000, ')');
       std::string answer;
       EXPECT_EQ(postFault(server, {{"method", "GET"}, {"path", deep}, {"kind", "server_error"}}, &answer), 400);
       EXPECT_EQ(nlohmann::json::parse(answer).at("field"), "path");
       EXPECT_THROW(server.injectFault("GET", deep, {}), std::invalid_argument);
       // Within the length limit, deep nesting is a pattern like any other.
       const std::string nested = std::string(200, '(') + "/deep" + std::string(200, ')');
       EXPECT_EQ(postFault(server, {{"method", "GET"}, {"path", nested}, {"kind", "server_error"}}), 204);
       auto http = clientFor("127.0.0.1", server.port(), server.caCertificatePem());
       EXPECT_EQ(http->Get("/deep")->status, 500);
     }},
    {"BacktrackingFaultPath", "stall: /(a|aa)*b took 12 s per request while holding the record's lock", {},
     [](Server& server) {
       // The alternation can split a run of a's in exponentially many ways before failing on the
       // missing b. A 4 000-character path of a's must still come back within the client's
       // time-out, as a plain 404 from having no route.
       ASSERT_EQ(postFault(server, {{"method", "GET"}, {"path", "/(a|aa)*b"}, {"kind", "server_error"}}), 204);
       auto http = clientFor("127.0.0.1", server.port(), server.caCertificatePem());
       const auto result = http->Get("/" + std::string(4000, 'a'));
       ASSERT_TRUE(result);
       EXPECT_EQ(result->status, 404);
       // Still pending, and still taken by a path it matches.
       EXPECT_EQ(http->Get("/aab")->status, 500);
     }},
    {"ManyPendingFaults", "stall and memory: every request tried every fault, however many", {},
     [](Server& server) {
       // Fills the list of pending faults to exactly its bound, each with a count of 1 and a
       // pattern no request here matches. One more fault is then refused over HTTP with 409 and in
       // process with std::invalid_argument.
       for (std::size_t i = 0; i < Server::maxPendingFaults; ++i) {
         server.injectFault("GET", "/never/" + std::to_string(i) + "/(a|b)*c", {FaultKind::serverError, 1});
       }
       EXPECT_EQ(postFault(server, {{"method", "GET"}, {"path", "/x"}, {"kind", "server_error"}}), 409);
       EXPECT_THROW(server.injectFault("GET", "/x", {}), std::invalid_argument);
       const std::string tooLong(Server::maxFaultPatternBytes + 1, 'a');
       // The list is emptied first, so the 400 that follows can only come from the pattern being
       // one byte over maxFaultPatternBytes and not from a full list.
       server.clearFaults();
       EXPECT_EQ(postFault(server, {{"method", "GET"}, {"path", tooLong}, {"kind", "server_error"}}), 400);
     }},
    {"LongestPath", "crash: route patterns were matched by recursion over the path", {},
     [](Server& server) {
       // The handler answers with the length of the first capture. With an 8 000-character id the
       // target /card/token/<id>.json is 8 017 bytes long and must be served. With 9 000
       // characters it becomes 9 017 bytes and must be refused with 414.
       server.route("GET", R"(/card/token/([^/]+)\.json)", [](const Request& request, Response& response) {
         response.body = std::to_string(request.pathMatches.at(1).size());
       });
       auto http = clientFor("127.0.0.1", server.port(), server.caCertificatePem());
       const std::string id(8'000, 'a');
       const auto result = http->Get("/card/token/" + id + ".json");
       ASSERT_TRUE(result);
       EXPECT_EQ(result->body, "8000");
       const auto tooLong = http->Get("/card/token/" + std::string(9'000, 'a') + ".json");
       ASSERT_TRUE(tooLong);
       EXPECT_EQ(tooLong->status, 414);
     }},
    {"LargeBodies", "memory: 400 requests of 1 MiB grew the record by 400 MiB",
     {.maxRecordBytes = 1U << 20},
     [](Server& server) {
       // The record may hold 1 MiB in total, while 40 uploads and one download each carry 1 MiB.
       // Each kept exchange stores only the first maxRecordedBodyBytes of a body, with the full
       // length kept separately, and the oldest exchanges give way. So recorded plus dropped must
       // count all 41 exchanges, and at least 10 must remain.
       const std::string body(1U << 20, 'x');
       server.route("GET", "/large", [body](const Request&, Response& response) { response.body = body; });
       auto http = clientFor("127.0.0.1", server.port(), server.caCertificatePem());
       http->set_keep_alive(true);
       constexpr std::size_t kRequests = 40;
       for (std::size_t i = 0; i < kRequests; ++i) {
         ASSERT_EQ(http->Post("/upload", body, "text/plain")->status, 404);
       }
       ASSERT_EQ(http->Get("/large")->body.size(), body.size());
       const std::size_t kept = Server::Options{}.maxRecordedBodyBytes;
       EXPECT_LE(server.recordedBytes(), std::size_t{1} << 20);
       const auto recorded = server.requests();
       EXPECT_EQ(recorded.size() + server.droppedExchanges(), kRequests + 1);
       EXPECT_GE(recorded.size(), 10U);
       // Every exchange except the last is an upload with a truncated request body; the last is
       // the GET /large, whose response body is truncated instead.
       for (std::size_t i = 0; i + 1 < recorded.size(); ++i) {
         EXPECT_EQ(recorded[i].body, body.substr(0, kept));
         EXPECT_EQ(recorded[i].bodyLength, body.size());
       }
       EXPECT_EQ(recorded.back().responseBody.size(), kept);
       EXPECT_EQ(recorded.back().responseBodyLength, body.size());
       // Control endpoints are not recorded, so fetching the stats and the list leaves
       // recordedBytes() and the last listed exchange as they were.
       const auto stats = nlohmann::json::parse(http->Get("/sandbox/stats")->body);
       EXPECT_EQ(stats.at("recorded_bytes"), server.recordedBytes());
       const auto listed = nlohmann::json::parse(http->Get("/sandbox/requests")->body);
       EXPECT_EQ(listed.back().at("response_body_length"), body.size());
     }},
    {"SilentSockets", "threads: 1 500 silent sockets held the 256 connection threads for 5-10 s each",
     {.handshakeTimeout = 4s},
     [](Server& server) {
       // 1 500 raw TCP connections that never begin TLS, set against a 4 s handshake time-out.
       constexpr std::size_t kSilent = 1'500;
       ASSERT_TRUE(roomForSockets(kSilent + 10)) << "not enough file descriptors for the test";
       auto http = clientFor("127.0.0.1", server.port(), server.caCertificatePem());
       ASSERT_TRUE(http->Get("/warm-up"));  // a handler thread exists already
       // Taken after the warm-up, so any thread the first request starts is already counted;
       // opening the silent sockets must add none.
       const int threads = processThreads();
       std::vector<int> silent;
       for (std::size_t i = 0; i < kSilent; ++i) silent.push_back(connectTcp(server.port()));
       ASSERT_THAT(silent, ::testing::Not(::testing::Contains(-1)));
       // The server must have accepted all 1 500 silent connections, as counted by
       // openConnections(), before the thread counts are compared.
       ASSERT_TRUE(eventually([&] { return server.openConnections() >= kSilent; })) << server.openConnections();
       EXPECT_EQ(processThreads(), threads);
       // Served while all of them are open.
       const auto served = clientFor("127.0.0.1", server.port(), server.caCertificatePem())->Get("/while-silent");
       ASSERT_TRUE(served);
       EXPECT_EQ(served->status, 404);
       EXPECT_GE(server.openConnections(), kSilent);
       // Their handshake time runs out: each sees the end of its connection.
       ASSERT_TRUE(eventually([&] { return server.openConnections() <= 1; })) << server.openConnections();
       // MSG_DONTWAIT makes recv return at once: 0 means the server has closed its end, while a
       // socket still open gives -1.
       for (const int fd : silent) {
         char byte = 0;
         EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);
         ::close(fd);
       }
     }},
    {"SilentAfterHandshake", "threads: a connection that finished its handshake and went quiet held a thread",
     {.requestTimeout = 5s, .handshakeTimeout = 5s},
     [](Server& server) {
       // 100 TLS connections finish their handshake; 50 of them then send part of a request head,
       // and 50 plain TCP sockets send four bytes and stop. Holding these 150 connections open
       // must add no thread.
       auto http = clientFor("127.0.0.1", server.port(), server.caCertificatePem());
       ASSERT_TRUE(http->Get("/warm-up"));
       const int threads = processThreads();
       std::vector<std::unique_ptr<RawConnection>> quiet;
       for (int i = 0; i < 100; ++i) {
         quiet.push_back(std::make_unique<RawConnection>(server.port(), server.caCertificatePem()));
         ASSERT_TRUE(quiet.back()->connected());
       }
       // Half a request head, then nothing.
       for (int i = 0; i < 50; ++i) quiet[static_cast<std::size_t>(i)]->send("GET /half HTTP/1.1\r\nHost: x\r\n");
       // Half a TLS record.
       std::vector<int> halfHello;
       for (int i = 0; i < 50; ++i) {
         halfHello.push_back(connectTcp(server.port()));
         ASSERT_EQ(::send(halfHello.back(), "\x16\x03\x01\x02", 4, 0), 4);
       }
       ASSERT_TRUE(eventually([&] { return server.openConnections() >= 150; })) << server.openConnections();
       EXPECT_EQ(processThreads(), threads);
       // The 100 raw connections and the warm-up client each completed a handshake, hence at least
       // 101.
       EXPECT_GE(server.tlsHandshakes(), 101U);
       // Both time-outs are 5 s, well within the 20 s that eventually waits. The quiet TLS
       // connections must then end without a single byte sent to them, and only the warm-up
       // request may be in the record.
       ASSERT_TRUE(eventually([&] { return server.openConnections() == 0; })) << server.openConnections();
       for (auto& connection : quiet) EXPECT_EQ(connection->readAll(), "");
       for (const int fd : halfHello) ::close(fd);
       EXPECT_EQ(server.requests().size(), 1U);
     }},
    {"MoreConnectionsThanAllowed", "threads: new clients waited for the connection threads behind silent ones",
     {.maxConnections = 64},
     [](Server& server) {
       // 200 raw TCP connections against a limit of 64. Admitting the new ones closes the oldest
       // waiting ones, so the first socket must see end of stream (recv gives 0) and the open
       // count must stay within the limit.
       std::vector<int> silent;
       for (int i = 0; i < 200; ++i) silent.push_back(connectTcp(server.port()));
       ASSERT_THAT(silent, ::testing::Not(::testing::Contains(-1)));
       // The oldest waiting ones make room for the newest.
       ASSERT_TRUE(eventually([&] {
         char byte = 0;
         return ::recv(silent.front(), &byte, 1, MSG_DONTWAIT) == 0;
       }));
       EXPECT_LE(server.openConnections(), 64U);
       for (const int fd : silent) ::close(fd);
     }},
    {"TricklingBodies", "memory: every connection could hold a body of up to the limit, however many there were",
     {.maxBufferedBodyBytes = 2U << 20},
     [](Server& server) {
       // Each head declares 1 MiB, but only 10 bytes of body follow it. With 2 MiB allowed for
       // buffered bodies, the third connection is answered 503 with Retry-After: 1 after so little
       // has arrived, so the budget is taken by the declared length.
       const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(1U << 20) + "\r\n\r\n";
       std::vector<std::unique_ptr<RawConnection>> trickling;
       for (int i = 0; i < 3; ++i) {
         trickling.push_back(std::make_unique<RawConnection>(server.port(), server.caCertificatePem()));
         ASSERT_TRUE(trickling.back()->send(head + "0123456789"));
       }
       const std::string refused = trickling.back()->readAll();
       EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 503 "));
       EXPECT_THAT(refused, ::testing::HasSubstr("Retry-After: 1\r\n"));
       // Room again once one of them is gone.
       trickling.erase(trickling.begin() + 1, trickling.end());
       ASSERT_TRUE(eventually([&] { return server.openConnections() == 1; })) << server.openConnections();
       RawConnection whole(server.port(), server.caCertificatePem());
       ASSERT_TRUE(whole.send(head + std::string(1U << 20, 'z')));
       EXPECT_THAT(whole.readUntil("\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 404 "));
       EXPECT_EQ(server.requests().size(), 1U);
     }},
    {"BodyOverTheLimitStillSent", "lost answer: the 413 was written, then the socket closed under the body still coming",
     {},
     [](Server& server) {
       auto http = clientFor("127.0.0.1", server.port(), server.caCertificatePem());
       // One byte over 1 MiB, the same bound as the 1 048 577 case in the server tests. The client
       // must get the 413, not a read error.
       const auto refused = http->Post("/upload", std::string((1U << 20) + 1, 'x'), "text/plain");
       ASSERT_TRUE(refused) << httplib::to_string(refused.error());
       EXPECT_EQ(refused->status, 413);
       // Written whole before reading anything, then read.
       RawConnection raw(server.port(), server.caCertificatePem());
       // 4 MiB is sent in one go before anything is read, yet the 413 must still arrive whole;
       // refused requests leave no exchange in the record.
       const std::size_t length = 4U << 20;
       ASSERT_TRUE(raw.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
                            "\r\n\r\n" + std::string(length, 'y')));
       EXPECT_THAT(raw.readAll(), ::testing::StartsWith("HTTP/1.1 413 "));
       EXPECT_TRUE(server.requests().empty());
     }},
};

// Names each instantiation after Attack::name, so a failure reads as
// Sandbox/HostileClients.LeaveTheServerAliveAndAnswering/<name>.
INSTANTIATE_TEST_SUITE_P(Sandbox, HostileClients, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::sandbox
