/*
 * Text services built on ICU. Character counting, slicing and prefix tests point a per-thread
 * character break iterator at a UText that reads the caller's UTF-8 bytes in place. ASCII texts
 * take short cuts in which only CR LF forms a two-byte cluster. Regex matching, number parsing and
 * currency formatting convert to ICU's UTF-16 strings. The locale comes from a mutex-guarded
 * override or else the environment, and each parse or format call reads it again.
 */
#include <velmora/platform/text.hpp>

#include <velmora/platform/utf8.hpp>

#include <unicode/brkiter.h>
#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace velmora::platform::text {
namespace {

bool isASCII(std::string_view text) {
  for (const char c : text) {
    // Every byte at or above 0x80 belongs to a multi-byte sequence or is ill-formed, so only texts
    // without one can count a byte as a character.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Owns a UText that reads UTF-8 in place; byte offsets are its native indexes.
class UTF8Text {
public:
  explicit UTF8Text(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // The UText refers to the caller's bytes without copying, so the viewed string must outlive
    // this object. The offsets it reports are byte offsets into that string.
    utext_openUTF8(&text_, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_FAILURE(status)) throw std::runtime_error("cannot open UTF-8 text");
  }
  ~UTF8Text() { utext_close(&text_); }
  UTF8Text(const UTF8Text&) = delete;
  UTF8Text& operator=(const UTF8Text&) = delete;
  UText* get() { return &text_; }

private:
  UText text_ = UTEXT_INITIALIZER;
};

// Creating a character break iterator loads rule data; each thread keeps one and points it at
// each text in turn.
icu::BreakIterator& characterBreaks(UText* text) {
  // Created on each thread's first call. If creation throws, the thread_local stays uninitialised
  // and the next call tries again.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> created(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !created) throw std::runtime_error("ICU character breaks unavailable");
    return created;
  }();
  UErrorCode status = U_ZERO_ERROR;
  // Each call repoints the thread's one iterator and resets it to the start, so a caller must
  // finish with one text before asking for another.
  iterator->setText(text, status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU cannot iterate the text");
  return *iterator;
}

// Among ASCII characters the only cluster that spans two is CR LF.
std::size_t asciiLength(std::string_view text) {
  std::size_t count = text.size();
  for (std::size_t i = 1; i < text.size(); ++i) {
    // Each CR directly followed by LF removes one from the count: "a\r\n\r\n" has 5 bytes and
    // counts 3.
    if (text[i - 1] == '\r' && text[i] == '\n') --count;
  }
  return count;
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::mutex& localeMutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string>& localeOverride() {
  static std::optional<std::string> value;
  return value;
}

std::string localeFromEnvironment() {
  // The first variable that is set and not empty decides.
  for (const char* name : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string id(value);
    // "fa_IR.UTF-8@modifier": the code set and the modifier mean nothing to ICU's number data.
    id = id.substr(0, id.find_first_of(".@"));
    // A later variable is not consulted, so LC_ALL=C hides LANG.
    if (id.empty() || id == "C" || id == "POSIX") break;
    return icu::Locale::createCanonical(id.c_str()).getName();
  }
  return "en_US_POSIX";
}

// A private-use code point stands in as the currency symbol so that its place in the formatted
// text can be found.
constexpr char16_t kSymbolMark = u'\uE000';

// Spaces and direction marks that a currency pattern keeps beside the symbol.
bool belongsToSymbol(char16_t c) {
  // Besides white space, these are the left-to-right, right-to-left and Arabic letter marks.
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || c == u'\u200E' || c == u'\u200F' || c == u'\u061C';
}

icu::Locale currentICULocale() { return icu::Locale::createCanonical(currentLocale().c_str()); }

}  // namespace

std::size_t length(std::string_view utf8) {
  if (isASCII(utf8)) return asciiLength(utf8);
  UTF8Text text(utf8);
  icu::BreakIterator& breaks = characterBreaks(text.get());
  std::size_t count = 0;
  // Each next() from the start gives one boundary after the first. For "e" followed by a combining
  // accent that is one boundary, so the count is 1.
  for (std::int32_t at = breaks.next(); at != icu::BreakIterator::DONE; at = breaks.next()) ++count;
  return count;
}

std::vector<std::string_view> characters(std::string_view utf8) {
  std::vector<std::string_view> out;
  if (utf8.empty()) return out;
  UTF8Text text(utf8);
  icu::BreakIterator& breaks = characterBreaks(text.get());
  std::size_t start = 0;
  // Boundaries are byte offsets into the UTF-8, so each slice runs from the previous boundary to
  // this one.
  for (std::int32_t at = breaks.next(); at != icu::BreakIterator::DONE; at = breaks.next()) {
    const auto end = static_cast<std::size_t>(at);
    out.push_back(utf8.substr(start, end - start));
    start = end;
  }
  return out;
}

bool hasPrefix(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  // An empty prefix, or one that is the whole text, always ends on a boundary.
  if (prefix.empty() || text.size() == prefix.size()) return true;
  const char last = prefix.back();
  const char next = text[prefix.size()];
  // Between two ASCII characters only CR LF lacks a boundary: "a\r" is not a prefix of "a\r\nb".
  if (static_cast<unsigned char>(last) < 0x80 && static_cast<unsigned char>(next) < 0x80) {
    return !(last == '\r' && next == '\n');
  }
  UTF8Text utext(text);
  // Otherwise ICU decides whether the prefix's byte length is a boundary within the whole text.
  return characterBreaks(utext.get()).isBoundary(static_cast<std::int32_t>(prefix.size()));
}

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(std::string_view pattern) : compiled_(std::make_unique<Compiled>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  compiled_->pattern.reset(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<std::int32_t>(pattern.size()))),
      0, where, status));
  if (U_FAILURE(status) || !compiled_->pattern) {
    throw std::invalid_argument("invalid regular expression: " + std::string(pattern));
  }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::matches(std::string_view text) const {
  // Checked first because converting ill-formed bytes to UTF-16 would substitute replacement
  // characters, which a pattern could then match.
  if (!isValidUTF8(text)) return false;
  // The matcher refers to the subject, which must outlive it.
  const icu::UnicodeString subject =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  // A new matcher per call keeps the compiled pattern the only state that calls share.
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(subject, status));
  if (U_FAILURE(status) || !matcher) return false;
  // matches() needs the whole subject to match, unlike find().
  const bool whole = matcher->matches(status);
  return U_SUCCESS(status) && whole;
}

