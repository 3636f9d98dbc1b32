/*
 * Checks the purchase builder. setType and the as… calls may come in any order, the last as… call
 * decides the kind of request, and build() wraps that request with the type, which defaults to
 * ALL. Building without any as… call throws logic_error. Each build() makes a new wrapper, yet
 * wrappers from one builder hold the same request object, so a change made through one shows
 * through the other.
 */
#include <velmora/gateway/purchase.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(PurchaseBuilder, BuildWithoutAKindIsAProgrammingError) {
  try {
    Purchase::newBuilder().setType(PurchaseType::SHETAB).build();
    FAIL() << "build() returned";
  } catch (const std::logic_error& e) {
    // The message is compared byte for byte, so any change to its text breaks this test.
    EXPECT_STREQ(e.what(), "Purchase must be initalized");
  }
}

TEST(PurchaseBuilder, TypeMayBeSetBeforeTheKind) {
  const auto wrapper = Purchase::newBuilder().setType(PurchaseType::SHETAB).asSku("x").build();
  EXPECT_EQ(wrapper->purchaseType, PurchaseType::SHETAB);
  const auto* sku = dynamic_cast<SKUPurchase*>(wrapper->purchase.get());
  ASSERT_NE(sku, nullptr);
  EXPECT_EQ(sku->id, "x");
  EXPECT_EQ(Purchase::Builder().asSku("y").build()->purchaseType, PurchaseType::ALL);
}

TEST(PurchaseBuilder, ALaterKindReplacesTheEarlierOne) {
  const auto wrapper = Purchase::newBuilder()
                           .asPaymentRequest("m", 1000, "https://shop.example/cb", "d")
                           .asAuthority("A00000000000000000000000000000000001")
                           .build();
  EXPECT_EQ(dynamic_cast<DirectlyPurchase*>(wrapper->purchase.get()), nullptr);
  const auto* authority = dynamic_cast<AuthorityPurchase*>(wrapper->purchase.get());
  ASSERT_NE(authority, nullptr);
  EXPECT_EQ(authority->authority, "A00000000000000000000000000000000001");
}

TEST(PurchaseBuilder, PaymentRequestFormsDifferOnlyInMobileAndEmail) {
  // The builder stores the amount as given; -5 is neither rejected nor changed.
  const auto four = Purchase::newBuilder().asPaymentRequest("m", -5, "cb", "d").build();
  const auto six = Purchase::newBuilder().asPaymentRequest("m", 7, "cb", "d", "09120000000", "a@b.co").build();
  const auto& a = dynamic_cast<DirectlyPurchase&>(*four->purchase);
  const auto& b = dynamic_cast<DirectlyPurchase&>(*six->purchase);
  EXPECT_EQ(a.merchantID, "m");
  EXPECT_EQ(a.amount, -5);
  EXPECT_EQ(a.callbackURL, "cb");
  EXPECT_EQ(a.description, "d");
  // In the four-argument form, mobile and email are left as empty optionals.
  EXPECT_FALSE(a.mobile);
  EXPECT_FALSE(a.email);
  EXPECT_EQ(b.mobile, "09120000000");
  EXPECT_EQ(b.email, "a@b.co");
}

TEST(PurchaseBuilder, WrappersShareOneRequestObject) {
  auto builder = Purchase::newBuilder();
  builder.asPaymentRequest("m", 1000, "cb", "d");
  const auto first = builder.build();
  const auto second = builder.build();
  EXPECT_NE(first, second);
  // The request pointers compare equal, so the two wrappers hold one object, not copies.
  EXPECT_EQ(first->purchase, second->purchase);
  dynamic_cast<DirectlyPurchase&>(*first->purchase).amount = 99;
  EXPECT_EQ(dynamic_cast<DirectlyPurchase&>(*second->purchase).amount, 99);
}

TEST(PurchaseBuilder, APlainPurchaseHasNoRequest) {
  const Purchase plain;
  EXPECT_EQ(plain.purchase, nullptr);
  EXPECT_EQ(plain.purchaseType, PurchaseType::ALL);
}

}  // namespace
}  // namespace velmora
