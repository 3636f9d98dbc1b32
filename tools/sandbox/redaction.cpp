/*
 * Masks card data in a recorded exchange, judging each value by the name it sits under.
 * Card-number names are cut to their first six and last four characters, and secret-bearing names
 * are replaced by kRedactedMarker. Any other value only has its Luhn-valid digit runs masked.
 * redact() applies this to the path, the query pairs, the headers and both bodies; a body is
 * walked as JSON when it parses within the depth limit, otherwise as form pairs or plain text.
 */
#include <velmora/sandbox/redaction.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

namespace velmora::sandbox {

namespace {

using Json = nlohmann::ordered_json;

enum class Kind { keep, pan, drop };

// Lower-cases and turns '-' into '_', so "Card-Number" and "card_number" compare equal.
std::string normalised(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    out += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

Kind kindOf(std::string_view name) {
  static constexpr std::array<std::string_view, 5> panNames = {"pan", "card_pan", "cardpan", "card_number",
                                                               "cardnumber"};
  static constexpr std::array<std::string_view, 16> dropNames = {
      "cvv2",     "cvv",          "pin",         "expire_month", "expire_year", "expiry",
      "exp_month", "exp_year",    "expiration",  "card_hash",    "otp_code",    "authorization",
      "cookie",   "set_cookie",   "proxy_authorization", "x_api_key"};
  // Only exact names count for the two lists, but any name containing "password" or "secret" is
  // dropped, so "client_secret_key" drops too.
  const std::string key = normalised(name);
  if (std::find(panNames.begin(), panNames.end(), key) != panNames.end()) return Kind::pan;
  if (std::find(dropNames.begin(), dropNames.end(), key) != dropNames.end()) return Kind::drop;
  if (key.find("password") != std::string::npos || key.find("secret") != std::string::npos) return Kind::drop;
  return Kind::keep;
}

bool luhnValid(std::string_view digits) {
  int sum = 0;
  bool twice = false;
  // Every second digit from the right is doubled, with 9 taken off above 9: a 7 in a doubled place
  // adds 5.
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, twice = !twice) {
    int digit = *it - '0';
    if (twice) digit = digit * 2 > 9 ? digit * 2 - 9 : digit * 2;
    sum += digit;
  }
  return sum % 10 == 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Masks every run of 13..19 digits that could be a card number; true when it changed anything.
bool maskCardNumbersIn(std::string& text) {
  bool changed = false;
  for (std::size_t i = 0; i < text.size();) {
    if (!isDigit(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && isDigit(text[end])) ++end;
    const std::size_t length = end - i;
    // A 16-digit run that passes keeps its first six and last four digits with six '*' between;
    // runs of other lengths, and runs failing the check, are left whole.
    if (length >= 13 && length <= 19 && luhnValid(std::string_view(text).substr(i, length))) {
      std::fill(text.begin() + static_cast<std::ptrdiff_t>(i + 6), text.begin() + static_cast<std::ptrdiff_t>(end - 4), '*');
      changed = true;
    }
    i = end;
  }
  return changed;
}

// The replacement for a value of this kind, or nothing to keep it (after masking card numbers).
bool redactValue(Kind kind, std::string& value) {
  switch (kind) {
    case Kind::pan: {
      std::string masked = maskPan(value);
      const bool changed = masked != value;
      value = std::move(masked);
      return changed;
    }
    case Kind::drop:
      if (value == kRedactedMarker) return false;
      value = std::string(kRedactedMarker);
      return true;
    case Kind::keep:
      return maskCardNumbersIn(value);
  }
  return false;
}

// Depth is bounded by jsonDepthWithin before a document gets here.
bool redactJson(Json& node, Kind inherited) {
  bool changed = false;
  if (node.is_object()) {
    for (auto& [key, value] : node.items()) {
      // A key of kind pan or drop sets the kind for everything beneath it; a kept key passes on
      // whatever its parent had.
      const Kind kind = kindOf(key);
      changed = redactJson(value, kind == Kind::keep ? inherited : kind) || changed;
    }
  } else if (node.is_array()) {
    for (auto& element : node) changed = redactJson(element, inherited) || changed;
  } else if (inherited == Kind::drop) {
    if (node != std::string(kRedactedMarker)) {
      node = std::string(kRedactedMarker);
      changed = true;
    }
  } else if (node.is_string() || inherited == Kind::pan) {
    std::string text = node.is_string() ? node.get<std::string>() : node.dump();
    if (redactValue(inherited, text)) {
      node = std::move(text);
      changed = true;
    }
  }
  return changed;
}

// name=value&... with each value judged by its name; the text keeps its form otherwise.
bool redactPairs(std::string& text) {
  bool changed = false;
  std::string out;
  std::size_t start = 0;
  // Using <= lets a trailing '&' yield a final empty pair, so "a=1&" is rebuilt with its '&'.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    std::string pair = text.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos) {
      std::string value = pair.substr(eq + 1);
      if (redactValue(kindOf(pair.substr(0, eq)), value)) {
        pair = pair.substr(0, eq + 1) + value;
        changed = true;
      }
    } else {
      changed = maskCardNumbersIn(pair) || changed;
    }
    out += pair;
    if (end == text.size()) break;
    out += '&';
    start = end + 1;
  }
  if (changed) text = std::move(out);
  return changed;
}

bool looksLikeForm(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    // The value is normalised too, which is why the media type is compared with underscores; a
    // charset or other parameter after it still matches.
    if (normalised(name) == "content_type" && normalised(value).starts_with("application/x_www_form_urlencoded")) {
      return true;
    }
  }
  return false;
}

void redactBody(std::string& body, bool form) {
  if (body.empty()) return;
  // Depth is checked before parsing, so the recursive walk stays shallow. A body that parses as
  // JSON is never handled as a form, and it is re-serialised, with invalid UTF-8 replaced, only
  // when something changed.
  if (jsonDepthWithin(body)) {
    Json document = Json::parse(body, nullptr, false);
    if (!document.is_discarded()) {
      if (redactJson(document, Kind::keep)) {
        body = document.dump(-1, ' ', false, Json::error_handler_t::replace);
      }
      return;
    }
  }
  if (form) {
    redactPairs(body);
  } else {
    maskCardNumbersIn(body);
  }
}

}  // namespace

std::string maskPan(std::string_view pan) {
  // Works on length alone: 16 characters give six kept, six '*' and four kept, and under 13 the
  // whole value becomes the marker.
  if (pan.size() < 13) return std::string(kRedactedMarker);
  return std::string(pan.substr(0, 6)) + std::string(pan.size() - 10, '*') + std::string(pan.substr(pan.size() - 4));
}

void redact(Exchange& exchange) {
  maskCardNumbersIn(exchange.path);
  redactPairs(exchange.query);
  for (auto& [name, value] : exchange.headers) redactValue(kindOf(name), value);
  redactBody(exchange.body, looksLikeForm(exchange.headers));
  redactBody(exchange.responseBody, false);
}

bool jsonDepthWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Fails as soon as nesting passes the limit. Brackets inside strings are not counted,
      // escaped quotes included, and a closer at depth 0 is ignored.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace velmora::sandbox
