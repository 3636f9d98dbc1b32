#pragma once

#include <velmora/payment/shaparak_payment_repository.hpp>
#include <velmora/payment/validation_checker.hpp>
#include <velmora/platform/crypto.hpp>

#include <functional>
#include <optional>
#include <string>

namespace velmora {

// Validates the card fields, encrypts CVV2 and dynamic password in two stages (the library key,
// then the payment's secret) and posts the card payment. One per card screen.
// Not copyable: it holds the payment's secret.
class ShaparakPaymentViewModel {
public:
  ShaparakPaymentViewModel() = default;
  ShaparakPaymentViewModel(const ShaparakPaymentViewModel&) = delete;
  ShaparakPaymentViewModel& operator=(const ShaparakPaymentViewModel&) = delete;

  // Throws ValidationError for the first bad field (card number, CVV2, password, year, month, in
  // that order) before anything is sent; otherwise the completion runs once, on the main loop.
  // Every copy of a card field it makes is wiped, whether it sends or throws.
  void pay(const std::optional<std::string>& cardNumber, const std::optional<std::string>& ccv2,
           const std::optional<std::string>& pass, const std::optional<std::string>& year,
           const std::optional<std::string>& month, ShaparakPayCompletion completion);
  // The same, completing with the whole result (see ShaparakPayResult). `beforeSending`, when
  // given, runs once the fields are valid, right before the payment goes out (the card screen
  // writes the payment down there); not when the call throws.
  void pay(const std::optional<std::string>& cardNumber, const std::optional<std::string>& ccv2,
           const std::optional<std::string>& pass, const std::optional<std::string>& year,
           const std::optional<std::string>& month, ShaparakPayResultCompletion completion,
           const std::function<void()>& beforeSending = {});

  const ValidationChecker& validationChecker() const { return validationChecker_; }
  const ShaparakPaymentRepository& repository() const { return repository_; }

  // Filled by the card screen from the payment details and the pay-by-card answer.
  // the payment's secret: 16 or 32 characters; wiped when replaced and when the model goes
  platform::crypto::SecretString secretKey;
  std::string url;        // the encoded address document of the card-payment host
  std::string token;      // the card-payment session token

private:
  ValidationChecker validationChecker_;
  ShaparakPaymentRepository repository_;
};

// The two-stage transport form of one secret card field: aesEncrypt with the library key, then
// aesEncrypt of that with `secret`; "" when the secret is not a usable key.
std::string encryptCardField(const std::string& plaintext, const std::string& secret);

}  // namespace velmora
