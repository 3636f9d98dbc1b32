#pragma once

#include "card_payer.hpp"

#include <velmora/sandbox/redaction.hpp>

#include <gmock/gmock.h>

#include <string>

namespace velmora::testing {

// Fails the test when `text` (a file the library wrote, say) gives away anything of the card: its
// number whole or masked, its CVV2 or expiry as values, the dynamic password, or a member named
// like a card field.
inline void expectNoCardData(const std::string& text, const demo::CardInput& card, const std::string& password) {
  using ::testing::HasSubstr;
  using ::testing::Not;
  SCOPED_TRACE(text);
  EXPECT_THAT(text, Not(HasSubstr(card.pan)));
  EXPECT_THAT(text, Not(HasSubstr(sandbox::maskPan(card.pan))));
  EXPECT_THAT(text, Not(HasSubstr(card.pan.substr(card.pan.size() - 4) + "\"")));
  if (!password.empty()) {
    EXPECT_THAT(text, Not(HasSubstr(password)));
  }
  EXPECT_THAT(text, Not(HasSubstr("\"" + card.cvv2 + "\"")));
  EXPECT_THAT(text, Not(HasSubstr(card.year + "/" + card.month)));
  EXPECT_THAT(text, Not(HasSubstr("\"" + card.year.substr(2) + "\"")));
  for (const auto* key : {"pan", "cvv2", "pin", "expire", "card", "password", "secret"}) {
    EXPECT_THAT(text, Not(HasSubstr(std::string("\"") + key))) << key;
  }
}

}  // namespace velmora::testing
