#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Conversions and checks of the texts that the checkout screens show and read. Lengths count
// user-perceived characters; the two patterns are ICU regular expressions that must match the
// whole text.
namespace velmora {

// A signed 64-bit decimal integer: optional "+" or "-", then ASCII digits, within range.
bool isNumeric(std::string_view text);

// Groups of four characters joined by "-"; the last group may be shorter.
std::string toPanFormat(std::string_view text);
// Every "-" removed.
std::string clearPanFormat(std::string_view text);

bool isEmail(std::string_view text);
// Exactly 11 characters beginning with "09".
bool isPhone(std::string_view text);
// Name, dot, two- or three-letter suffix, optional scheme, "www." and path.
bool validURL(std::string_view text);

// The amount with the current locale's grouping separators and no fraction digits nor currency
// symbol; the text unchanged when it is not a number in that locale.
std::string currrency(std::string_view text);

// An address without scheme gets "https:" in front; one beginning with "http" is kept.
std::string toAvatar(std::string_view text);
// Every "0" removed, then every "A".
std::string trimAuthority(std::string_view text);
// True for the library's own deep links ("vexo://...").
bool isOrv(std::string_view text);

// Countdown text "MM:SS"; minutes are not capped (6000 gives "100:00"). A negative duration is
// shown with a leading "-" ("-00:05").
std::string timeFormat(std::int64_t seconds);

}  // namespace velmora

namespace velmora {

// Persian (U+06F0..U+06F9) and Arabic-Indic (U+0660..U+0669) digits as ASCII digits; every other
// character unchanged. A payer's keyboard may type either.
std::string toLatinDigits(std::string_view text);

}  // namespace velmora
