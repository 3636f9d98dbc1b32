#pragma once

#include <velmora/gateway/gateway_error.hpp>
#include <velmora/gateway/network_client.hpp>
#include <velmora/payloads/authority_info.hpp>
#include <velmora/payloads/pay_by_card.hpp>
#include <velmora/payloads/payment_details.hpp>
#include <velmora/payloads/product_info.hpp>
#include <velmora/payloads/receipt.hpp>
#include <velmora/payloads/sku_coupon.hpp>
#include <velmora/payloads/sku_purchased.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class DirectlyPurchase;
class SkuQueryParams;

// Every gateway request of the checkout but the card payment itself. Failures are not reported as
// errors: a completion receives nothing, or (paymentRequest, checkout) is not called at all; the
// "...OrError" forms of those two report a GatewayError instead.
// The header set persists: after payByCard every later request carries its two app headers.
class PaymentRepository {
public:
  template <class T>
  using Completion = std::function<void(T)>;

  PaymentRepository() = default;

  void querySkuPurchased(const SkuQueryParams& query, Completion<std::optional<std::vector<SkuPurchased>>> completion);
  void validationCoupon(const std::string& productID, const std::string& coupon,
                        Completion<std::optional<SKUCouponMeta::SKUCoupon>> completion);
  void productInfo(const std::string& id, Completion<std::optional<ProductInfo>> completion);
  void productInfoOrError(const std::string& id, Completion<GatewayResult<ProductInfo>> completion);
  // `mobile` is accepted but not sent.
  void authority(const std::string& id, std::int64_t price, const std::optional<std::string>& coupon, const std::string& name,
                 const std::string& email, const std::string& mobile, const std::string& description,
                 Completion<std::optional<std::string>> completion);
  // Called only with an authority; a purchase lacking one of its four values is not sent.
  void paymentRequest(const DirectlyPurchase& purchase, Completion<std::string> completion);
  // Called only when the answer decodes.
  void checkout(const std::string& authority, Completion<AuthorityInfo::Data> completion);
  // The same two requests, but the completion always runs, exactly once, later, on the main loop:
  // with the value, or with the GatewayError that explains why there is none. A purchase lacking
  // one of its four values is not sent and completes with a transport error (code -10).
  void paymentRequestOrError(const DirectlyPurchase& purchase, Completion<GatewayResult<std::string>> completion);
  void checkoutOrError(const std::string& authority, Completion<GatewayResult<AuthorityInfo::Data>> completion);
  // The same request, completing with the whole document: its `meta` is the authority's status.
  void checkoutDocumentOrError(const std::string& authority, Completion<GatewayResult<AuthorityInfo>> completion);
  void payByCard(const std::string& authority, Completion<std::optional<PayByCard>> completion);
  void paymentDetails(const std::string& endpoint, const std::string& token,
                      Completion<std::optional<PaymentDetails::Data>> completion);
  // The same three card-leg requests (and the product above), completing with the value or the
  // GatewayError that explains why there is none; the forms above hand over nothing instead.
  void payByCardOrError(const std::string& authority, Completion<GatewayResult<PayByCard>> completion);
  void paymentDetailsOrError(const std::string& endpoint, const std::string& token,
                             Completion<GatewayResult<PaymentDetails::Data>> completion);
  // The HTTP status of the dynamic-password request, or -10 when no answer came.
  void harimRequest(const std::string& url, const std::string& token, const std::string& pan, Completion<int> completion);
  void verify(const std::string& sessionID, std::int64_t amount, const std::string& token,
              Completion<std::optional<Receipt>> completion);
  void verifyOrError(const std::string& sessionID, std::int64_t amount, const std::string& token,
                     Completion<GatewayResult<Receipt>> completion);

  const NetworkClient& networkClient() const { return networkClient_; }

  // md5(authority + "-app.velmora-" + package): what payByCard sends for the host's package (its
  // bundle identifier, "" when it has none) and what the gateway checks.
  static std::string appFingerprint(const std::string& authority, const std::string& package);

private:
  void send(HTTPMethod method, std::string url, nlohmann::json parameters, NetworkClient::Completion completion);

  NetworkClient networkClient_;
};

}  // namespace velmora
