#pragma once

#include <velmora/gateway/payment_repository.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora {

class Purchase;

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
  void validationCoupon(const std::string& productID, const std::string& coupon,
                        Completion<std::optional<SKUCouponMeta::SKUCoupon>> completion);
  void authorityProduct(const std::string& id, std::int64_t price, const std::optional<std::string>& coupon,
                        const std::string& name, const std::string& email, const std::string& mobile,
                        const std::string& description, Completion<std::optional<std::string>> completion);
  // For the wrapper that Purchase::Builder::build() returns. An AuthorityPurchase completes at once,
  // inside the call; a DirectlyPurchase is validated and sent, and completes only with an authority.
  // Any other purchase does nothing. Throws PurchaseRejectedError for an ill-formed purchase.
  void getAuthority(const Purchase& purchase, Completion<std::string> completion);
  void getAuthorityInfo(const std::string& authority, Completion<AuthorityInfo::Data> completion);
  void payByCard(const std::string& authority, Completion<std::optional<PayByCard>> completion);
  void paymentDetails(const PayByCard::Data& payByCard, Completion<std::optional<PaymentDetails::Data>> completion);
  void harim(const std::optional<std::string>& url, const std::optional<std::string>& token,
             const std::optional<std::string>& pan, Completion<int> completion);
  void verify(const std::string& sessionID, std::int64_t amount, const std::string& token,
              Completion<std::optional<Receipt>> completion);

  PaymentRepository& repository() { return repository_; }

private:
  PaymentRepository repository_;
};

}  // namespace velmora
