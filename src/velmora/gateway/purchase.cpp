/*
 * Purchase::Builder holds one pending request of a single concrete kind plus a PurchaseType. Each
 * "as..." call replaces the pending request with a new object, so the last call wins. build()
 * wraps the shared pending request in a new Purchase, so every wrapper from one builder points at
 * the same request.
 */
#include <velmora/gateway/purchase.hpp>

namespace velmora {

Purchase::Builder& Purchase::Builder::asPaymentRequest(std::string merchantID, std::int64_t amount, std::string callbackURL,
                                                       std::string description) {
  // Key is private to Purchase, but Builder is nested in it and may construct one.
  auto request = std::make_shared<DirectlyPurchase>(Key{});
  request->merchantID = std::move(merchantID);
  request->amount = amount;
  request->callbackURL = std::move(callbackURL);
  request->description = std::move(description);
  pending_ = std::move(request);
  return *this;
}

Purchase::Builder& Purchase::Builder::asPaymentRequest(std::string merchantID, std::int64_t amount, std::string callbackURL,
                                                       std::string description, std::string mobile, std::string email) {
  asPaymentRequest(std::move(merchantID), amount, std::move(callbackURL), std::move(description));
  // The cast holds because the call just above has set pending_ to a new DirectlyPurchase.
  auto& request = static_cast<DirectlyPurchase&>(*pending_);
  request.mobile = std::move(mobile);
  request.email = std::move(email);
  return *this;
}

Purchase::Builder& Purchase::Builder::asAuthority(std::string authority) {
  auto request = std::make_shared<AuthorityPurchase>(Key{});
  request->authority = std::move(authority);
  pending_ = std::move(request);
  return *this;
}

Purchase::Builder& Purchase::Builder::asSku(std::string id) {
  auto request = std::make_shared<SKUPurchase>(Key{});
  request->id = std::move(id);
  pending_ = std::move(request);
  return *this;
}

Purchase::Builder& Purchase::Builder::setType(PurchaseType type) {
  // The type is kept apart from the request, so it applies whether it is set before or after the
  // kind is chosen.
  type_ = type;
  return *this;
}

std::shared_ptr<Purchase> Purchase::Builder::build() const {
  if (!pending_) throw PurchaseNotInitializedError();
  auto wrapper = std::make_shared<Purchase>();
  // The wrapper shares the pending request rather than copying it, so later builder calls that
  // replace pending_ do not change wrappers already built.
  wrapper->purchase = pending_;
  wrapper->purchaseType = type_;
  return wrapper;
}

}  // namespace velmora
