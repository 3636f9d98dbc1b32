/*
 * Drives checkout requests by forwarding each one to the single repository_, after checking or
 * unwrapping the purchase where one is given. skuId serves the product lookups. validatedDirect is
 * shared by both getAuthority variants, and detailsAddress is shared by both paymentDetails
 * variants. Checks run synchronously and throw PurchaseRejectedError before anything is sent, so a
 * rejected purchase never reaches the repository and its completion never runs.
 */
#include <velmora/sdk/payment_view_model.hpp>

#include <velmora/gateway/apis.hpp>
#include <velmora/gateway/purchase.hpp>
#include <velmora/gateway/string_extension.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/text.hpp>

namespace velmora {

namespace {

// This throws unless the purchase is an SKUPurchase with an id; the returned reference points into
// the purchase itself.
const std::string& skuId(const Purchase& purchase) {
  const auto* sku = dynamic_cast<const SKUPurchase*>(&purchase);
  if (!sku || !sku->id) throw PurchaseRejectedError("Purchase must be intialize.");
  return *sku->id;
}

}  // namespace

// The id is read before the request is made, so an unfit purchase throws here and nothing is sent.
void PaymentViewModel::productInfo(const Purchase& purchase, Completion<std::optional<ProductInfo>> completion) {
  repository_.productInfo(skuId(purchase), std::move(completion));
}

void PaymentViewModel::productInfoOrError(const Purchase& purchase, Completion<GatewayResult<ProductInfo>> completion) {
  repository_.productInfoOrError(skuId(purchase), std::move(completion));
}

void PaymentViewModel::validationCoupon(const std::string& productID, const std::string& coupon,
                                        Completion<std::optional<SKUCouponMeta::SKUCoupon>> completion) {
  repository_.validationCoupon(productID, coupon, std::move(completion));
}

void PaymentViewModel::authorityProduct(const std::string& id, std::int64_t price, const std::optional<std::string>& coupon,
                                        const std::string& name, const std::string& email, const std::string& mobile,
                                        const std::string& description, Completion<std::optional<std::string>> completion) {
  repository_.authority(id, price, coupon, name, email, mobile, description, std::move(completion));
}

const DirectlyPurchase* PaymentViewModel::validatedDirect(const Purchase& purchase,
                                                         std::optional<std::string>& authority) const {
  // The check looks at the wrapped purchase (the wrapper's `purchase`), not at the argument
  // itself.
  const Purchase* request = purchase.purchase.get();
  if (const auto* existing = dynamic_cast<const AuthorityPurchase*>(request)) {
    auto value = existing->authority.value_or("");
    if (value.empty()) throw PurchaseRejectedError("Authority is nil or empty.");
    authority = std::move(value);
    // A null result with `authority` set marks the AuthorityPurchase case; callers tell it apart
    // from an unknown kind, which returns null and leaves `authority` unset.
    return nullptr;
  }
  const auto* direct = dynamic_cast<const DirectlyPurchase*>(request);
  if (!direct) return nullptr;
  // The checks run in this order and stop at the first failure: a merchant ID whose
  // platform::text::length is 36, a non-zero amount, a non-empty description, then a callback URL.
  // A missing URL is checked as an empty string.
  if (!direct->merchantID || platform::text::length(*direct->merchantID) != 36) {
    throw PurchaseRejectedError("The Merchant ID is invalid or empty.");
  }
  if (direct->amount == 0) throw PurchaseRejectedError("The Amount can not be zero.");
  if (!direct->description || direct->description->empty()) {
    throw PurchaseRejectedError("The Description can not be empty or nil.");
  }
  if (!validURL(direct->callbackURL.value_or(""))) throw PurchaseRejectedError("The URI is invalid.");
  return direct;
}

void PaymentViewModel::getAuthority(const Purchase& purchase, Completion<std::string> completion) {
  std::optional<std::string> authority;
  // An AuthorityPurchase completes synchronously inside this call. For any other kind neither
  // branch runs and the completion is dropped without ever being called.
  if (const auto* direct = validatedDirect(purchase, authority)) {
    repository_.paymentRequest(*direct, std::move(completion));
  } else if (authority) {
    completion(*authority);
  }
}

void PaymentViewModel::getAuthorityOrError(const Purchase& purchase, Completion<GatewayResult<std::string>> completion) {
  std::optional<std::string> authority;
  if (const auto* direct = validatedDirect(purchase, authority)) {
    repository_.paymentRequestOrError(*direct, std::move(completion));
  } else if (authority) {
    // Posting keeps this case in line with the direct request: the completion always runs later on
    // the main loop, never inside this call.
    platform::MainLoop::main().post(
        [completion = std::move(completion), value = std::move(*authority)]() mutable { completion(std::move(value)); });
  } else {
    // Every kind that validatedDirect does not recognise ends here, including SKUPurchase.
    throw PurchaseRejectedError("Only a direct request or an existing authority has an authority to get.");
  }
}

void PaymentViewModel::getAuthorityInfo(const std::string& authority, Completion<AuthorityInfo::Data> completion) {
  repository_.checkout(authority, std::move(completion));
}

void PaymentViewModel::getAuthorityInfoOrError(const std::string& authority,
                                               Completion<GatewayResult<AuthorityInfo::Data>> completion) {
  repository_.checkoutOrError(authority, std::move(completion));
}

void PaymentViewModel::payByCard(const std::string& authority, Completion<std::optional<PayByCard>> completion) {
  repository_.payByCard(authority, std::move(completion));
}

std::pair<std::string, std::string> PaymentViewModel::detailsAddress(const PayByCard::Data& payByCard) {
  const auto& params = payByCard.params;
  // The endpoint is empty when either level of params is missing. The token is empty when params
  // or its token is missing. Both values are passed on to the repository unchanged.
  std::string endpoint = params && params->params ? cardHostBaseURL(*params->params) : std::string();
  std::string token = params ? params->token.value_or("") : std::string();
  return {std::move(endpoint), std::move(token)};
}

void PaymentViewModel::paymentDetails(const PayByCard::Data& payByCard,
                                      Completion<std::optional<PaymentDetails::Data>> completion) {
  const auto [endpoint, token] = detailsAddress(payByCard);
  repository_.paymentDetails(endpoint, token, std::move(completion));
}

void PaymentViewModel::payByCardOrError(const std::string& authority, Completion<GatewayResult<PayByCard>> completion) {
  repository_.payByCardOrError(authority, std::move(completion));
}

void PaymentViewModel::paymentDetailsOrError(const PayByCard::Data& payByCard,
                                             Completion<GatewayResult<PaymentDetails::Data>> completion) {
  const auto [endpoint, token] = detailsAddress(payByCard);
  repository_.paymentDetailsOrError(endpoint, token, std::move(completion));
}

void PaymentViewModel::verifyOrError(const std::string& sessionID, std::int64_t amount, const std::string& token,
                                     Completion<GatewayResult<Receipt>> completion) {
  repository_.verifyOrError(sessionID, amount, token, std::move(completion));
}

void PaymentViewModel::harim(const std::optional<std::string>& url, const std::optional<std::string>& token,
                             const std::optional<std::string>& pan, Completion<int> completion) {
  // Each absent optional reaches the repository as an empty string.
  repository_.harimRequest(url.value_or(""), token.value_or(""), pan.value_or(""), std::move(completion));
}

void PaymentViewModel::verify(const std::string& sessionID, std::int64_t amount, const std::string& token,
                              Completion<std::optional<Receipt>> completion) {
  repository_.verify(sessionID, amount, token, std::move(completion));
}

}  // namespace velmora
