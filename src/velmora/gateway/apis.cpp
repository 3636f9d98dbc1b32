/*
 * Builds the gateway's addresses from one set of host names held in process-wide state. setHosts
 * may replace the defaults only until hosts() is first called, because that call sets a flag under
 * the same mutex and setHosts throws once the flag is set. The three base constants cache their
 * text on first use, while every other address is rebuilt from hosts() on each call.
 */
#include <velmora/gateway/apis.hpp>

#include <velmora/payloads/json_extension.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace velmora::APIs {
namespace {

struct HostState {
  std::mutex mutex;
  Hosts hosts = defaultHosts();
  std::atomic<bool> fixed{false};
};

// A function-local static, so the state is built on first use whatever the static initialisation
// order.
HostState& state() {
  static HostState s;
  return s;
}

}  // namespace

Hosts defaultHosts() {
  return Hosts{VELMORA_HOST_NEXT, VELMORA_HOST_SHORT, VELMORA_HOST_WEB, VELMORA_HOST_TRACK};
}

void setHosts(Hosts hosts) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.fixed) {
    throw std::logic_error("The gateway hosts are already in use and can no longer be changed.");
  }
  s.hosts = std::move(hosts);
}

const Hosts& hosts() {
  auto& s = state();
  // Once the flag is set, the hosts are read without the lock. The first caller takes the mutex,
  // so a concurrent setHosts either finishes before the flag is set or sees the flag and throws.
  if (!s.fixed.load(std::memory_order_acquire)) {
    std::lock_guard lock(s.mutex);
    s.fixed.store(true, std::memory_order_release);
  }
  return s.hosts;
}

const std::string& baseURLNextPG() {
  static const std::string value = "https://" + hosts().next + "/pg/v4";
  return value;
}

const std::string& BASE_URL_SKU() {
  static const std::string value = "https://" + hosts().short_ + "/api/v4";
  return value;
}

const std::string& paymentRequest() {
  static const std::string value = "https://" + hosts().web + "/pg/rest/WebGate/PaymentRequest.json";
  return value;
}

std::string authorityInfo(const std::string& authority) {
  return baseURLNextPG() + "/checkout/" + authority + ".json";
}

std::string payByCard() { return baseURLNextPG() + "/checkout/payByCard.json"; }

std::string verifyPayment() { return baseURLNextPG() + "/checkout/VerificationOrv.json"; }

std::string productInfo(const std::string& id) { return BASE_URL_SKU() + "/velmoraLink/" + id + ".json"; }

std::string autorityProduct(const std::string& id) { return productInfo(id); }

std::string purchaseHistory() { return "https://" + hosts().short_ + "/pg/v4/checkout/PurchaseHistory.json"; }

std::string coupon() { return "https://" + hosts().short_ + "/pg/v4/checkout/CouponInquiry.json"; }

std::optional<platform::URL> startPayURI(const std::string& authority) {
  return platform::URL::parse("https://" + hosts().next + "/pg/StartPay/" + authority);
}

std::optional<platform::URL> socketTracking(const std::string& value) {
  return platform::URL::parse("wss://" + hosts().track + "/pg/" + value);
}

}  // namespace velmora::APIs

namespace velmora {

std::string cardHostBaseURL(std::string_view encodedParams) {
  std::string text;
  text.reserve(encodedParams.size());
  for (std::size_t i = 0; i < encodedParams.size();) {
    // Only that exact three-character sequence is dropped; for example "abc%3D%3D" becomes "abc"
    // before reading.
    if (encodedParams.substr(i, 3) == "%3D") {
      i += 3;
    } else {
      text.push_back(encodedParams[i++]);
    }
  }
  // A failed read yields "" rather than an absent value.
  return basse64ToBaseURL(text).value_or("");
}

}  // namespace velmora
