#pragma once

#include <velmora/gateway/network_client.hpp>
#include <velmora/payloads/shaparak_pay.hpp>

#include <functional>
#include <optional>
#include <string>

namespace velmora {

// Result of a card payment: the payment record, or the switch's error record, or neither.
using ShaparakPayCompletion = std::function<void(std::optional<ShaparakPayData::ShaparakPay>,
                                                 std::optional<ShaparakPayErrorMeta::ShaparakPayErrorData>)>;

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

  const NetworkClient& networkClient() const { return networkClient_; }

private:
  NetworkClient networkClient_;
};

}  // namespace velmora
