/*
 * Builds each gateway request's parameters, sends them through the single member NetworkClient,
 * and decodes the answer in the completion. The plain forms decode and hand over an optional or
 * drop the call. The "OrError" forms first run answerError, then decode, and turn every failure
 * into a GatewayError. Several plain forms only wrap their "OrError" counterpart through
 * orNothing, so both forms send identical requests. send rewrites only the method, address and
 * parameters, so headers set by payByCardOrError stay on the client for every later request.
 */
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

namespace {

// The value, or nothing for an error: what the forms without "OrError" hand over.
template <class T>
std::optional<T> orNothing(GatewayResult<T>& result) {
  // The value is moved out of the result, so each result is meant to be read once.
  if (!result) return std::nullopt;
  return std::move(result.value());
}

// The body of a direct payment request; none when the purchase lacks its merchant, amount,
// callback address or description.
std::optional<json> paymentRequestBody(const DirectlyPurchase& purchase) {
  // Only presence is checked here: a merchant ID of any length or an amount of 0 still yields a
  // body.
  if (!purchase.merchantID || !purchase.amount || !purchase.callbackURL || !purchase.description) return std::nullopt;
  return json{{"MerchantID", *purchase.merchantID},
              {"Amount", *purchase.amount},
              {"CallbackURL", *purchase.callbackURL},
              {"Description", *purchase.description}};
}

}  // namespace

// execute serializes the parameters before it returns, so wiping them afterwards does not affect
// the request in flight. Wiping before execute would send an empty object.
void PaymentRepository::send(HTTPMethod method, std::string url, json parameters, NetworkClient::Completion completion) {
  networkClient_.method = method;
  networkClient_.url = std::move(url);
  networkClient_.parameters = std::move(parameters);
  networkClient_.execute(std::move(completion));
  // The body may have carried a card number (purchase history, dynamic password): none stays here.
  networkClient_.wipeParameters();
}

// The hash of one concatenated string, e.g. authority "A1" and package "com.x" hash
// "A1-app.velmora-com.x". An empty package still produces a fingerprint.
std::string PaymentRepository::appFingerprint(const std::string& authority, const std::string& package) {
  return md5(authority + "-app.velmora-" + package);
}

void PaymentRepository::querySkuPurchased(const SkuQueryParams& query,
                                          Completion<std::optional<std::vector<SkuPurchased>>> completion) {
  const auto& b = query.builder;
  const auto skus = b.skuList();
  // Paging is fixed at the first page of 100 entries. A missing merchant ID or SKU list is sent as
  // "" rather than omitted, and the SKU list otherwise goes as a JSON array.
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
  // The error text and status are ignored; the completion gets the data only when the body decodes
  // as SkuPurchasedData.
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
         // Only the coupon's meta is handed over, or nothing when the body does not decode as
         // SKUCouponMeta.
         completion(answer ? std::optional(std::move(answer->meta)) : std::nullopt);
       });
}

void PaymentRepository::productInfo(const std::string& id, Completion<std::optional<ProductInfo>> completion) {
  productInfoOrError(id, [completion = std::move(completion)](GatewayResult<ProductInfo> result) {
    completion(orNothing(result));
  });
}

void PaymentRepository::productInfoOrError(const std::string& id, Completion<GatewayResult<ProductInfo>> completion) {
  send(HTTPMethod::get, APIs::productInfo(id), json::object(),
       [completion = std::move(completion)](auto body, auto error, int code) {
         // Transport and status failures are reported before any decoding is tried. Only a 2xx
         // body that fails to decode becomes a decode error naming ProductInfoData.
         if (auto failed = answerError(body, error, code)) return completion(std::move(*failed));
         auto answer = toModel<ProductInfoData>(body);
         if (!answer) return completion(undecodableAnswer(ProductInfoData::typeName, code));
         completion(std::move(answer->data));
       });
}

