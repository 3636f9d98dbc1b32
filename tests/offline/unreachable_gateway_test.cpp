// The gateway's hosts name a port where nothing listens (bound, never listening: every connection
// is refused). The hosts are fixed once per process, hence a test program of its own.
#include <velmora/gateway/apis.hpp>
#include <velmora/gateway/gateway_error.hpp>
#include <velmora/gateway/purchase.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/sdk/payment_view_model.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora {
namespace {

class RefusingPort {
public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no port to hold");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Held for the whole program, and the gateway's four hosts pointed at it before any address is built.
const RefusingPort& refusingGateway() {
  static const RefusingPort port;
  static const bool pointed = [] {
    const auto host = "127.0.0.1:" + std::to_string(port.port());
    APIs::setHosts({host, host, host, host});
    return true;
  }();
  (void)pointed;
  return port;
}

TEST(UnreachableGateway, TheFormsThatReportFailuresTellTheRefusedConnectionOnce) {
  const auto port = std::to_string(refusingGateway().port());
  PaymentViewModel model;
  const auto purchase = Purchase::newBuilder()
                            .asPaymentRequest("9f3c2b8e-4a1d-4c6e-8b7a-2d5e6f7a8b9c", 10'000, "https://shop.ir/cb", "an order")
                            .build();
  int authorityCalls = 0, detailsCalls = 0, silentCalls = 0;
  std::optional<GatewayResult<std::string>> authority;
  std::optional<GatewayResult<AuthorityInfo::Data>> details;
  model.getAuthorityOrError(*purchase, [&](GatewayResult<std::string> r) {
    ++authorityCalls;
    authority = std::move(r);
  });
  model.getAuthorityInfoOrError(std::string(36, '9'), [&](GatewayResult<AuthorityInfo::Data> r) {
    ++detailsCalls;
    details = std::move(r);
  });
  // The forms that complete only on success stay silent on the same failure.
  model.getAuthority(*purchase, [&](std::string) { ++silentCalls; });
  model.getAuthorityInfo(std::string(36, '9'), [&](AuthorityInfo::Data) { ++silentCalls; });

  auto& loop = platform::MainLoop::main();
  ASSERT_TRUE(loop.runUntil([&] { return authorityCalls > 0 && detailsCalls > 0; }, std::chrono::seconds(15)));
  loop.runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(authorityCalls, 1);
  EXPECT_EQ(detailsCalls, 1);
  EXPECT_EQ(silentCalls, 0);

  ASSERT_TRUE(authority && details);
  ASSERT_FALSE(*authority);
  ASSERT_FALSE(*details);
  for (const auto* error : {&authority->error(), &details->error()}) {
    EXPECT_EQ(error->kind, GatewayError::Kind::transport);
    EXPECT_EQ(error->code, NetworkClient::kNoAnswer);
    EXPECT_EQ(error->httpStatus, 0);
    // libcurl's own words, naming the port that refused.
    EXPECT_THAT(error->message, ::testing::HasSubstr(port));
    EXPECT_THAT(error->describe(), ::testing::StartsWith("transport error -10: "));
  }
}

}  // namespace
}  // namespace velmora
