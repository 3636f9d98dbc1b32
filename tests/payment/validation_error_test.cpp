/*
 * Tests ValidationError. Each Case maps to a fixed Persian message that serves as its what() text
 * and as the result of the static description. The thrown object still carries its case when
 * caught as std::exception. Equality and hashing go by case alone.
 */
#include <velmora/payment/validation_error.hpp>

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace velmora {
namespace {

using Case = ValidationError::Case;

TEST(ValidationError, ThrowsWithThePersianDescriptionAndItsCase) {
  const std::vector<std::pair<Case, std::string>> cases = {
      {Case::invalidCardNumber, "شماره کارت وارد شده صحیح نیست"},
      {Case::invalidCCV2, "CCV2 وارد شده صحیح نیست"},
      {Case::invalidPass, "رمز دوم وارد شده صحیح نیست"},
      {Case::invalidExpireDate, "تاریخ انقضا وارد شده صحیح نیست"},
  };
  for (const auto& [kase, description] : cases) {
    try {
      // The error is thrown and caught as std::exception, so what() and the dynamic_cast are
      // reached through the base class.
      throw ValidationError(kase);
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), description);
      const auto* validation = dynamic_cast<const ValidationError*>(&error);
      ASSERT_NE(validation, nullptr);
      EXPECT_EQ(validation->kase(), kase);
    }
    EXPECT_EQ(ValidationError::description(kase), description);
  }
}

TEST(ValidationError, ComparesAndHashesByCase) {
  EXPECT_EQ(ValidationError(Case::invalidPass), ValidationError(Case::invalidPass));
  EXPECT_NE(ValidationError(Case::invalidPass), ValidationError(Case::invalidCCV2));
  const std::unordered_set<ValidationError> set = {
      ValidationError(Case::invalidCardNumber), ValidationError(Case::invalidCCV2),
      ValidationError(Case::invalidPass), ValidationError(Case::invalidExpireDate),
      ValidationError(Case::invalidPass)};
  // Five insertions with invalidPass twice collapse to four elements.
  EXPECT_EQ(set.size(), 4u);
}

}  // namespace
}  // namespace velmora
