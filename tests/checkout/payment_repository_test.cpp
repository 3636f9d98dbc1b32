/*
 * Tests PaymentRepository against a scripted sandbox HTTP server. Each test scripts answers with
 * answer() or sandbox().script(), calls one repository method with a Received callback, and runs
 * the main loop until it completes. It then checks both the decoded result and the requests the
 * sandbox recorded. The fixture keeps one repository for the whole test, which the pay-by-card
 * test relies on because its headers persist between calls. TearDown clears the bundle identifier
 * so a test that sets it leaves none behind.
 */
#include "checkout_support.hpp"

#include <velmora/gateway/apis.hpp>
#include <velmora/gateway/payment_repository.hpp>
#include <velmora/gateway/purchase.hpp>
#include <velmora/gateway/sku_query_params.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/encryption.hpp>

#include <gmock/gmock.h>

namespace velmora {
namespace {

using nlohmann::json;
using testing::body;
using testing::header;
using testing::onlyRequest;
using testing::Received;
using testing::sandbox;
using testing::settle;
using testing::waitFor;

// Scripts are keyed by path alone, so an APIs:: URL is reduced to its path and scheme and host are
// dropped. The parse result is dereferenced directly, so the argument must be a URL that parses.
std::string pathOf(const std::string& url) { return platform::URL::parse(url)->path(); }

class PaymentRepositoryWire : public testing::SandboxTest {
protected:
  // Clears the bundle identifier before the base teardown, because the pay-by-card test sets it
  // and later tests expect no app package.
  void TearDown() override {
    platform::Bundle::main().setBundleIdentifier(std::nullopt);
    SandboxTest::TearDown();
  }
  // Scripts one answer for a method and the path of a full URL, with the given status and body
  // text.
  void answer(const std::string& method, const std::string& url, int status, const std::string& text) {
    sandbox().script(method, pathOf(url), {.status = status, .body = text});
  }
  // Shared by every step of a test, so client headers set by one call are still there for the
  // next.
  PaymentRepository repository;
  testing::LogCapture decodeFailures_;  // expected here; kept out of the test output
};

// Shows how SkuQueryParams becomes the request body. An unset sku list is sent as "" but
// setSkuList({}) as an empty array. Unset metadata fields are empty strings, and a second
// orderByEmail replaces the first.
TEST_F(PaymentRepositoryWire, PurchaseHistoryBody) {
  struct Case {
    std::string name;
    SkuQueryParams query;
    json productIds, metadata;
  };
  // Left unbuilt so two orderByEmail calls can be chained before build().
  auto twice = SkuQueryParams::newBuilder("M");
  twice.orderByEmail("a@b.co").orderByEmail("c@d.co");
  const std::vector<Case> cases = {
      {"nothing set", SkuQueryParams::newBuilder("M").build(), "", {{"card_pan", ""}, {"mobile", ""}, {"email", ""}}},
      {"empty sku list", SkuQueryParams::newBuilder("M").setSkuList({}).build(), json::array(),
       {{"card_pan", ""}, {"mobile", ""}, {"email", ""}}},
      {"mobile only", SkuQueryParams::newBuilder("M").orderByMobile("09120000000").setSkuList({"a", "b"}).build(),
       {"a", "b"}, {{"card_pan", ""}, {"mobile", "09120000000"}, {"email", ""}}},
      {"second e-mail wins", twice.build(), "", {{"card_pan", ""}, {"mobile", ""}, {"email", "c@d.co"}}},
  };
  // Scripted once for every case; the per-case reset only clears recorded requests, since each
  // case still expects this answer.
  answer("POST", APIs::purchaseHistory(), 200,
         R"({"data":[{"product_id":"p1","authority":"A1","amount":1000,"date":"2026-12-01"}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears earlier requests so onlyRequest() sees just this case's request.
    sandbox().reset();
    Received<std::optional<std::vector<SkuPurchased>>> got;
    repository.querySkuPurchased(c.query, got.callback());
    waitFor(got);
    const auto request = onlyRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/pg/v4/checkout/PurchaseHistory.json");
    // page 0 and per_page 100 are sent whatever the query holds.
    EXPECT_EQ(body(request), (json{{"page", 0}, {"per_page", 100}, {"merchant_id", "M"}, {"product_ids", c.productIds},
                                   {"metadata", c.metadata}}));
    // The outer optional says the callback ran; the inner one says the answer decoded.
    ASSERT_TRUE(got.value && *got.value);
    EXPECT_EQ((**got.value)[0].authority, "A1");
  }
}

// Decoding rules for the history answer: no "data" gives nullopt and an empty list gives an empty
// vector. One bad item fails the whole answer. 2147483648 is one past the largest 32-bit signed
// value, so the amount must fit 32 bits. A numeric product_id is also rejected.
TEST_F(PaymentRepositoryWire, PurchaseHistoryAnswers) {
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {R"({})", std::nullopt},                       // no list at all
      {R"({"data":[]})", 0},                          // an empty list
      {R"({"data":[{"product_id":"p","authority":"A","amount":2147483648,"date":"d"}]})", std::nullopt},
      {R"({"data":[{"product_id":7,"authority":"A","amount":1,"date":"d"}]})", std::nullopt},
  };
  for (const auto& [text, size] : cases) {
    SCOPED_TRACE(text);
    answer("POST", APIs::purchaseHistory(), 200, text);
    Received<std::optional<std::vector<SkuPurchased>>> got;
    repository.querySkuPurchased(SkuQueryParams::newBuilder("M").build(), got.callback());
    waitFor(got);
    ASSERT_TRUE(got.value);
    EXPECT_EQ(got.value->has_value(), size.has_value());
    // The size is only compared when the case expects a decoded list.
    if (size && *got.value) {
      EXPECT_EQ((*got.value)->size(), *size);
    }
  }
}

// Three calls in one test, each awaited before the next, so the recorded requests are in call
// order.
TEST_F(PaymentRepositoryWire, CouponProductAndAuthorityRequests) {
  answer("POST", APIs::coupon(), 200, R"({"meta":{"discount_amount":5000}})");
  // A 404 still completes productInfo, with an empty inner value, as the later checks show.
  answer("GET", APIs::productInfo("sku-1"), 404, R"({"meta":{"code":-9}})");
  answer("POST", APIs::autorityProduct("sku-1"), 200, R"({"data":{"authority":"A42"}})");

  Received<std::optional<SKUCouponMeta::SKUCoupon>> coupon;
  repository.validationCoupon("sku-1", "OFF10", coupon.callback());
  waitFor(coupon);
  Received<std::optional<ProductInfo>> product;
  repository.productInfo("sku-1", product.callback());
  waitFor(product);
  Received<std::optional<std::string>> authority;
  // The phone argument is not sent, and the empty coupon goes out as "".
  repository.authority("sku-1", 245000, std::nullopt, "Sara", "s@x.ir", "09121111111", "notes", authority.callback());
  waitFor(authority);

  ASSERT_TRUE(coupon.value && *coupon.value);
  EXPECT_EQ((*coupon.value)->discount_amount, 5000);
  // The coupon answer has no message, so message stays empty.
  EXPECT_FALSE((*coupon.value)->message);
  ASSERT_TRUE(product.value);
  EXPECT_FALSE(*product.value);
  // Compares the nested optional: the callback ran and it carried A42.
  EXPECT_EQ(authority.value, std::optional<std::optional<std::string>>("A42"));

  const auto requests = sandbox().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(body(requests[0]), (json{{"product_id", "sku-1"}, {"code", "OFF10"}}));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/api/v4/velmoraLink/sku-1.json");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[2].method, "POST");
  // The product authority POST goes to the same path as the product info GET.
  EXPECT_EQ(requests[2].path, requests[1].path);
  EXPECT_EQ(body(requests[2]), (json{{"amount", 245000}, {"name", "Sara"}, {"email", "s@x.ir"}, {"coupon", ""},
                                     {"description", "notes"}}));
  // Guards against the phone number appearing anywhere in the body, not just under another key.
  EXPECT_THAT(requests[2].body, ::testing::Not(::testing::HasSubstr("0912")));
  // Every request, the GET included, carries a JSON Content-Type.
  for (const auto& r : requests) EXPECT_EQ(header(r, "Content-Type"), "application/json");
}

// paymentRequest completes only when the answer has both Status and Authority. Status -11 with an
// authority still completes, so only the presence of Status matters, not its value.
TEST_F(PaymentRepositoryWire, PaymentRequestCompletesOnlyWithAnAuthority) {
  const auto purchase = Purchase::newBuilder()
                            .asPaymentRequest("M-36", 15000, "https://shop.ir/cb", "desc", "09120000000", "a@b.co")
                            .build();
  // The wrapper holds a polymorphic purchase; the reference cast throws std::bad_cast if it is not
  // a DirectlyPurchase.
  const auto& direct = dynamic_cast<DirectlyPurchase&>(*purchase->purchase);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"Status":-11})", std::nullopt},
      {R"({"Status":-11,"Authority":"A7"})", "A7"},
      {R"({"Status":100,"Authority":"A8"})", "A8"},
      {R"({"Authority":"A9"})", std::nullopt},  // Status is required
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    sandbox().reset();
    answer("POST", APIs::paymentRequest(), 200, text);
    Received<std::string> got;
    repository.paymentRequest(direct, got.callback());
    // settle(1) rather than waitFor, because in the failing cases the callback never runs.
    settle(1);
    EXPECT_EQ(got.value, expected);
    // The phone and email given to the builder are left out of the body.
    EXPECT_EQ(body(onlyRequest()),
              (json{{"MerchantID", "M-36"}, {"Amount", 15000}, {"CallbackURL", "https://shop.ir/cb"}, {"Description", "desc"}}));
  }

  sandbox().reset();
  const auto noAmount = Purchase::newBuilder().asPaymentRequest("M", 1, "https://shop.ir/cb", "d").build();
  // With the amount removed, the repository sends nothing and never calls back.
  dynamic_cast<DirectlyPurchase&>(*noAmount->purchase).amount.reset();
  Received<std::string> never;
  repository.paymentRequest(dynamic_cast<DirectlyPurchase&>(*noAmount->purchase), never.callback());
  // The predicate is never true, so the loop runs the full 200 ms and any late callback or request
  // would show.
  testing::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(never.calls, 0);
  EXPECT_TRUE(sandbox().requests().empty());
}

