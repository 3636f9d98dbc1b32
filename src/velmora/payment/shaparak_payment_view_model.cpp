/*
 * Turns the card screen's raw fields into a card payment. The fields are checked in a fixed order,
 * the four-character year is cut to two, CVV2 and password are encrypted in two stages, and the
 * repository posts it all. The two-record pay forwards to the full-result one. Every local copy of
 * a field sits under a CleanseOnExit guard declared before the first check, so a throwing check
 * still wipes what was copied so far.
 */
#include <velmora/payment/shaparak_payment_view_model.hpp>

#include <velmora/gateway/apis.hpp>
#include <velmora/payloads/pay_by_card.hpp>
#include <velmora/payment/validation_error.hpp>
#include <velmora/platform/crypto.hpp>
#include <velmora/platform/encryption.hpp>
#include <velmora/platform/text.hpp>

namespace velmora {

std::string encryptCardField(const std::string& plaintext, const std::string& secret) {
  // The first stage uses a key every copy of the library knows: its output is as sensitive as the
  // plaintext and is wiped as soon as the second stage has it.
  std::string firstStage = aesEncrypt(plaintext, Config::key).value_or("");
  std::string secondStage = aesEncrypt(firstStage, secret).value_or("");
  platform::crypto::wipe(firstStage);
  return secondStage;
}

void ShaparakPaymentViewModel::pay(const std::optional<std::string>& cardNumber, const std::optional<std::string>& ccv2,
                                   const std::optional<std::string>& pass, const std::optional<std::string>& year,
                                   const std::optional<std::string>& month, ShaparakPayCompletion completion) {
  pay(cardNumber, ccv2, pass, year, month, [completion = std::move(completion)](ShaparakPayResult result) {
    completion(std::move(result.paid), std::move(result.refused));
  });
}

void ShaparakPaymentViewModel::pay(const std::optional<std::string>& cardNumber, const std::optional<std::string>& ccv2,
                                   const std::optional<std::string>& pass, const std::optional<std::string>& year,
                                   const std::optional<std::string>& month, ShaparakPayResultCompletion completion,
                                   const std::function<void()>& beforeSending) {
  using Wiped = platform::crypto::CleanseOnExit<std::optional<std::string>>;
  // Every copy of a card field made here is wiped on the way out, whichever check throws.
  std::optional<std::string> pan, cvv2, password, fullYear, validMonth, shortYear;
  // The guards are built after the optionals and destroyed before them, so each one wipes its
  // value while the optional still exists.
  const Wiped wipePan(pan), wipeCvv2(cvv2), wipePassword(password), wipeYear(fullYear), wipeMonth(validMonth),
      wipeShortYear(shortYear);

  // The first check that fails decides the ValidationError. The year and the month both map to
  // invalidExpireDate.
  pan = validationChecker_.cardNumberChecker(cardNumber);
  if (!pan) throw ValidationError(ValidationError::Case::invalidCardNumber);
  cvv2 = validationChecker_.ccv2Checker(ccv2);
  if (!cvv2) throw ValidationError(ValidationError::Case::invalidCCV2);
  password = validationChecker_.passChecker(pass);
  if (!password) throw ValidationError(ValidationError::Case::invalidPass);
  fullYear = validationChecker_.yearChecker(year);
  if (!fullYear) throw ValidationError(ValidationError::Case::invalidExpireDate);
  validMonth = validationChecker_.monthChecker(month);
  if (!validMonth) throw ValidationError(ValidationError::Case::invalidExpireDate);

  const auto yearCharacters = platform::text::characters(*fullYear);
  // yearChecker allows only four characters, so indexes 2 and 3 exist: "2027" becomes "27".
  shortYear = std::string(yearCharacters[2]) + std::string(yearCharacters[3]);

  // Both encrypted copies are also guarded and wiped on the way out. The plain values are wiped by
  // the guards above.
  std::string encryptedCvv2 = encryptCardField(*cvv2, secretKey.value());
  const platform::crypto::CleanseOnExit<std::string> wipeEncryptedCvv2(encryptedCvv2);
  std::string encryptedPin = encryptCardField(*password, secretKey.value());
  const platform::crypto::CleanseOnExit<std::string> wipeEncryptedPin(encryptedPin);

  // Runs only after every check has passed and both fields are encrypted, so a throw above never
  // reaches it.
  if (beforeSending) beforeSending();
  // Only CVV2 and the password go out encrypted; the month, short year and card number are passed
  // as checked.
  repository_.pay(cardHostBaseURL(url), encryptedCvv2, encryptedPin, *validMonth, *shortYear, *pan, token,
                  std::move(completion));
}

}  // namespace velmora
