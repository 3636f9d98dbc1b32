#include <velmora/gateway/payment_repository.hpp>

#include <velmora/gateway/apis.hpp>
#include <velmora/gateway/purchase.hpp>
#include <velmora/gateway/sku_query_params.hpp>
#include <velmora/payloads/json_extension.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/encryption.hpp>
#include <velmora/platform/log.hpp>
#include <velmora/platform/main_loop.hpp>

namespace velmora {

using nlohmann::json;

void PaymentRepository::send(HTTPMethod method, std::string url, json parameters, NetworkClient::Completion completion) {
  networkClient_.method = method;
  networkClient_.url = std::move(url);
  networkClient_.parameters = std::move(parameters);
  networkClient_.execute(std::move(completion));
  // The body may have carried a card number (purchase history, dynamic password): none stays here.
  networkClient_.wipeParameters();
}

std::string PaymentRepository::appFingerprint(const std::string& authority, const std::string& package) {
  return md5(authority + "-app.velmora-" + package);
}

void PaymentRepository::querySkuPurchased(const SkuQueryParams& query,
                                          Completion<std::optional<std::vector<SkuPurchased>>> completion) {
  const auto& b = query.builder;
  const auto skus = b.skuList();
  json parameters = {
      {"page", 0},
      {"per_page", 100},
      {"merchant_id", b.merchantID().value_or("")},
      {"product_ids", skus ? json(*skus) : json("")},
  };
  // Written in place, so that no temporary holds the card number.
  auto& metadata = parameters["metadata"] = json::object();
  metadata["card_pan"] = b.orderByCardPan().value_or("");
  metadata["mobile"] = b.orderByMobile().value_or("");
  metadata["email"] = b.orderByEmail().value_or("");
  send(HTTPMethod::post, APIs::purchaseHistory(), std::move(parameters),
       [completion = std::move(completion)](auto body, auto, int) {
         auto answer = toModel<SkuPurchasedData>(body);
         completion(answer ? std::move(answer->data) : std::nullopt);
       });
}

void PaymentRepository::validationCoupon(const std::string& productID, const std::string& coupon,
                                         Completion<std::optional<SKUCouponMeta::SKUCoupon>> completion) {
  send(HTTPMethod::post, APIs::coupon(), {{"product_id", productID}, {"code", coupon}},
       [completion = std::move(completion)](auto body, auto, int) {
         auto answer = toModel<SKUCouponMeta>(body);
         completion(answer ? std::optional(std::move(answer->meta)) : std::nullopt);
       });
}

void PaymentRepository::productInfo(const std::string& id, Completion<std::optional<ProductInfo>> completion) {
  send(HTTPMethod::get, APIs::productInfo(id), json::object(), [completion = std::move(completion)](auto body, auto, int) {
    auto answer = toModel<ProductInfoData>(body);
    completion(answer ? std::optional(std::move(answer->data)) : std::nullopt);
  });
}

void PaymentRepository::authority(const std::string& id, std::int64_t price, const std::optional<std::string>& coupon,
                                  const std::string& name, const std::string& email, const std::string& /*mobile*/,
                                  const std::string& description, Completion<std::optional<std::string>> completion) {
  json parameters = {{"amount", price},
                     {"name", name},
                     {"email", email},
                     {"coupon", coupon.value_or("")},
                     {"description", description}};
  send(HTTPMethod::post, APIs::autorityProduct(id), std::move(parameters),
       [completion = std::move(completion)](auto body, auto, int) {
         auto answer = toModel<AuthorityProduct>(body);
         completion(answer ? std::optional(std::move(answer->data.authority)) : std::nullopt);
       });
}

void PaymentRepository::paymentRequest(const DirectlyPurchase& purchase, Completion<std::string> completion) {
  if (!purchase.merchantID || !purchase.amount || !purchase.callbackURL || !purchase.description) {
    platform::log("paymentRequest: the purchase lacks its merchant, amount, callback URL or description; nothing is sent");
    return;
  }
  json parameters = {{"MerchantID", *purchase.merchantID},
                     {"Amount", *purchase.amount},
                     {"CallbackURL", *purchase.callbackURL},
                     {"Description", *purchase.description}};
  send(HTTPMethod::post, APIs::paymentRequest(), std::move(parameters),
       [completion = std::move(completion)](auto body, auto, int) {
         auto answer = toModel<Authority>(body);
         if (answer && answer->Authority) completion(std::move(*answer->Authority));
       });
}

void PaymentRepository::checkout(const std::string& authority, Completion<AuthorityInfo::Data> completion) {
  send(HTTPMethod::get, APIs::authorityInfo(authority), json::object(), [completion = std::move(completion)](auto body, auto, int) {
    if (auto answer = toModel<AuthorityInfo>(body)) completion(std::move(answer->data));
  });
}

void PaymentRepository::payByCard(const std::string& authority, Completion<std::optional<PayByCard>> completion) {
  const auto package = platform::Bundle::main().bundleIdentifier().value_or("");
  networkClient_.headers = {{"app-package", package}, {"app-fingerprint", appFingerprint(authority, package)}};
  json parameters = {{"authority", authority}, {"card_id", "NEW"}, {"force_get", "1"}};
  send(HTTPMethod::post, APIs::payByCard(), std::move(parameters),
       [completion = std::move(completion)](auto body, auto, int) { completion(toModel<PayByCard>(body)); });
}

void PaymentRepository::paymentDetails(const std::string& endpoint, const std::string& token,
                                       Completion<std::optional<PaymentDetails::Data>> completion) {
  send(HTTPMethod::get, endpoint + "token/" + token + ".json", json::object(),
       [completion = std::move(completion)](auto body, auto, int) {
         auto answer = toModel<PaymentDetails>(body);
         completion(answer ? std::move(answer->data) : std::nullopt);
       });
}

void PaymentRepository::harimRequest(const std::string& url, const std::string& token, const std::string& pan,
                                     Completion<int> completion) {
  json parameters = json::object();
  parameters["pan"] = pan;
  parameters["token"] = token;
  send(HTTPMethod::post, url, std::move(parameters), [completion = std::move(completion)](auto, auto, int code) { completion(code); });
}

void PaymentRepository::verify(const std::string& sessionID, std::int64_t amount, const std::string& token,
                               Completion<std::optional<Receipt>> completion) {
  json parameters = {{"session_id", sessionID}, {"token", token}, {"amount", amount}, {"status", "OK"}};
  send(HTTPMethod::post, APIs::verifyPayment(), std::move(parameters),
       [completion = std::move(completion)](auto body, auto, int) {
         auto answer = toModel<ReceiptShaparakData>(body);
         std::optional<Receipt> receipt = answer ? std::optional(std::move(answer->data)) : std::nullopt;
         platform::MainLoop::main().post([completion, receipt = std::move(receipt)] { completion(receipt); });
       });
}

}  // namespace velmora
