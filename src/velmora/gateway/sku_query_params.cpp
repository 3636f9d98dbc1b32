/*
 * Chainable Builder setters fill one shared State, and build() wraps a copy of the builder, so a
 * query and every copy of its builder read and write the same State. The card number is cleansed
 * whenever it is replaced and when that State is destroyed. querySkuPurchased hands a built query
 * and its completion to a freshly made PaymentRepository.
 */
#include <velmora/gateway/sku_query_params.hpp>

#include <velmora/gateway/payment_repository.hpp>
#include <velmora/platform/crypto.hpp>

namespace velmora {

SkuQueryParams::Builder::Builder(std::string merchantId) : state_(std::make_shared<State>()) {
  state_->merchant_id = std::move(merchantId);
}

SkuQueryParams::Builder& SkuQueryParams::Builder::orderByMobile(std::string mobile) {
  state_->mobile = std::move(mobile);
  return *this;
}

SkuQueryParams::Builder& SkuQueryParams::Builder::orderByEmail(std::string email) {
  state_->email = std::move(email);
  return *this;
}

SkuQueryParams::Builder::State::~State() { platform::crypto::cleanse(cardPan); }

SkuQueryParams::Builder& SkuQueryParams::Builder::orderByCardPan(std::string cardPan) {
  // The old number is cleansed first, because move-assigning over it could free its buffer with
  // the digits still in it.
  platform::crypto::cleanse(state_->cardPan);
  state_->cardPan = std::move(cardPan);
  // The moved-from parameter is wiped as well, since the language leaves its contents after a move
  // unspecified.
  platform::crypto::wipe(cardPan);
  return *this;
}

SkuQueryParams::Builder& SkuQueryParams::Builder::setSkuList(std::vector<std::string> skuList) {
  state_->product_ids = std::move(skuList);
  return *this;
}

// Each getter returns a copy of the shared field, so a later setter call does not change a value
// already read.
std::optional<std::string> SkuQueryParams::Builder::merchantID() const { return state_->merchant_id; }
std::optional<std::string> SkuQueryParams::Builder::orderByMobile() const { return state_->mobile; }
std::optional<std::string> SkuQueryParams::Builder::orderByEmail() const { return state_->email; }
std::optional<std::string> SkuQueryParams::Builder::orderByCardPan() const { return state_->cardPan; }
std::optional<std::vector<std::string>> SkuQueryParams::Builder::skuList() const { return state_->product_ids; }

SkuQueryParams SkuQueryParams::Builder::build() const { return SkuQueryParams(*this); }

void querySkuPurchased(const SkuQueryParams& query, std::function<void(std::optional<std::vector<SkuPurchased>>)> completion) {
  // The request is built from a snapshot, so the repository need not outlive it.
  PaymentRepository().querySkuPurchased(query, std::move(completion));
}

}  // namespace velmora
