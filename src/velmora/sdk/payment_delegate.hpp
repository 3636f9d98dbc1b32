#pragma once

#include <velmora/gateway/gateway_error.hpp>
#include <velmora/payloads/codec.hpp>
#include <velmora/sdk/payment_outcome.hpp>

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace velmora {

// The exception object handed to didException: a name and a reason, both optional. When the
// checkout knows why a payment could not start, the name is the GatewayError's kind ("transport",
// "status" or "decode") and the reason its description; it never holds card data.
struct PaymentException {
  std::optional<std::string> name;
  std::optional<std::string> reason;
  std::map<std::string, std::any> userInfo;

  static PaymentException from(const GatewayError& error) { return {toString(error.kind), error.describe(), {}}; }
  // For an outcome that is not known: named "unknown", the reason says so and names the authority.
  static PaymentException from(const PaymentOutcome::Unknown& unknown);
};

// The host's side of a checkout, always called on the main loop. Per checkout it hears exactly one
// of: didReceive for a verified payment; didException then didClose when the payment could not
// start, or when its outcome is unknown (the exception's reason then says so and names the
// authority to ask the gateway about); didClose alone when the payer left (or was declined, or the
// payment failed). After that, once, didFinish with the same outcome in detail.
class PaymentDelegate {
public:
  virtual ~PaymentDelegate() = default;
  // receipt: the verified receipt as a JSON object; raw: the same receipt as JSON text.
  virtual void didReceive(std::optional<nlohmann::json> receipt, std::optional<std::string> raw) = 0;
  virtual void didException(const PaymentException& exception) = 0;
  virtual void didClose() = 0;
  // How the checkout ended, after the calls above: completed, declined, cancelled, failed or
  // unknown. Does nothing unless overridden, so a host written against the three calls sees no
  // change.
  virtual void didFinish(const PaymentOutcome& /*outcome*/) {}
};

// Tells `delegate` an outcome the way every checkout does: the call of the three that fits it
// (didException first when the payment could not start or its outcome is unknown), then didFinish.
void tellDelegate(PaymentDelegate& delegate, const PaymentOutcome& outcome);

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
