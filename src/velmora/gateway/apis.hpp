#pragma once

#include <velmora/platform/url.hpp>

#include <optional>
#include <string>
#include <string_view>

// Every fixed address of the gateway. Arguments are inserted exactly as given: no escaping,
// trimming or validation.
namespace velmora::APIs {

// The gateway's four hosts (names only: no scheme, no path). They default to the build's
// settings and may be replaced once, before any address is first built; a later change is
// refused with std::logic_error so that no request can go to a half-switched gateway.
struct Hosts {
  std::string next;   // checkout API under /pg/v4 and the browser start page
  std::string short_; // product links under /api/v4, purchase history and coupons
  std::string web;    // the web-gate payment request
  std::string track;  // the publish/subscribe WebSocket tracking channel
};

Hosts defaultHosts();
void setHosts(Hosts hosts);
// The hosts in use; the first call fixes them.
const Hosts& hosts();

// Constants, computed once on first use.
const std::string& baseURLNextPG();
const std::string& BASE_URL_SKU();
const std::string& paymentRequest();

std::string authorityInfo(const std::string& authority);
std::string payByCard();
std::string verifyPayment();
std::string productInfo(const std::string& id);
std::string autorityProduct(const std::string& id);
std::string purchaseHistory();
std::string coupon();

// Parsed addresses for hosts that open the gateway's pages; absent when the argument does not
// make a valid address (a space, for example).
std::optional<platform::URL> startPayURI(const std::string& authority);
std::optional<platform::URL> socketTracking(const std::string& value);

}  // namespace velmora::APIs

namespace velmora {

// The card-payment host's base address from the encoded address document of a pay-by-card answer:
// every "%3D" is dropped (padding written URL-escaped), the rest read with basse64ToBaseURL; ""
// when nothing usable comes out.
std::string cardHostBaseURL(std::string_view encodedParams);

}  // namespace velmora

namespace velmora::Config {
// The library's symmetric key for the first encryption stage of card fields.
inline const std::string key = "T4q9wLmZ2rBx7KdE";
}  // namespace velmora::Config

namespace velmora::Keys {
// Base name of the bundled JSON resource that lists the banks' card-number prefixes.
inline const std::string banksPan = "banks_pan";
}  // namespace velmora::Keys
