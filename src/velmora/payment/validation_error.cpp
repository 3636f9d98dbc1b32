/*
 * Maps each validation case to the fixed Persian message the card-entry screen shows and serves
 * that message as the exception text, so an error object carries only its case and never a string
 * of its own.
 */
#include <velmora/payment/validation_error.hpp>

namespace velmora {

// The messages are function-local statics, so each reference returned here, and the c_str()
// pointer that what() passes on, stays valid for the rest of the program.
const std::string& ValidationError::description(Case kase) noexcept {
  static const std::string cardNumber = "شماره کارت وارد شده صحیح نیست";
  static const std::string ccv2 = "CCV2 وارد شده صحیح نیست";
  static const std::string pass = "رمز دوم وارد شده صحیح نیست";
  static const std::string expireDate = "تاریخ انقضا وارد شده صحیح نیست";
  switch (kase) {
    case Case::invalidCardNumber: return cardNumber;
    case Case::invalidCCV2: return ccv2;
    case Case::invalidPass: return pass;
    case Case::invalidExpireDate: return expireDate;
  }
  return cardNumber;  // unreachable: every case is listed above
}

const char* ValidationError::what() const noexcept { return description(kase_).c_str(); }

}  // namespace velmora
