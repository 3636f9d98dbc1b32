// Every gateway answer the checkout decodes, from arbitrary bytes: the first byte picks the
// document type, the rest is the body. A document that decodes must encode and decode again.
#include <velmora/payloads/authority_info.hpp>
#include <velmora/payloads/json_extension.hpp>
#include <velmora/payloads/pay_by_card.hpp>
#include <velmora/payloads/payment_details.hpp>
#include <velmora/payloads/product_info.hpp>
#include <velmora/payloads/receipt.hpp>
#include <velmora/payloads/shaparak_pay.hpp>
#include <velmora/payloads/sku_coupon.hpp>
#include <velmora/payloads/sku_purchased.hpp>
#include <velmora/platform/log.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

using namespace velmora;

// Decode failures write console lines; thousands a second would only slow the run.
const bool quiet = [] {
  platform::setLogSink([](std::string_view) {});
  return true;
}();

template <class T>
void decode(std::span<const std::uint8_t> body) {
  const auto value = toModel<T>(body);
  if (!value) return;
  const auto text = toJson(*value);
  if (!text) std::abort();  // what was decoded must encode
  const auto again = toModel<T>(std::optional<std::string>(*text));
  if (!again || toJson(*again) != text) std::abort();  // and come back the same
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  switch (data[0] % 13) {
    case 0: decode<Authority>(body); break;
    case 1: decode<AuthorityInfo>(body); break;
    case 2: decode<AuthorityProduct>(body); break;
    case 3: decode<PayByCard>(body); break;
    case 4: decode<PaymentDetails>(body); break;
    case 5: decode<ProductInfoData>(body); break;
    case 6: decode<ReceiptShaparakData>(body); break;
    case 7: decode<SKUCouponMeta>(body); break;
    case 8: decode<ShaparakPayData>(body); break;
    case 9: decode<ShaparakPayErrorMeta>(body); break;
    case 10: decode<SkuPurchasedData>(body); break;
    case 11: decode<Meta>(body); break;
    default: {
      // The raw-dictionary form a receipt hands to the host, and the console's redacted copy.
      (void)toDictionary(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      (void)redactedForLog(body);
    }
  }
  return 0;
}
