#pragma once

#include <velmora/payloads/sku_purchased.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Which SKU products a payer already bought from a merchant: the merchant is mandatory, the payer
// is named by mobile, e-mail or card number, optionally narrowed to some SKU identifiers.
class SkuQueryParams {
public:
  // Copies of a builder share one state, and a query keeps its builder: changing the builder after
  // build() changes the query already built.
  class Builder {
  public:
    explicit Builder(std::string merchantId);

    Builder& orderByMobile(std::string mobile);
    Builder& orderByEmail(std::string email);
    Builder& orderByCardPan(std::string cardPan);
    Builder& setSkuList(std::vector<std::string> skuList);  // an empty list is a present, empty list

    std::optional<std::string> merchantID() const;  // always present
    std::optional<std::string> orderByMobile() const;
    std::optional<std::string> orderByEmail() const;
    std::optional<std::string> orderByCardPan() const;
    std::optional<std::vector<std::string>> skuList() const;

    SkuQueryParams build() const;

  private:
    // The card number is wiped when it is replaced and when the last builder or query goes.
    struct State {
      State() = default;
      State(const State&) = delete;
      State& operator=(const State&) = delete;
      ~State();

      std::string merchant_id;
      std::optional<std::vector<std::string>> product_ids;
      std::optional<std::string> mobile;
      std::optional<std::string> email;
      std::optional<std::string> cardPan;
    };
    std::shared_ptr<State> state_;
  };

  static Builder newBuilder(std::string merchantID) { return Builder(std::move(merchantID)); }

  Builder builder;

private:
  explicit SkuQueryParams(Builder b) : builder(std::move(b)) {}
};

// Asks the gateway for the first page (up to 100) of the payer's purchases. The completion runs on
// the main loop with the list, or with nothing when the request fails or the answer does not decode.
void querySkuPurchased(const SkuQueryParams& query, std::function<void(std::optional<std::vector<SkuPurchased>>)> completion);

}  // namespace velmora
