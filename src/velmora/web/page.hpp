#pragma once

#include <string>
#include <string_view>

namespace velmora::web {

/// The checkout page: one self-contained HTML document (its style and script inline, nothing fetched
/// from elsewhere). It opens a WebSocket to the address of the page followed by "/ws", draws every
/// screen the library sends, right to left, and sends back what the person does as actions (see
/// screen_state.hpp). It keeps no checkout logic of its own.
///
/// It draws the library's screens as a payment page, recognising their views by identifier: the
/// merchant and the amount at the top of the card screen, captions on the payment number and the
/// countdowns, the bank logo inside the card-number field, one primary button a screen, the coupon
/// and expiry screens as sheets with a close button (and Escape), an alert about a field under that
/// field. Every caption over a field is the field's label; fields carry `inputmode`, `autocomplete`
/// and their direction; numbers are written in Persian digits; the keyboard reaches every control
/// and follows the screens as they come and go. A host's own screens are drawn plainly.
std::string_view checkoutPage();

/// The Content-Security-Policy the page is served with: nothing loads or runs but the page's own
/// script and style (allowed by their SHA-256 hashes, not by 'unsafe-inline'), images from data
/// addresses, and a WebSocket to `connectSource`; no base address, no form target, no framing.
std::string pagePolicy(const std::string& connectSource);

}  // namespace velmora::web
