#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velmora/sandbox/seed.hpp>
#include <velmora/sandbox/server.hpp>

namespace velmora::sandbox {

// A dynamic password as the payer's phone would receive it.
struct OutboxMessage {
  std::string pan;
  std::string password;  // 6 digits
  std::chrono::steady_clock::time_point expiresAt;  // on the gateway's clock
  bool consumed = false;  // a successful payment used it
  std::string token;      // the payment it was asked for
  std::string authority;  // the authority that payment is for
};

// What the gateway's record says of an authority.
struct AuthorityStatus {
  std::int64_t amount = 0;
  bool paid = false;      // a card payment of it went through
  bool verified = false;  // and was verified
  int charges = 0;        // card payments of it that went through: never more than one
  std::optional<std::int64_t> refId;  // the receipt's, once verified
};

// The payment gateway, the card-payment host and the dynamic-password service, answering on one
// Server from in-memory state that starts as the seed. All four gateway hosts are expected to
// point at that server; the routes are told apart by path:
//
//   POST /pg/rest/WebGate/PaymentRequest.json      direct payment request
//   GET  /pg/v4/checkout/<authority>.json          what an authority is for, and its status:
//                                                  meta.code 100 awaiting payment, 101 paid
//   POST /pg/v4/checkout/payByCard.json            card-payment start (app fingerprint checked)
//   POST /pg/v4/checkout/VerificationOrv.json      verification, receipt
//   POST /pg/v4/checkout/CouponInquiry.json        coupon check
//   POST /pg/v4/checkout/PurchaseHistory.json      completed SKU purchases
//   GET  /api/v4/velmoraLink/<id>.json             product
//   POST /api/v4/velmoraLink/<id>.json             authority for a product purchase
//   GET  /card/token/<token>.json                  payment details (fresh per-payment secret)
//   POST /card/pay.json                            card payment
//   POST /harim/otp.json                           dynamic password
//   GET  /sandbox/outbox[?authority=...][&token=...][&pan=...]
//                                                  the payer's phone (control: not recorded); `pan`
//                                                  whole or masked, so that no reader needs to put
//                                                  a card number in an address
//   GET  /sandbox/static/<name>.png                merchant images (control: not recorded)
//
// Routes run on the server's threads; the state is guarded by one lock. Routes hold the state
// shared, so the server may outlive the Gateway object.
class Gateway {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds dynamicPasswordLifetime{120};
  static constexpr std::chrono::seconds paymentLifetime{900};
  // Wrong CVV2, expiry or dynamic password attempts (counted together) that lock a payment: the
  // one that reaches it and every later attempt to pay it are declined with switch code 38.
  static constexpr int wrongAttemptLimit = 3;

  // Installs the routes on `server` (before or after it started). `clock` drives dynamic-password
  // lifetimes and payment countdowns; the steady clock when empty.
  explicit Gateway(Server& server, Seed seed = Seed::builtIn(), Clock clock = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  const Seed& seed() const;

  // Dynamic passwords issued for the card, oldest first (all cards when `pan` is empty).
  std::vector<OutboxMessage> outbox(std::string_view pan = {}) const;
  // The newest password for the card (and, when `token` is given, that payment) that is still
  // valid and unused; "" when there is none.
  std::string latestPassword(std::string_view pan, std::string_view token = {}) const;
  // The newest password still valid and unused that was asked for a payment of `authority` (and,
  // when `pan` is given, for that card); "" when there is none. Checkouts that run at once with
  // the same test card each find their own this way.
  std::string latestPasswordForAuthority(std::string_view authority, std::string_view pan = {}) const;

  // The record of an authority; nothing for one the gateway never issued.
  std::optional<AuthorityStatus> authorityStatus(std::string_view authority) const;
  // A test card's balance now; nothing for a card not in the seed.
  std::optional<std::int64_t> balance(std::string_view pan) const;

  // Back to the seed: authorities, payments, passwords, purchases and balances are forgotten.
  void reset();

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::sandbox
