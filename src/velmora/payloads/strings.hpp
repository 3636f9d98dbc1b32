/*
 * Holds the fixed Persian messages as inline constants, one shared object each across the program.
 */
#pragma once

#include <string>

// The fixed Persian messages that every screen shows. Initialised before first use and never changed.
namespace velmora::Strings {

// These are C++17 inline variables: every translation unit sees the same object, so a reference to
// one stays valid and compares equal everywhere.
inline const std::string ERROR = "خطا!";
inline const std::string ERROR_UNKNOWN = "خطایی ناشناخته رخ داده است، لطفا مجدد تلاش کنید.";
inline const std::string PLEASE_ENTER_NAME = "لطفا نام خود را وارد کنید.";
inline const std::string PLEASE_ENTER_LONGER_NAME = "لطفا نام بلندتری وارد کنید.";
inline const std::string PLEASE_ENTER_EMAIL = "لطفا آدرس ایمیل خود را وارد کنید.";
inline const std::string PLEASE_ENTER_CORRECT_EMAIL = "ایمیل وارد شده صحیح نیست.";
inline const std::string PLEASE_ENTER_MOBILE = "لطفا شماره موبایل خود را وارد کنید";
inline const std::string PLEASE_ENTER_CORRECT_MOBILE = "شماره همراه وارد شده صحیح نیست.";
inline const std::string PLEASE_ENTER_DESCRIPTION = "لطفا توضیحات مربوط به پرداخت را وارد کنید.";
inline const std::string PLEASE_ENTER_LOBGER_DESCRIPTION = "لطفا توضیحات بلندتری وارد کنید.";
// OPTIONAL and REQUIRED are the marks that title returns for those input statuses.
inline const std::string OPTIONAL = "(اختیاری)";
inline const std::string REQUIRED = "(اجباری)";
inline const std::string OK = "باشه";
inline const std::string INVALID_COUPON = "کد تخفیف وارد شده صحیح نیست!";

}  // namespace velmora::Strings
