#pragma once

#include <velmora/gateway/gateway_error.hpp>
#include <velmora/gateway/network_client.hpp>
#include <velmora/payloads/shaparak_pay.hpp>

#include <functional>
#include <optional>
#include <string>

namespace velmora {

// Result of a card payment: the payment record, or the switch's error record, or neither.
using ShaparakPayCompletion = std::function<void(std::optional<ShaparakPayData::ShaparakPay>,
                                                 std::optional<ShaparakPayErrorMeta::ShaparakPayErrorData>)>;

// What a card payment came to, in full: the payment record, or the switch's refusal, or neither and
// then the GatewayError that says why no record came (no answer, an error status without the
// switch's document, an answer that does not decode).
struct ShaparakPayResult {
  std::optional<ShaparakPayData::ShaparakPay> paid;
  std::optional<ShaparakPayErrorMeta::ShaparakPayErrorData> refused;
  std::optional<GatewayError> error;  // present exactly when neither record is
};
using ShaparakPayResultCompletion = std::function<void(ShaparakPayResult)>;

// Posts the card payment ("pay.json") to the card-payment host.
// Not copyable: while a payment goes out, its client holds the card fields.
class ShaparakPaymentRepository {
public:
  ShaparakPaymentRepository() = default;
  ShaparakPaymentRepository(const ShaparakPaymentRepository&) = delete;
  ShaparakPaymentRepository& operator=(const ShaparakPaymentRepository&) = delete;

  // `url` is the card host's base address (ending in "/"); ccv2 and pin arrive encrypted.
  void pay(const std::string& url, const std::string& ccv2, const std::string& pin, const std::string& month,
           const std::string& year, const std::string& pan, const std::string& token, ShaparakPayCompletion completion);
  // The same payment, completing with the whole result.
  void pay(const std::string& url, const std::string& ccv2, const std::string& pin, const std::string& month,
           const std::string& year, const std::string& pan, const std::string& token, ShaparakPayResultCompletion completion);

  const NetworkClient& networkClient() const { return networkClient_; }

private:
  NetworkClient networkClient_;
};

}  // namespace velmora
