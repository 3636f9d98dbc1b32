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
  platform::crypto::cleanse(firstStage);
  return secondStage;
}

void ShaparakPaymentViewModel::pay(const std::optional<std::string>& cardNumber, const std::optional<std::string>& ccv2,
                                   const std::optional<std::string>& pass, const std::optional<std::string>& year,
                                   const std::optional<std::string>& month, ShaparakPayCompletion completion) {
  auto pan = validationChecker_.cardNumberChecker(cardNumber);
  if (!pan) throw ValidationError(ValidationError::Case::invalidCardNumber);
  auto cvv2 = validationChecker_.ccv2Checker(ccv2);
  if (!cvv2) throw ValidationError(ValidationError::Case::invalidCCV2);
  auto password = validationChecker_.passChecker(pass);
  if (!password) throw ValidationError(ValidationError::Case::invalidPass);
  const auto fullYear = validationChecker_.yearChecker(year);
  if (!fullYear) throw ValidationError(ValidationError::Case::invalidExpireDate);
  const auto validMonth = validationChecker_.monthChecker(month);
  if (!validMonth) throw ValidationError(ValidationError::Case::invalidExpireDate);

  const std::string encryptedCvv2 = encryptCardField(*cvv2, secretKey);
  const std::string encryptedPin = encryptCardField(*password, secretKey);
  platform::crypto::cleanse(*cvv2);
  platform::crypto::cleanse(*password);

  const auto yearCharacters = platform::text::characters(*fullYear);
  const std::string shortYear = std::string(yearCharacters[2]) + std::string(yearCharacters[3]);

  repository_.pay(cardHostBaseURL(url), encryptedCvv2, encryptedPin, *validMonth, shortYear, *pan, token,
                  std::move(completion));
  platform::crypto::cleanse(*pan);
}

}  // namespace velmora