// checkout calls back only for a 200 whose data decodes. Data without its fields, or a 404 with a
// good body, gives no call at all, while the request is still made each time.
TEST_F(PaymentRepositoryWire, CheckoutCompletesOnlyWhenTheAnswerDecodes) {
  const std::string good = R"({"meta":{"code":100},"data":{"amount":1000,"description":"d","type":"t","payment_methods":[],
    "merchant_info":{"avatar":"a","name":"n"},"tracing_key":"k"}})";
  for (const auto& [status, text, called] :
       std::vector<std::tuple<int, std::string, bool>>{{200, good, true}, {200, R"({"meta":{"code":100}})", false}, {404, good, false}}) {
    SCOPED_TRACE(text);
    sandbox().reset();
    answer("GET", APIs::authorityInfo("A1"), status, text);
    Received<AuthorityInfo::Data> got;
    repository.checkout("A1", got.callback());
    settle(1);
    EXPECT_EQ(got.calls, called ? 1 : 0);
    EXPECT_EQ(onlyRequest().path, "/pg/v4/checkout/A1.json");
  }
}

// Headers set by payByCard stay on the repository's network client and go out with later requests
// too.
TEST_F(PaymentRepositoryWire, PayByCardHeadersStayForLaterRequestsOfTheSameRepository) {
  answer("POST", APIs::payByCard(), 200, R"({"meta":{"code":100},"data":{"method":"POST","endpoint":"e"}})");
  sandbox().script("GET", "/card/token/T1.json", {.status = 200, .body = "{}"});
  // paymentDetails appends token/<token>.json to this endpoint, which matches the script above.
  const std::string endpoint = sandbox().baseUrl() + "/card/";

  // A fresh repository sends only Content-Type.
  Received<std::optional<PaymentDetails::Data>> before;
  repository.paymentDetails(endpoint, "T1", before.callback());
  waitFor(before);

  // The bundle identifier is read when payByCard runs, not when the repository is made.
  platform::Bundle::main().setBundleIdentifier("ir.shop.app");
  Received<std::optional<PayByCard>> started;
  repository.payByCard("A123", started.callback());
  waitFor(started);
  // Cleared before the second payByCard, so its package value is empty.
  platform::Bundle::main().setBundleIdentifier(std::nullopt);
  Received<std::optional<PayByCard>> again;
  repository.payByCard("A456", again.callback());
  waitFor(again);

  Received<std::optional<PaymentDetails::Data>> after;
  repository.paymentDetails(endpoint, "T1", after.callback());
  waitFor(after);

  const auto requests = sandbox().requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/card/token/T1.json");
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_FALSE(header(requests[0], "app-package"));
  EXPECT_FALSE(header(requests[0], "app-fingerprint"));

  // card_id "NEW" and force_get "1" are fixed values sent with the authority.
  EXPECT_EQ(body(requests[1]), (json{{"authority", "A123"}, {"card_id", "NEW"}, {"force_get", "1"}}));
  EXPECT_EQ(header(requests[1], "app-package"), "ir.shop.app");
  // The fingerprint is the MD5 of authority + "-app.velmora-" + package; with A456 and no package
  // it becomes md5("A456-app.velmora-").
  EXPECT_EQ(header(requests[1], "app-fingerprint"), md5("A123-app.velmora-ir.shop.app"));
  // The sandbox's HTTP parser drops header fields with empty values, so the empty package is
  // checked in the request description that went out.
  EXPECT_EQ(header(requests[2], "app-package").value_or(""), "");
  EXPECT_EQ(repository.networkClient().headers.at("app-package"), "");
  EXPECT_EQ(header(requests[2], "app-fingerprint"), md5("A456-app.velmora-"));
  // The later paymentDetails request carries the fingerprint from the last payByCard, so headers
  // persist.
  EXPECT_EQ(header(requests[3], "app-fingerprint"), md5("A456-app.velmora-"));
  EXPECT_EQ(header(requests[3], "Content-Type"), "application/json");

  ASSERT_TRUE(started.value && *started.value);
  // The pay-by-card answer has no params, so data.params is empty.
  EXPECT_FALSE((*started.value)->data.params);
  ASSERT_TRUE(before.value);
  EXPECT_FALSE(*before.value);  // {} has no data
}

