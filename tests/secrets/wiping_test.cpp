// Card data and payment secrets are wiped before their memory goes back to the allocator, on every
// path: the heap watch looks into each block this thread frees while a case runs.
#include "heap_watch.hpp"

#include "support/sandbox_fixture.hpp"

#include <velmora/gateway/payment_repository.hpp>
#include <velmora/gateway/sku_query_params.hpp>
#include <velmora/payloads/json_extension.hpp>
#include <velmora/payment/shaparak_payment_view_model.hpp>
#include <velmora/payment/validation_error.hpp>
#include <velmora/platform/crypto.hpp>
#include <velmora/platform/main_loop.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

using ::testing::IsEmpty;
using testing::HeapWatch;
using testing::runMainLoopUntil;
using testing::sandbox;

// Every watched text is at least 8 bytes, since HeapWatch refuses shorter ones, so a hit in a
// freed block cannot come from unrelated data.
const std::string kPan = "6037991122334455";
const std::string kSecret = "Wv3cR7tQ9zLm2XpK8sNd4HbY6fJ1gAe5";  // 32 characters: AES-256
// It differs from kSecret, so the replacement test can tell which key the model still holds.
const std::string kOtherSecret = "Pq1Zt3Hf6Gq5Lg2Z";                  // 16 characters: AES-128

// The card host's address document as a pay-by-card answer carries it: Base64, '=' escaped.
std::string cardHostParams() {
  // Serialises {"base_url": sandbox URL + "/card/"}, Base64-encodes its bytes, then copies the
  // result character by character, turning each '=' into "%3D". For example, an encoding ending in
  // "Q==" ends in "Q%3D%3D", and every other character passes through unchanged.
  auto encoded = platform::crypto::base64Encode(
      platform::crypto::bytes(nlohmann::json({{"base_url", sandbox().baseUrl() + "/card/"}}).dump()));
  std::string out;
  for (const char c : encoded) out += c == '=' ? std::string("%3D") : std::string(1, c);
  return out;
}

// Each case builds its objects in an inner block, so they are destroyed and their blocks freed
// before watch.finish() stops the watch.
class Wiping : public testing::SandboxTest {
protected:
  // Runs the main loop until `done`, then lets whatever else was queued run too.
  void settle(const std::function<bool()>& done) {
    // After the awaited completion, drainPending also runs whatever was queued behind it, so those
    // handlers free their memory on this thread while the watch is still on.
    EXPECT_TRUE(runMainLoopUntil(done));
    platform::MainLoop::main().drainPending();
  }
  // Captures the console lines the library writes during the cases, so they stay out of the test
  // output.
  testing::LogCapture console_;
};

TEST_F(Wiping, TheCardPaymentWipesEveryCopyWhetherItThrowsOrSends) {
  // Only the last case gets past validation and sends a request. The scripted 400 makes it end as
  // declined instead of as a payment.
  sandbox().script("POST", "/card/pay.json",
                   {.status = 400, .body = R"({"data":{"message":"declined","switch_code":55,"rrn":1}})"});
  struct Case {
    std::string name;
    std::optional<std::string> cvv2, pass, year, month;
    bool sends;
  };
  // Each refused case spoils or drops exactly one field. pay must then throw ValidationError
  // before anything is sent. Only "sent and declined" has every field acceptable.
  const std::vector<Case> cases = {
      {"CVV2 refused", "12", "482913", "1406", "12", false},
      {"password refused", "123", "1", "1406", "12", false},
      {"year refused", "123", "482913", "14", "12", false},
      {"month refused", "123", "482913", "1406", "1", false},
      {"month missing", "123", "482913", "1406", std::nullopt, false},
      {"sent and declined", "123", "482913", "1406", "12", true},
  };
  // pan and params are built before the loop, so their own blocks are allocated outside every
  // watch and freed only after the last one.
  const std::optional<std::string> pan = kPan;
  const std::string params = cardHostParams();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The watch starts before the model exists and is read after the model's block closes, so
    // everything the model and pay free on this thread is searched.
    HeapWatch watch({kPan, kSecret});
    {
      ShaparakPaymentViewModel model;
      model.secretKey = kSecret;
      model.url = params;
      model.token = "T1";
      bool completed = false;
      try {
        // Reaching the next line means pay returned without throwing, which only the sending case
        // may do. The callback only marks completion.
        model.pay(pan, c.cvv2, c.pass, c.year, c.month, [&](auto, auto) { completed = true; });
        EXPECT_TRUE(c.sends);
      } catch (const ValidationError&) {
        EXPECT_FALSE(c.sends);
      }
      // The sending case waits for the declined answer, so the request and answer buffers are
      // freed while the watch still runs.
      if (c.sends) settle([&] { return completed; });
    }
    EXPECT_THAT(watch.finish(), IsEmpty());
  }
}

