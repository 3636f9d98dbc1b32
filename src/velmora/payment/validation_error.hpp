#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

namespace velmora {

// A card field that the card payment refuses before anything is sent. what() is the Persian
// text that the card-entry screen shows.
class ValidationError : public std::exception {
public:
  enum class Case { invalidCardNumber, invalidCCV2, invalidPass, invalidExpireDate };

  explicit ValidationError(Case kase) noexcept : kase_(kase) {}

  Case kase() const noexcept { return kase_; }
  const char* what() const noexcept override;

  // The user-facing description of a case.
  static const std::string& description(Case kase) noexcept;

  friend bool operator==(const ValidationError& a, const ValidationError& b) noexcept {
    return a.kase_ == b.kase_;
  }

private:
  Case kase_;
};

}  // namespace velmora

template <>
struct std::hash<velmora::ValidationError> {
  std::size_t operator()(const velmora::ValidationError& error) const noexcept {
    return std::hash<velmora::ValidationError::Case>{}(error.kase());
  }
};