std::string currentLocale() {
  {
    std::lock_guard lock(localeMutex());
    // An override is returned as given; only the value read from the environment is canonicalised.
    if (localeOverride()) return *localeOverride();
  }
  // The environment is read after the lock is released, and again on every call.
  return localeFromEnvironment();
}

void setCurrentLocale(std::optional<std::string> locale) {
  std::lock_guard lock(localeMutex());
  localeOverride() = std::move(locale);
}

std::optional<std::string> parseNumber(std::string_view text) {
  if (text.empty() || !isValidUTF8(text)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // Built anew on each call, so a change of locale applies to the next parse.
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(currentICULocale(), status));
  if (U_FAILURE(status) || !format) return std::nullopt;
  const icu::UnicodeString subject =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  icu::Formattable number;
  icu::ParsePosition position(0);
  format->parse(subject, number, position);
  // "12abc" stops at index 2 of 5 and gives nothing, as does a parse that sets an error index.
  if (position.getErrorIndex() != -1 || position.getIndex() != subject.length()) return std::nullopt;
  const icu::StringPiece decimal = number.getDecimalNumber(status);
  if (U_FAILURE(status) || decimal.empty()) return std::nullopt;
  return std::string(decimal.data(), static_cast<std::size_t>(decimal.length()));
}

std::optional<std::string> formatCurrency(std::string_view decimal, const CurrencyStyle& style) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale = currentICULocale();
  // Only a DecimalFormat lets the symbols and fraction digits be replaced; any other format gives
  // nothing.
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(locale, UNUM_CURRENCY, status));
  auto* decimalFormat = dynamic_cast<icu::DecimalFormat*>(format.get());
  if (U_FAILURE(status) || decimalFormat == nullptr) return std::nullopt;

  // An empty symbol is stood in for by a private-use mark that is cut out afterwards together
  // with the spacing and direction marks that the locale's pattern put beside the symbol.
  const bool dropSymbol = style.symbol.empty();
  const icu::UnicodeString symbolText =
      dropSymbol ? icu::UnicodeString(kSymbolMark) : icu::UnicodeString::fromUTF8(style.symbol);
  // The copy is edited and then installed, because the format's own symbols are read-only.
  icu::DecimalFormatSymbols symbols(*decimalFormat->getDecimalFormatSymbols());
  symbols.setSymbol(icu::DecimalFormatSymbols::kCurrencySymbol, symbolText);
  decimalFormat->setDecimalFormatSymbols(symbols);
  decimalFormat->setMinimumFractionDigits(style.minimumFractionDigits);
  decimalFormat->setMaximumFractionDigits(style.maximumFractionDigits);

  // A string that is not a decimal number fails here with an error status.
  const icu::Formattable number(
      icu::StringPiece(decimal.data(), static_cast<std::int32_t>(decimal.size())), status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString out;
  decimalFormat->format(number, out, status);
  if (U_FAILURE(status)) return std::nullopt;
  if (dropSymbol) {
    // Searching from the start after each removal handles a pattern that holds the symbol more
    // than once. For RLM, mark, no-break space, "1,234", the removal spans from the RLM through
    // the space and leaves "1,234".
    for (std::int32_t at = out.indexOf(kSymbolMark); at >= 0; at = out.indexOf(kSymbolMark)) {
      std::int32_t begin = at;
      while (begin > 0 && belongsToSymbol(out.charAt(begin - 1))) --begin;
      std::int32_t end = at + 1;
      while (end < out.length() && belongsToSymbol(out.charAt(end))) ++end;
      out.remove(begin, end - begin);
    }
  }
  return toUTF8(out);
}

std::string trimWhitespace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < size) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, size, c);
    // An ill-formed byte (c < 0) stops the trimming just as a non-space character does. No-break
    // space has the White_Space property.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  std::int32_t end = size;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    // Walking back no further than begin keeps the two trims from overlapping; an all-space text
    // gives begin equal to end and an empty result.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace velmora::platform::text