// harimRequest hands on the HTTP status even when the body is not JSON. It reports -10 when no
// answer arrives, whether the host is unreachable or the address is empty.
TEST_F(PaymentRepositoryWire, HarimStatusIsHandedOnAsItCame) {
  sandbox().script("POST", "/harim/otp.json", {.status = 500, .body = "boom"});
  Received<int> failed;
  repository.harimRequest(sandbox().baseUrl() + "/harim/otp.json", "T", "6037991234567893", failed.callback());
  waitFor(failed);
  EXPECT_EQ(failed.value, 500);
  // Only pan and token go in the body.
  EXPECT_EQ(body(onlyRequest()), (json{{"pan", "6037991234567893"}, {"token", "T"}}));
  EXPECT_TRUE(repository.networkClient().parameters.empty()) << "the card number stays in the repository";

  Received<int> offline;
  // Port 1 on loopback refuses the connection, so no HTTP status exists.
  repository.harimRequest("https://127.0.0.1:1/otp.json", "T", "6037991234567893", offline.callback());
  waitFor(offline);
  EXPECT_EQ(offline.value, -10);
  Received<int> noAddress;
  repository.harimRequest("", "T", "6037991234567893", noAddress.callback());
  waitFor(noAddress);
  EXPECT_EQ(noAddress.value, -10);
}

// verify always sends status "OK" and the amount as an integer. An answer decodes only if it has a
// "data" object, even an empty one.
TEST_F(PaymentRepositoryWire, VerifySendsAmountAsANumberAndStatusOK) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"data":{"status":"OK","amount":1000,"ref_id":123456,"receipt":{"user":{"name":"shop"}}}})", true},
      {R"({"data":{}})", true},
      {R"({"status":"OK"})", false},
  };
  for (const auto& [text, decodes] : cases) {
    SCOPED_TRACE(text);
    sandbox().reset();
    answer("POST", APIs::verifyPayment(), 200, text);
    Received<std::optional<Receipt>> got;
    repository.verify("S1", 1000, "V1", got.callback());
    waitFor(got);
    ASSERT_TRUE(got.value);
    EXPECT_EQ(got.value->has_value(), decodes);
    const auto sent = body(onlyRequest());
    EXPECT_EQ(sent, (json{{"session_id", "S1"}, {"token", "V1"}, {"amount", 1000}, {"status", "OK"}}));
    // Needed beside the equality above, since nlohmann::json compares an integer and a float by
    // value and would accept 1000.0.
    EXPECT_TRUE(sent["amount"].is_number_integer());
  }
}

}  // namespace
}  // namespace velmora