TEST_F(Wiping, TheSecretKeyIsWipedWhenReplacedAndWhenTheModelGoes) {
  // Assigning kOtherSecret over kSecret must wipe the first key's block. Destroying the model must
  // wipe the second.
  HeapWatch watch({kSecret, kOtherSecret});
  {
    ShaparakPaymentViewModel model;
    model.secretKey = kSecret;
    model.secretKey = kOtherSecret;
    EXPECT_EQ(model.secretKey.value(), kOtherSecret);
  }
  EXPECT_THAT(watch.finish(), IsEmpty());
}

TEST_F(Wiping, BodiesWithACardNumberLeaveNoCopyBehind) {
  struct Case {
    std::string name;
    std::function<void(PaymentRepository&, bool& done)> send;
  };
  const std::vector<Case> cases = {
      {"purchase history by card (metadata.card_pan)",
       [](PaymentRepository& repository, bool& done) {
         // The builder carries the card number into the query body, so the request's buffers hold
         // it.
         repository.querySkuPurchased(SkuQueryParams::newBuilder("M").orderByCardPan(kPan).build(),
                                      [&done](auto) { done = true; });
       }},
      {"dynamic password",
       [](PaymentRepository& repository, bool& done) {
         // The dynamic-password request takes the number as an argument. The callback's int result
         // is ignored; only completion matters.
         repository.harimRequest(sandbox().baseUrl() + "/harim/otp.json", "T1", kPan, [&done](int) { done = true; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeapWatch watch({kPan});
    {
      PaymentRepository repository;
      bool done = false;
      c.send(repository, done);
      // The repository must outlive the answer; it is destroyed only after settle, still inside
      // the watch.
      settle([&] { return done; });
    }
    EXPECT_THAT(watch.finish(), IsEmpty());
  }
}

TEST_F(Wiping, NestedJsonIsWipedInPlaceAndSerialisedWithoutStrayCopies) {
  HeapWatch watch({kPan, kSecret});
  {
    // Starts as an object, so operator[] creates the nested objects and the array element.
    nlohmann::json body = nlohmann::json::object();
    body["metadata"]["cards"][0]["card_pan"] = kPan;
    // Each growth of the serialised buffer frees an older buffer that already holds the card
    // number, so an unwiped reallocation would show up in the watch.
    body["metadata"]["note"] = std::string(3000, 'x');  // makes the serialised text grow several times
    body["z"]["secret"] = kSecret;
    auto text = detail::dumpJson(body);
    // Proves the text really carries the number, so an empty watch result is not empty by default.
    EXPECT_NE(text.find(kPan), std::string::npos);
    platform::crypto::wipe(text);
    // wipeJson must clear the nested strings in place. It leaves body null, so destroying body at
    // the block's end frees nothing that holds a secret.
    wipeJson(body);
    EXPECT_TRUE(body.is_null());
  }
  EXPECT_THAT(watch.finish(), IsEmpty());
}

// A plain test without the sandbox that checks the watch itself: a block containing kPan, freed
// without wiping, must be reported exactly once.
TEST(HeapWatch, FindsASecretFreedWithoutWiping) {
  HeapWatch watch({kPan});
  { const std::string copy = kPan + " on the heap"; }
  EXPECT_EQ(watch.finish(), std::vector<std::string>{kPan});
}

}  // namespace
}  // namespace velmora
