#pragma once

#include <velmora/payloads/codec.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora {

enum class PurchaseType { ALL, SHETAB };

}  // namespace velmora

template <>
struct velmora::payloads::EnumStrings<velmora::PurchaseType> {
  static constexpr std::string_view typeName = "PurchaseType";
  static constexpr std::array values{std::pair{velmora::PurchaseType::ALL, std::string_view("ALL")},
                                     std::pair{velmora::PurchaseType::SHETAB, std::string_view("SHETAB")}};
};

namespace velmora {

// build() without a chosen kind of purchase: a programming error of the host.
class PurchaseNotInitializedError : public std::logic_error {
public:
  PurchaseNotInitializedError() : std::logic_error("Purchase must be initalized") {}
};

// What the host asks to be paid. The builder returns a wrapper whose `purchase` is the concrete
// request: a DirectlyPurchase, an AuthorityPurchase or an SKUPurchase. Requests are shared, never
// copied: the builder, every wrapper it built and the checkout see one object.
class Purchase {
  // Only the builder makes the concrete kinds.
  struct Key {
    explicit Key() = default;
  };

public:
  class Builder;

  Purchase() = default;
  virtual ~Purchase() = default;
  Purchase(const Purchase&) = delete;
  Purchase& operator=(const Purchase&) = delete;

  static Builder newBuilder();

  std::shared_ptr<Purchase> purchase;
  PurchaseType purchaseType = PurchaseType::ALL;

  friend class DirectlyPurchase;
  friend class AuthorityPurchase;
  friend class SKUPurchase;
};

class DirectlyPurchase final : public Purchase {
public:
  explicit DirectlyPurchase(Key) {}

  std::optional<std::string> merchantID;   // valid only when exactly 36 characters long
  std::optional<std::int64_t> amount;      // must not be 0
  std::optional<std::string> callbackURL;
  std::optional<std::string> description;
  std::optional<std::string> mobile;       // kept, never sent with the payment request
  std::optional<std::string> email;        // kept, never sent with the payment request
};

class AuthorityPurchase final : public Purchase {
public:
  explicit AuthorityPurchase(Key) {}

  std::optional<std::string> authority;
};

class SKUPurchase final : public Purchase {
public:
  explicit SKUPurchase(Key) {}

  std::optional<std::string> id;
};

class Purchase::Builder {
public:
  Builder() = default;

  Builder& asPaymentRequest(std::string merchantID, std::int64_t amount, std::string callbackURL, std::string description);
  Builder& asPaymentRequest(std::string merchantID, std::int64_t amount, std::string callbackURL, std::string description,
                            std::string mobile, std::string email);
  Builder& asAuthority(std::string authority);
  Builder& asSku(std::string id);
  Builder& setType(PurchaseType type);

  // A new wrapper around the pending request (the same object on every call).
  // Throws PurchaseNotInitializedError when no kind was chosen.
  std::shared_ptr<Purchase> build() const;

private:
  std::shared_ptr<Purchase> pending_;
  PurchaseType type_ = PurchaseType::ALL;
};

inline Purchase::Builder Purchase::newBuilder() { return Builder(); }

}  // namespace velmora
