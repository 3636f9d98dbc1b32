/*
 * Checks the gateway address builders: once the four hosts are set, each address is a fixed
 * scheme, host and path joined as plain text, and arguments are inserted without escaping. After
 * any address has been read, the hosts are fixed for the rest of the process.
 */
#include <velmora/gateway/apis.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Each test runs in a process of its own, so the hosts can still be chosen here.
TEST(APIs, AddressesAreBuiltFromTheHostsByPlainConcatenation) {
  APIs::setHosts({"next.test", "short.test", "web.test", "track.test"});
  EXPECT_EQ(APIs::baseURLNextPG(), "https://next.test/pg/v4");
  EXPECT_EQ(APIs::BASE_URL_SKU(), "https://short.test/api/v4");
  EXPECT_EQ(APIs::paymentRequest(), "https://web.test/pg/rest/WebGate/PaymentRequest.json");
  // An empty authority is not refused and leaves an empty segment before ".json", while a slash in
  // the argument passes through as a path separator.
  EXPECT_EQ(APIs::authorityInfo(""), "https://next.test/pg/v4/checkout/.json");
  EXPECT_EQ(APIs::authorityInfo("A/b"), "https://next.test/pg/v4/checkout/A/b.json");
  EXPECT_EQ(APIs::payByCard(), "https://next.test/pg/v4/checkout/payByCard.json");
  EXPECT_EQ(APIs::verifyPayment(), "https://next.test/pg/v4/checkout/VerificationOrv.json");
  EXPECT_EQ(APIs::productInfo("abc"), "https://short.test/api/v4/velmoraLink/abc.json");
  EXPECT_EQ(APIs::autorityProduct("abc"), APIs::productInfo("abc"));
  // purchaseHistory and coupon use the short host with the /pg/v4 prefix, not the /api/v4 prefix
  // of BASE_URL_SKU.
  EXPECT_EQ(APIs::purchaseHistory(), "https://short.test/pg/v4/checkout/PurchaseHistory.json");
  EXPECT_EQ(APIs::coupon(), "https://short.test/pg/v4/checkout/CouponInquiry.json");
  EXPECT_EQ(APIs::startPayURI("A1")->absoluteString(), "https://next.test/pg/StartPay/A1");
  EXPECT_EQ(APIs::socketTracking("t")->absoluteString(), "wss://track.test/pg/t");
  // A space cannot appear in a parsed URI, so both builders return an empty result instead of
  // escaping it.
  EXPECT_FALSE(APIs::startPayURI("has space"));
  EXPECT_FALSE(APIs::socketTracking("has space"));
}

TEST(APIs, HostsCannotChangeOnceInUse) {
  const auto inUse = APIs::hosts().next;
  // Reading an address counts as use, so the setHosts that follows throws and leaves the hosts and
  // the addresses unchanged.
  const auto address = APIs::paymentRequest();
  EXPECT_THROW(APIs::setHosts({"a", "b", "c", "d"}), std::logic_error);
  EXPECT_EQ(APIs::hosts().next, inUse);
  EXPECT_EQ(APIs::paymentRequest(), address);
}

TEST(Constants, KeyAndBankTableName) {
  EXPECT_EQ(Config::key, "T4q9wLmZ2rBx7KdE");
  EXPECT_EQ(Config::key.size(), 16u);
  EXPECT_EQ(Keys::banksPan, "banks_pan");
}

}  // namespace
}  // namespace velmora