void PaymentRepository::authority(const std::string& id, std::int64_t price, const std::optional<std::string>& coupon,
                                  const std::string& name, const std::string& email, const std::string& /*mobile*/,
                                  const std::string& description, Completion<std::optional<std::string>> completion) {
  // The price goes as a JSON number and a missing coupon as ""; the mobile argument is left out of
  // the body.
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
  auto parameters = paymentRequestBody(purchase);
  // Nothing is sent and the completion is dropped unrun; only the log records why.
  if (!parameters) {
    platform::log("paymentRequest: the purchase lacks its merchant, amount, callback URL or description; nothing is sent");
    return;
  }
  send(HTTPMethod::post, APIs::paymentRequest(), std::move(*parameters),
       [completion = std::move(completion)](auto body, auto, int) {
         auto answer = toModel<Authority>(body);
         // The completion runs only when the body decodes and carries an Authority. A decoded
         // answer without one is dropped like a failure.
         if (answer && answer->Authority) completion(std::move(*answer->Authority));
       });
}

void PaymentRepository::paymentRequestOrError(const DirectlyPurchase& purchase,
                                              Completion<GatewayResult<std::string>> completion) {
  auto parameters = paymentRequestBody(purchase);
  if (!parameters) {
    // Posted rather than called, so this path completes later on the main loop like every request
    // that was sent.
    platform::MainLoop::main().post([completion = std::move(completion)] {
      completion(GatewayError{GatewayError::Kind::transport, NetworkClient::kNoAnswer,
                              "nothing was sent: the purchase lacks its merchant, amount, callback URL or description", 0});
    });
    return;
  }
  send(HTTPMethod::post, APIs::paymentRequest(), std::move(*parameters),
       [completion = std::move(completion)](auto body, auto error, int code) {
         if (auto failed = answerError(body, error, code)) return completion(std::move(*failed));
         auto answer = toModel<Authority>(body);
         if (!answer) return completion(undecodableAnswer(Authority::typeName, code));
         // An authority counts whatever the Status beside it; without one, the Status is the refusal.
         if (answer->Authority) return completion(std::move(*answer->Authority));
         // The gateway's Status becomes the code while the HTTP status is kept beside it. For
         // example, a 200 answer with Status -9 and no Authority gives kind status, code -9,
         // httpStatus 200.
         completion(GatewayError{GatewayError::Kind::status, static_cast<int>(answer->Status),
                                 "the payment request was refused (Status " + std::to_string(answer->Status) + ")", code});
       });
}

void PaymentRepository::checkoutOrError(const std::string& authority,
                                        Completion<GatewayResult<AuthorityInfo::Data>> completion) {
  checkoutDocumentOrError(authority, [completion = std::move(completion)](GatewayResult<AuthorityInfo> result) {
    // The error is passed on unchanged, so a caller sees the same kind, code and text as
    // checkoutDocumentOrError produced.
    if (!result) return completion(result.error());
    completion(std::move(result->data));
  });
}

void PaymentRepository::checkoutDocumentOrError(const std::string& authority,
                                                Completion<GatewayResult<AuthorityInfo>> completion) {
  send(HTTPMethod::get, APIs::authorityInfo(authority), json::object(),
       [completion = std::move(completion)](auto body, auto error, int code) {
         if (auto failed = answerError(body, error, code)) return completion(std::move(*failed));
         auto answer = toModel<AuthorityInfo>(body);
         if (!answer) return completion(undecodableAnswer(AuthorityInfo::typeName, code));
         completion(std::move(*answer));
       });
}

void PaymentRepository::checkout(const std::string& authority, Completion<AuthorityInfo::Data> completion) {
  // The same request as checkoutDocumentOrError, but any failure or undecodable body leaves the
  // completion uncalled.
  send(HTTPMethod::get, APIs::authorityInfo(authority), json::object(), [completion = std::move(completion)](auto body, auto, int) {
    if (auto answer = toModel<AuthorityInfo>(body)) completion(std::move(answer->data));
  });
}

void PaymentRepository::payByCard(const std::string& authority, Completion<std::optional<PayByCard>> completion) {
  payByCardOrError(authority, [completion = std::move(completion)](GatewayResult<PayByCard> result) {
    completion(orNothing(result));
  });
}

