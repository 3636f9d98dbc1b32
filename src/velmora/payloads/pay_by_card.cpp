/*
 * Gets the card-payment host's base URL from the params text.
 */
#include <velmora/payloads/pay_by_card.hpp>

#include <velmora/gateway/json_extension.hpp>

namespace velmora {

std::string cardHostBaseURL(std::string_view encodedParams) {
  std::string text;
  text.reserve(encodedParams.size());
  for (std::size_t i = 0; i < encodedParams.size();) {
    // Each "%3D" is dropped rather than decoded, so "AB%3D%3D" becomes "AB"; if basse64ToBaseURL
    // yields nothing, the result is empty.
    if (encodedParams.substr(i, 3) == "%3D") {
      i += 3;
    } else {
      text.push_back(encodedParams[i++]);
    }
  }
  return basse64ToBaseURL(text).value_or("");
}

}  // namespace velmora
