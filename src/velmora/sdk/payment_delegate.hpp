#pragma once

#include <velmora/payloads/codec.hpp>

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace velmora {

// The exception object handed to didException: a name and a reason, both optional. The checkout
// sends an empty one when a card payment cannot be started.
struct PaymentException {
  std::optional<std::string> name;
  std::optional<std::string> reason;
  std::map<std::string, std::any> userInfo;
};

// The host's side of a checkout: exactly one didReceive for a verified payment, or an optional
// didException followed by didClose, or only didClose. Always called on the main loop.
class PaymentDelegate {
public:
  virtual ~PaymentDelegate() = default;
  // receipt: the verified receipt as a JSON object; raw: the same receipt as JSON text.
  virtual void didReceive(std::optional<nlohmann::json> receipt, std::optional<std::string> raw) = 0;
  virtual void didException(const PaymentException& exception) = 0;
  virtual void didClose() = 0;
};

// A card-switch failure as a value record (the checkout itself never produces one).
struct OrvException {
  std::string message;
  std::int64_t switch_code = 0;
  std::string rrn;

  static constexpr std::string_view typeName = "OrvException";
  static constexpr auto fields() {
    return std::tuple{payloads::field("message", &OrvException::message),
                      payloads::field("switch_code", &OrvException::switch_code), payloads::field("rrn", &OrvException::rrn)};
  }
};

}  // namespace velmora