void PaymentRepository::payByCardOrError(const std::string& authority, Completion<GatewayResult<PayByCard>> completion) {
  // A host without a bundle identifier sends an empty package, and the fingerprint is computed
  // over that empty string.
  const auto package = platform::Bundle::main().bundleIdentifier().value_or("");
  // This replaces the whole header set rather than adding to it. The two headers then stay on the
  // client for every later request.
  networkClient_.headers = {{"app-package", package}, {"app-fingerprint", appFingerprint(authority, package)}};
  json parameters = {{"authority", authority}, {"card_id", "NEW"}, {"force_get", "1"}};
  send(HTTPMethod::post, APIs::payByCard(), std::move(parameters),
       [completion = std::move(completion)](auto body, auto error, int code) {
         if (auto failed = answerError(body, error, code)) return completion(std::move(*failed));
         auto answer = toModel<PayByCard>(body);
         if (!answer) return completion(undecodableAnswer(PayByCard::typeName, code));
         completion(std::move(*answer));
       });
}

void PaymentRepository::paymentDetails(const std::string& endpoint, const std::string& token,
                                       Completion<std::optional<PaymentDetails::Data>> completion) {
  paymentDetailsOrError(endpoint, token, [completion = std::move(completion)](GatewayResult<PaymentDetails::Data> result) {
    completion(orNothing(result));
  });
}

void PaymentRepository::paymentDetailsOrError(const std::string& endpoint, const std::string& token,
                                              Completion<GatewayResult<PaymentDetails::Data>> completion) {
  // The address is plain concatenation, so the endpoint must end with its own separator. For
  // example, endpoint "E/" and token "ab" give "E/token/ab.json".
  send(HTTPMethod::get, endpoint + "token/" + token + ".json", json::object(),
       [completion = std::move(completion)](auto body, auto error, int code) {
         if (auto failed = answerError(body, error, code)) return completion(std::move(*failed));
         auto answer = toModel<PaymentDetails>(body);
         // A document that decodes but has no data counts as undecodable too.
         if (!answer || !answer->data) return completion(undecodableAnswer(PaymentDetails::typeName, code));
         completion(std::move(*answer->data));
       });
}

void PaymentRepository::harimRequest(const std::string& url, const std::string& token, const std::string& pan,
                                     Completion<int> completion) {
  // The card number is written straight into the object that send wipes once the request is built.
  json parameters = json::object();
  parameters["pan"] = pan;
  parameters["token"] = token;
  // Only the status reaches the completion: 2xx or an error status from the gateway, or kNoAnswer
  // when no answer came; the body is ignored.
  send(HTTPMethod::post, url, std::move(parameters), [completion = std::move(completion)](auto, auto, int code) { completion(code); });
}

void PaymentRepository::verify(const std::string& sessionID, std::int64_t amount, const std::string& token,
                               Completion<std::optional<Receipt>> completion) {
  verifyOrError(sessionID, amount, token, [completion = std::move(completion)](GatewayResult<Receipt> result) {
    completion(orNothing(result));
  });
}

void PaymentRepository::verifyOrError(const std::string& sessionID, std::int64_t amount, const std::string& token,
                                      Completion<GatewayResult<Receipt>> completion) {
  // The status value is always the constant "OK"; only the session, token and amount vary.
  json parameters = {{"session_id", sessionID}, {"token", token}, {"amount", amount}, {"status", "OK"}};
  send(HTTPMethod::post, APIs::verifyPayment(), std::move(parameters),
       [completion = std::move(completion)](auto body, auto error, int code) {
         // Held in an optional because GatewayResult has no empty state. Each branch below fills
         // it exactly once.
         std::optional<GatewayResult<Receipt>> result;
         if (auto failed = answerError(body, error, code)) {
           result.emplace(std::move(*failed));
         } else if (auto answer = toModel<ReceiptShaparakData>(body)) {
           result.emplace(std::move(answer->data));
         } else {
           result.emplace(undecodableAnswer(ReceiptShaparakData::typeName, code));
         }
         // Posting again means the completion runs on a later turn of the main loop than the
         // network callback. The result is a copy kept in the posted task.
         platform::MainLoop::main().post([completion, result = std::move(*result)] { completion(result); });
       });
}

}  // namespace velmora
