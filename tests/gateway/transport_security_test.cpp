// What the shared session refuses to send, and what it never takes from the environment. A plain
// TCP listener stands for an attacker's server named in an answer: it records every byte it gets.
#include "support/sandbox_fixture.hpp"

#include <velmora/gateway/network_client.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/url_session.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora {
namespace {

using testing::sandbox;
using ::testing::HasSubstr;
namespace asio = boost::asio;

// Accepts connections on 127.0.0.1, records what each sends until it goes quiet for a moment,
// then answers with the canned text (if any) and closes.
class PlainListener {
public:
  explicit PlainListener(std::string answer = "") : answer_(std::move(answer)) {
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainListener() {
    stopping_ = true;
    asio::io_context io;
    asio::ip::tcp::socket poke(io);
    boost::system::error_code ignored;
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address(const std::string& scheme, const std::string& path = "/pg/v4/checkout/pay.json") const {
    return scheme + "://127.0.0.1:" + std::to_string(port()) + path;
  }
  int connections() const { return connections_; }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

private:
  void serve() {
    while (true) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      ++connections_;
      // Reads until the peer has been silent for 300 ms.
      socket.non_blocking(true);
      auto quietSince = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(300)) {
        char buffer[4096];
        const auto n = socket.read_some(asio::buffer(buffer), ec);
        if (n > 0) {
          std::lock_guard lock(mutex_);
          received_.append(buffer, n);
          quietSince = std::chrono::steady_clock::now();
        } else if (ec && ec != asio::error::would_block) {
          break;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      if (!answer_.empty()) {
        socket.non_blocking(false);
        asio::write(socket, asio::buffer(answer_), ec);
      }
      socket.close(ec);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string answer_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

struct Outcome {
  std::optional<std::string> body;
  std::optional<std::string> error;
  int code = 0;
  int calls = 0;
};

// Sends the request, drives the main loop until the completion ran, and a little longer, so that a
// second call would be seen.
Outcome send(NetworkClient client) {
  Outcome outcome;
  client.execute([&](std::optional<std::string> body, std::optional<std::string> error, int code) {
    ++outcome.calls;
    outcome.body = std::move(body);
    outcome.error = std::move(error);
    outcome.code = code;
  });
  EXPECT_TRUE(testing::runMainLoopUntil([&] { return outcome.calls > 0; }));
  platform::MainLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(outcome.calls, 1) << "the completion must run exactly once";
  return outcome;
}

const nlohmann::json kCard = {{"pan", "6037991234567890"}, {"cvv2", "123"}, {"expire_month", "12"}, {"token", "T-1"}};

class TransportSecurity : public testing::SandboxTest {};

TEST_F(TransportSecurity, OnlyHttpsAddressesCarryRequests) {
  PlainListener listener;
  ASSERT_FALSE(platform::URLSession::shared().allowsInsecureHTTP());
  for (const std::string scheme : {"http", "HTTP", "Http", "ftp", "ws", "telnet", "dict", "gopher", "smtp"}) {
    SCOPED_TRACE(scheme);
    const auto outcome = send(NetworkClient(HTTPMethod::post, listener.address(scheme), kCard));
    EXPECT_EQ(outcome.code, NetworkClient::kNoAnswer);
    EXPECT_FALSE(outcome.body);
    EXPECT_THAT(outcome.error.value_or(""), HasSubstr("only https"));
  }
  EXPECT_EQ(listener.connections(), 0);
  EXPECT_EQ(listener.received(), "");

  // The listener does record what reaches it: with plain http allowed in code, the same request
  // arrives in clear.
  platform::URLSession::shared().setAllowsInsecureHTTP(true);
  const auto allowed = send(NetworkClient(HTTPMethod::post, listener.address("http"), kCard));
  platform::URLSession::shared().setAllowsInsecureHTTP(false);
  EXPECT_EQ(allowed.code, NetworkClient::kNoAnswer);  // closed without an answer
  EXPECT_EQ(listener.connections(), 1);
  EXPECT_THAT(listener.received(), HasSubstr("6037991234567890"));
}

// libcurl would take a proxy from these variables on every request; the session never does.
TEST_F(TransportSecurity, ProxyVariablesAreIgnoredAndAProxyIsUsedOnlyWhenSet) {
  sandbox().script("POST", "/t/direct", {.status = 200, .body = R"({"ok":true})"});
  PlainListener proxy;
  const std::string proxyAddress = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) setenv(name, proxyAddress.c_str(), 1);
  const auto direct = send(NetworkClient(HTTPMethod::post, sandbox().baseUrl() + "/t/direct", kCard));
  for (const char* name : names) unsetenv(name);
  EXPECT_EQ(direct.code, 200);
  EXPECT_EQ(proxy.connections(), 0);

  platform::URLSession::shared().setProxy(proxyAddress);
  const auto proxied = send(NetworkClient(HTTPMethod::post, sandbox().baseUrl() + "/t/direct", kCard));
  platform::URLSession::shared().setProxy(std::nullopt);
  EXPECT_EQ(proxied.code, NetworkClient::kNoAnswer);  // this proxy never answers
  EXPECT_THAT(proxy.received(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(sandbox().port())));
  EXPECT_THAT(proxy.received(), ::testing::Not(HasSubstr("6037991234567890")));
}

TEST_F(TransportSecurity, RedirectsAreHandedOverNotFollowed) {
  sandbox().script("POST", "/t/moved", {.status = 302, .body = "moved", .headers = {{"Location", sandbox().baseUrl() + "/t/elsewhere"}}});
  const auto outcome = send(NetworkClient(HTTPMethod::post, sandbox().baseUrl() + "/t/moved", kCard));
  EXPECT_EQ(outcome.code, 302);
  EXPECT_EQ(outcome.error, "moved");
  ASSERT_EQ(sandbox().requests().size(), 1u);
  EXPECT_EQ(sandbox().requests()[0].path, "/t/moved");
}

TEST_F(TransportSecurity, AnswersLargerThanTheCapFail) {
  const std::size_t cap = platform::URLSession::kMaxResponseBytes;
  ASSERT_EQ(cap, std::size_t{8} << 20);
  sandbox().script("GET", "/t/at-cap", {.status = 200, .body = std::string(cap, 'a')});
  sandbox().script("GET", "/t/over-cap", {.status = 200, .body = std::string(cap + 1, 'a')});
  const auto atCap = send(NetworkClient(HTTPMethod::get, sandbox().baseUrl() + "/t/at-cap"));
  EXPECT_EQ(atCap.code, 200);
  EXPECT_EQ(atCap.body.value_or("").size(), cap);
  const auto over = send(NetworkClient(HTTPMethod::get, sandbox().baseUrl() + "/t/over-cap"));
  EXPECT_EQ(over.code, NetworkClient::kNoAnswer);
  EXPECT_THAT(over.error.value_or(""), HasSubstr("larger than the 8 MiB"));

  // Without a length announced, the body is cut off while it arrives.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string piece(1 << 20, 'b');
  for (int i = 0; i < 9; ++i) chunked += "100000\r\n" + piece + "\r\n";
  chunked += "0\r\n\r\n";
  PlainListener endless(chunked);
  platform::URLSession::shared().setAllowsInsecureHTTP(true);
  const auto streamed = send(NetworkClient(HTTPMethod::get, endless.address("http", "/t/stream")));
  platform::URLSession::shared().setAllowsInsecureHTTP(false);
  EXPECT_EQ(streamed.code, NetworkClient::kNoAnswer);
  EXPECT_THAT(streamed.error.value_or(""), HasSubstr("larger than the 8 MiB"));
}

TEST_F(TransportSecurity, ATransferThatCannotBeSetUpCompletesOnceWithAnError) {
  sandbox().script("POST", "/t/ok", {.status = 200, .body = R"({"ok":true})"});
  using Step = platform::URLSession::FailureStep;
  for (const auto step : {Step::createTransfer, Step::addToSession}) {
    SCOPED_TRACE(static_cast<int>(step));
    platform::URLSession::shared().injectFailureForTesting(step);
    const auto failed = send(NetworkClient(HTTPMethod::post, sandbox().baseUrl() + "/t/ok", kCard));
    EXPECT_EQ(failed.code, NetworkClient::kNoAnswer);
    EXPECT_THAT(failed.error.value_or(""), HasSubstr("could not be"));
    EXPECT_TRUE(sandbox().requests().empty());
    // The session is none the worse for it.
    EXPECT_EQ(send(NetworkClient(HTTPMethod::post, sandbox().baseUrl() + "/t/ok", kCard)).code, 200);
    sandbox().reset();
  }
}

// libcurl opens the file that SSLKEYLOGFILE names when it starts and writes every session's keys
// to it. A fresh process with the variable set makes a TLS request; no file may appear.
TEST(TransportSecurityDeathTest, NoTlsKeyLogIsWrittenWhateverTheEnvironmentSays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto keyLog = std::filesystem::temp_directory_path() / ("velmora-keylog-" + std::to_string(::getpid()));
  std::filesystem::remove(keyLog);
  setenv("SSLKEYLOGFILE", keyLog.c_str(), 1);
  EXPECT_EXIT(
      {
        sandbox().script("GET", "/t/keys", {.status = 200, .body = "{}"});
        const auto outcome = send(NetworkClient(HTTPMethod::get, sandbox().baseUrl() + "/t/keys"));
        std::exit(outcome.code == 200 && sandbox().tlsHandshakes() > 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("SSLKEYLOGFILE");
  EXPECT_FALSE(std::filesystem::exists(keyLog)) << "TLS secrets were written to " << keyLog;
  std::filesystem::remove(keyLog);
}

}  // namespace
}  // namespace velmora
