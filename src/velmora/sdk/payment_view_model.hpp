#pragma once

#include <velmora/gateway/payment_repository.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora {

class Purchase;
class DirectlyPurchase;

// An ill-formed purchase from the host. Nothing was sent and no completion will run.
class PurchaseRejectedError : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

// The one object through which the host and the screens drive a checkout: it validates purchases
// and turns them into gateway requests. It keeps no checkout state; the screens keep the results.
class PaymentViewModel {
public:
  template <class T>
  using Completion = std::function<void(T)>;

  PaymentViewModel() = default;

  // `purchase` must be the SKUPurchase itself (the wrapper's `purchase`), with an id.
  void productInfo(const Purchase& purchase, Completion<std::optional<ProductInfo>> completion);
  // The same, completing with the product or the GatewayError that explains why there is none.
  void productInfoOrError(const Purchase& purchase, Completion<GatewayResult<ProductInfo>> completion);
  void validationCoupon(const std::string& productID, const std::string& coupon,
                        Completion<std::optional<SKUCouponMeta::SKUCoupon>> completion);
  void authorityProduct(const std::string& id, std::int64_t price, const std::optional<std::string>& coupon,
                        const std::string& name, const std::string& email, const std::string& mobile,
                        const std::string& description, Completion<std::optional<std::string>> completion);
  // For the wrapper that Purchase::Builder::build() returns. An AuthorityPurchase completes at once,
  // inside the call; a DirectlyPurchase is validated and sent, and completes only with an authority.
  // Any other purchase does nothing. Throws PurchaseRejectedError for an ill-formed purchase.
  void getAuthority(const Purchase& purchase, Completion<std::string> completion);
  // Like getAuthority, but the host learns of failures: the completion runs exactly once, always
  // later and on the main loop (an AuthorityPurchase too), with the authority or with the
  // GatewayError that explains why there is none: a transport failure (refused connection, TLS or
  // certificate failure; code -10 and the client's description), the gateway's refusal (its
  // `Status`, e.g. -11 for an unknown merchant, or an HTTP error status with the gateway's code and
  // message), or an answer that does not decode. Purchases are validated as getAuthority does and
  // an ill-formed one throws PurchaseRejectedError (nothing is sent, no completion runs); so does a
  // SKUPurchase, whose authority comes from the product screen.
  void getAuthorityOrError(const Purchase& purchase, Completion<GatewayResult<std::string>> completion);
  // What an authority is for (amount, description, merchant). Completes only when the answer
  // decodes; on any failure the completion is never called (see getAuthorityInfoOrError).
  void getAuthorityInfo(const std::string& authority, Completion<AuthorityInfo::Data> completion);
  // Like getAuthorityInfo, but the completion runs exactly once, later, on the main loop: with the
  // details, or with the GatewayError (transport, the gateway's refusal such as an unknown
  // authority, or an answer that does not decode).
  void getAuthorityInfoOrError(const std::string& authority, Completion<GatewayResult<AuthorityInfo::Data>> completion);
  void payByCard(const std::string& authority, Completion<std::optional<PayByCard>> completion);
  void paymentDetails(const PayByCard::Data& payByCard, Completion<std::optional<PaymentDetails::Data>> completion);
  // The card leg's requests completing with the value or the GatewayError that explains why there
  // is none, exactly once, later, on the main loop.
  void payByCardOrError(const std::string& authority, Completion<GatewayResult<PayByCard>> completion);
  void paymentDetailsOrError(const PayByCard::Data& payByCard, Completion<GatewayResult<PaymentDetails::Data>> completion);
  void verifyOrError(const std::string& sessionID, std::int64_t amount, const std::string& token,
                     Completion<GatewayResult<Receipt>> completion);
  void harim(const std::optional<std::string>& url, const std::optional<std::string>& token,
             const std::optional<std::string>& pan, Completion<int> completion);
  void verify(const std::string& sessionID, std::int64_t amount, const std::string& token,
              Completion<std::optional<Receipt>> completion);

  PaymentRepository& repository() { return repository_; }

private:
  // Where the card-payment host's details are asked for: its address and the payment's token.
  static std::pair<std::string, std::string> detailsAddress(const PayByCard::Data& payByCard);
  // The direct request, once validated; nothing when the purchase is an AuthorityPurchase (whose
  // authority is returned in `authority`) or of another kind.
  const DirectlyPurchase* validatedDirect(const Purchase& purchase, std::optional<std::string>& authority) const;

  PaymentRepository repository_;
};

}  // namespace velmora
