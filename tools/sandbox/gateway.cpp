/*
 * Runs an in-memory sandbox of a payment gateway on a routing Server: JSON endpoints for creating
 * payment authorities, opening card payments, paying by card with a dynamic password, verifying,
 * coupons, purchase history and product links, plus control endpoints for issued passwords and
 * images. All mutable state lives in Gateway::State behind one mutex, and every installed route
 * holds a shared_ptr to it. A payment runs: paymentRequest or productAuthority creates an
 * authority; payByCard opens a payment keyed by a random token; dynamicPassword queues a password
 * in the outbox; pay checks card, CVV2, expiry and password, debits the balance and opens a
 * verification session; verify issues the receipt once. reset() restores balances and purchases
 * from the seed and drops everything else.
 */
#include <velmora/sandbox/gateway.hpp>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <openssl/crypto.h>

#include <velmora/gateway/apis.hpp>
#include <velmora/gateway/payment_repository.hpp>
#include <velmora/payloads/authority_info.hpp>
#include <velmora/payloads/codec.hpp>
#include <velmora/payloads/pay_by_card.hpp>
#include <velmora/payloads/payment_details.hpp>
#include <velmora/payloads/receipt.hpp>
#include <velmora/payloads/shaparak_pay.hpp>
#include <velmora/payloads/sku_coupon.hpp>
#include <velmora/payloads/sku_purchased.hpp>
#include <velmora/platform/crypto.hpp>
#include <velmora/platform/encryption.hpp>
#include <velmora/sandbox/redaction.hpp>
#include <velmora/sandbox/static_image.hpp>

namespace velmora::sandbox {

namespace {

using Json = nlohmann::json;
using TimePoint = std::chrono::steady_clock::time_point;
namespace crypto = platform::crypto;

// meta.code of a successful answer, and the code paymentRequest returns with a new authority.
constexpr std::int64_t kOk = 100;
// meta.code of an authority's details once a card payment of it went through.
constexpr std::int64_t kPaid = 101;

// Card-switch answers of a declined payment.
constexpr std::int64_t kInvalidCard = 14;
constexpr std::int64_t kTooManyWrongAttempts = 38;
constexpr std::int64_t kInsufficientFunds = 51;
constexpr std::int64_t kExpiredCard = 54;
constexpr std::int64_t kWrongPassword = 55;
constexpr std::int64_t kNoCardRecord = 56;
constexpr std::int64_t kWrongCvv2 = 82;
constexpr std::int64_t kDuplicate = 94;

// A 1x1 transparent PNG: every image of the sandbox that it has no picture for.
constexpr std::string_view kPixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// The gateway's own error document; it deliberately fits none of the success payloads.
Json errorDocument(std::int64_t code, const std::string& message) {
  return {{"errors", {{"code", code}, {"message", message}}}};
}

// A body nested deeper than the limit is refused before it is parsed, like one that is not JSON.
std::optional<Json> objectBody(const Request& request) {
  // The depth limit is checked on the raw text first; parsing with exceptions off yields a
  // discarded value for bad JSON, and arrays or scalars are refused too.
  if (!jsonDepthWithin(request.body)) return std::nullopt;
  auto body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// A member that is present with a type the gateway cannot use. Answered with 400 naming it,
// instead of treating it as missing.
struct WrongFieldType : std::runtime_error {
  WrongFieldType(std::string name, const char* expected)
      : std::runtime_error(name + " must be " + expected), field(std::move(name)) {}
  std::string field;
};

// A string member, "" when it is missing (or null).
std::string stringMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  // Any other type, such as a number or array, is an error rather than an empty string; install()
  // turns it into a 400.
  if (!it->is_string()) throw WrongFieldType(key, "a string");
  return it->get<std::string>();
}

// A whole-number member, nothing when it is missing (or null).
std::optional<std::int64_t> integerMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  // Whole numbers only: 1.0 is refused, and an unsigned value above INT64_MAX is refused rather
  // than read as a negative number.
  if (!it->is_number_integer() ||
      (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    throw WrongFieldType(key, "a whole number");
  }
  return it->get<std::int64_t>();
}

// Each digit comes from crypto::randomBelow; with leadingNonZero the first digit is 1 to 9, so the
// text never starts with 0.
std::string randomDigits(std::size_t count, bool leadingNonZero = false) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out += static_cast<char>('0' + (i == 0 && leadingNonZero ? 1 + crypto::randomBelow(9) : crypto::randomBelow(10)));
  }
  return out;
}

// The first digit is non-zero, so randomNumber(10) always has exactly 10 digits; up to 18 digits
// always fits stoll's int64 range.
std::int64_t randomNumber(std::size_t digits) { return std::stoll(randomDigits(digits, true)); }

bool luhnValid(const std::string& pan) {
  // Only all-digit numbers of 12 or more characters are checked; anything else fails.
  if (pan.size() < 12 || !std::all_of(pan.begin(), pan.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int sum = 0;
  bool twice = false;
  // Luhn check from the rightmost digit, doubling every second digit and subtracting 9 above 9.
  // Example: 1234567812345670 sums to 60 and passes; ending it in 1 gives 61 and fails.
  for (auto it = pan.rbegin(); it != pan.rend(); ++it, twice = !twice) {
    int digit = *it - '0';
    if (twice) digit = digit * 2 > 9 ? digit * 2 - 9 : digit * 2;
    sum += digit;
  }
  return sum % 10 == 0;
}

std::string masked(const std::string& pan) {
  if (pan.size() <= 10) return pan;
  // Keeps the first six and last four digits: a 16-digit number gets six stars; numbers of ten
  // characters or fewer come back unmasked.
  return pan.substr(0, 6) + std::string(pan.size() - 10, '*') + pan.substr(pan.size() - 4);
}

// The library encrypts with its own key first and with the per-payment secret second.
std::optional<std::string> decryptCardField(const std::string& form, const std::string& secret) {
  auto inner = aesDecrypt(form, secret);
  if (!inner) return std::nullopt;
  auto plain = aesDecrypt(*inner, Config::key);
  // The half-decrypted value, still under the library key, is wiped before returning.
  crypto::cleanse(*inner);
  return plain;
}

bool sameSecret(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ; only the length check returns
  // early.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string nowText() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  // gmtime_r gives UTC, so receipt dates are UTC, formatted as year-month-day
  // hours:minutes:seconds.
  gmtime_r(&now, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  return buffer;
}

// One authority, keyed by id in authorities_; amount is fixed at creation and later checks compare
// against it.
struct AuthorityRecord {
  std::string id;
  std::int64_t amount = 0;
  std::string description;
  std::optional<std::string> callbackURL;
  std::string productId;  // empty for a direct payment request
  std::string email;
  std::string mobile;
  std::string tracingKey;
  bool paid = false;                // a card payment of it went through: it is never charged again
  std::optional<Receipt> receipt;  // once verified
};

// One card-payment attempt opened by payByCard; several may exist for one authority, but pay
// refuses all of them once the authority is paid.
struct PaymentRecord {
  std::string token;
  std::string authority;
  std::int64_t id = 0;
  std::string secret;
  TimePoint started;
  bool paid = false;
  std::string sessionId;
  // Set by pay together with sessionId; verify compares it with sameSecret.
  std::string verifyToken;
  std::string cardPan;
  int wrongAttempts = 0;  // wrong CVV2, expiry or dynamic password, together
};

// One dynamic password; pay sets consumed on success, and used or expired entries stay in the
// outbox until reset() but are ignored.
struct IssuedPassword {
  OutboxMessage message;
};

// A purchase-history row; merchantId, card, mobile and email are filter keys, and record is what a
// query returns.
struct Purchase {
  std::string merchantId;
  SkuPurchased record;
  std::string cardPan;
  std::string mobile;
  std::string email;
};

}  // namespace

class Gateway::State {
 public:
  State(Server& server, Seed seed, Clock clock)
      : server_(server), seed_(std::move(seed)), clock_(clock ? std::move(clock) : [] {
          return std::chrono::steady_clock::now();
        }) {
    // The embedded PNG is decoded once and served for any image name staticImage cannot draw.
    const auto png = crypto::base64Decode(kPixelPng);
    pixel_.assign(png->begin(), png->end());
    // reset() fills balances and purchases from the seed, so a new state starts like a reset one.
    reset();
  }

  const Seed& seed() const { return seed_; }

  std::optional<AuthorityStatus> authorityStatus(std::string_view authority) const {
    std::lock_guard lock(mutex_);
    const auto found = authorities_.find(std::string(authority));
    if (found == authorities_.end()) return std::nullopt;
    const auto& record = found->second;
    AuthorityStatus status;
    status.amount = record.amount;
    status.paid = record.paid;
    status.verified = record.receipt.has_value();
    if (record.receipt) status.refId = record.receipt->ref_id;
    // pay refuses once the authority is paid, so this count stays at 0 or 1.
    for (const auto& [token, payment] : payments_) {
      if (payment.authority == record.id && payment.paid) ++status.charges;
    }
    return status;
  }

  std::optional<std::int64_t> balance(std::string_view pan) const {
    std::lock_guard lock(mutex_);
    const auto found = balances_.find(std::string(pan));
    if (found == balances_.end()) return std::nullopt;
    return found->second;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    authorities_.clear();
    payments_.clear();
    sessions_.clear();
    outbox_.clear();
    balances_.clear();
    // Balances return to their seed values, discarding every debit made since.
    for (const auto& card : seed_.cards) balances_[card.pan] = card.balance;
    purchases_.clear();
    for (const auto& p : seed_.purchases) {
      // Seeded purchases all belong to the seed's merchant.
      purchases_.push_back({seed_.merchant.id, {p.product_id, p.authority, p.amount, p.date}, p.card_pan, p.mobile, p.email});
    }
  }

  std::vector<OutboxMessage> outbox(std::string_view pan) const {
    std::lock_guard lock(mutex_);
    std::vector<OutboxMessage> out;
    for (const auto& issued : outbox_) {
      // An empty pan selects every message.
      if (pan.empty() || issued.message.pan == pan) out.push_back(issued.message);
    }
    return out;
  }

  std::string latestPassword(std::string_view pan, std::string_view token) const {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // Searches from the newest message, so the latest usable password wins; consumed or expired
    // ones are skipped, an empty token matches any payment, and "" means none was found.
    for (auto it = outbox_.rbegin(); it != outbox_.rend(); ++it) {
      if (it->message.pan == pan && (token.empty() || it->message.token == token) && !it->message.consumed &&
          now < it->message.expiresAt) {
        return it->message.password;
      }
    }
    return {};
  }

  std::string latestPasswordForAuthority(std::string_view authority, std::string_view pan) const {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // The same search keyed by authority, with the card optional instead of the token.
    for (auto it = outbox_.rbegin(); it != outbox_.rend(); ++it) {
      if (it->message.authority == authority && (pan.empty() || it->message.pan == pan) && !it->message.consumed &&
          now < it->message.expiresAt) {
        return it->message.password;
      }
    }
    return {};
  }

  using Handler = void (State::*)(const Request&, Response&);
  // Each route keeps self, the shared_ptr, so the State lives as long as the server keeps the
  // route. A WrongFieldType thrown in a handler is answered through refuseField with the route's
  // pattern.
  void install(const std::shared_ptr<State>& self) {
    const auto add = [&](const char* method, const char* path, Handler handler) {
      server_.route(method, path, [self, handler, path](const Request& request, Response& response) {
        try {
          ((*self).*handler)(request, response);
        } catch (const WrongFieldType& wrong) {
          // Cleared first so a status, header or body set before the throw does not reach the 400.
          response = Response{};
          refuseField(std::string_view(path), wrong, response);
        }
      });
    };
    // paymentRequest catches its own Amount type error, so only its other members reach the
    // handler here.
    add("POST", R"(/pg/rest/WebGate/PaymentRequest\.json)", &State::paymentRequest);
    add("POST", R"(/pg/v4/checkout/payByCard\.json)", &State::payByCard);
    add("POST", R"(/pg/v4/checkout/VerificationOrv\.json)", &State::verify);
    add("POST", R"(/pg/v4/checkout/CouponInquiry\.json)", &State::couponInquiry);
    add("POST", R"(/pg/v4/checkout/PurchaseHistory\.json)", &State::purchaseHistory);
    // The capture group, read as pathMatches.at(1), is the authority id.
    add("GET", R"(/pg/v4/checkout/([^/]+)\.json)", &State::checkout);
    add("GET", R"(/api/v4/velmoraLink/([^/]+)\.json)", &State::productInfo);
    add("POST", R"(/api/v4/velmoraLink/([^/]+)\.json)", &State::productAuthority);
    add("GET", R"(/card/token/([^/]+)\.json)", &State::paymentDetails);
    add("POST", R"(/card/pay\.json)", &State::pay);
    add("POST", R"(/harim/otp\.json)", &State::dynamicPassword);
    add("GET", R"(/sandbox/outbox)", &State::outboxDocument);
    // Image names are limited to letters, digits, _ and - before staticImage sees them.
    add("GET", R"(/sandbox/static/([A-Za-z0-9_-]+)\.png)", &State::image);
  }

 private:
  // A member of the wrong type, answered in the form of the route that received it.
  static void refuseField(std::string_view route, const WrongFieldType& wrong, Response& response) {
    const std::string message = "نوع فیلد " + wrong.field + " نادرست است: " + wrong.what();
    // The card host answers in its decline shape with switch code 0; other routes get the error
    // document naming the field, and the web gate also gets its Status member.
    if (route.starts_with("/card/pay")) return decline(response, 400, 0, message, "bad_request", 0);
    auto document = errorDocument(-9, message);
    document["errors"]["fields"] = Json::array({wrong.field});
    if (route.starts_with("/pg/rest/WebGate")) document["Status"] = -9;
    response.setJson(document, 400);
  }

  // ---- addresses and shared documents

  // Image values of the seed that start with one "/" live on the sandbox itself.
  std::string absolute(const std::string& value) const {
    // A value like "/a.png" is prefixed with the server's base URL; a protocol-relative "//x" or a
    // full address comes back unchanged.
    return value.starts_with('/') && !value.starts_with("//") ? server_.baseUrl() + value : value;
  }
  // The product screen puts "https:" in front of an address without scheme; the product's avatar
  // is answered that way so the rule is exercised.
  std::string schemeless(const std::string& value) const {
    const std::string full = absolute(value);
    // Only the six characters "https:" are removed, leaving "//host/..."; an address with any
    // other scheme keeps it.
    return full.starts_with("https:") ? full.substr(6) : full;
  }
  std::string cardHost() const { return server_.baseUrl() + "/card/"; }

  User merchantUser() const {
    return {seed_.merchant.name, absolute(seed_.merchant.avatar), seed_.merchant.title};
  }

  // Returns a pointer into seed_, which is const and lives as long as the State.
  const SeedProduct* findProduct(const std::string& id) const {
    const auto it = std::find_if(seed_.products.begin(), seed_.products.end(), [&](const auto& p) { return p.id == id; });
    return it == seed_.products.end() ? nullptr : &*it;
  }

  const TestCard* findCard(const std::string& pan) const {
    const auto it = std::find_if(seed_.cards.begin(), seed_.cards.end(), [&](const auto& c) { return c.pan == pan; });
    return it == seed_.cards.end() ? nullptr : &*it;
  }

  // The discount a coupon gives on a product, as the merchant configured it; nothing when it is
  // not valid there. A misconfigured coupon (below zero or above the price) is answered as it
  // stands, the way a careless gateway would: clients must refuse it themselves.
  std::optional<std::int64_t> discount(const SeedProduct& product, const std::string& code) const {
    // A product without is_coupon_active takes no coupon; a coupon with an empty product_id fits
    // every product, and the first match in seed order wins.
    if (!product.info.request.is_coupon_active) return std::nullopt;
    for (const auto& coupon : seed_.coupons) {
      if (coupon.code == code && (coupon.product_id.empty() || coupon.product_id == product.id)) {
        return coupon.discount_amount;
      }
    }
    return std::nullopt;
  }

  std::string newAuthority() {
    for (;;) {
      // An "A" followed by 35 random digits; it is called with mutex_ held and redrawn when it
      // collides with an existing authority.
      std::string id(1, 'A');
      id += randomDigits(35);
      if (!authorities_.contains(id)) return id;
    }
  }

  std::int64_t remainingSeconds(const PaymentRecord& payment) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_() - payment.started);
    // Clamped at 0 once paymentLifetime has passed; pay treats 0 as expired.
    return std::max<std::int64_t>(0, (paymentLifetime - elapsed).count());
  }

  // ---- the web gate

  void paymentRequest(const Request& request, Response& response) {
    const auto body = objectBody(request);
    // The web gate answers with a Status code in a 200 body rather than an HTTP error status.
    if (!body) return response.setJson({{"Status", -9}});
    if (stringMember(*body, "MerchantID") != seed_.merchant.id) return response.setJson({{"Status", -11}});
    // The web gate's own answer to an amount it cannot use, whatever its type.
    std::optional<std::int64_t> amount;
    try {
      amount = integerMember(*body, "Amount");
    } catch (const WrongFieldType&) {
    }
    // Zero and negative amounts are refused like missing ones.
    if (!amount || *amount <= 0) return response.setJson({{"Status", -3}});

    std::lock_guard lock(mutex_);
    AuthorityRecord record;
    record.id = newAuthority();
    record.amount = *amount;
    record.description = stringMember(*body, "Description");
    // An empty CallbackURL leaves callbackURL unset, so the receipt carries no redirect.
    if (auto callback = stringMember(*body, "CallbackURL"); !callback.empty()) record.callbackURL = callback;
    record.email = stringMember(*body, "Email");
    record.mobile = stringMember(*body, "Mobile");
    record.tracingKey = generateRandomString(20);
    const std::string id = record.id;
    // The id is copied first because record is moved into the map.
    authorities_.emplace(id, std::move(record));
    response.setJson(payloads::encode(Authority{kOk, id}));
  }

  // ---- the checkout API

  void checkout(const Request& request, Response& response) {
    std::lock_guard lock(mutex_);
    const auto found = authorities_.find(request.pathMatches.at(1));
    if (found == authorities_.end()) return response.setJson(errorDocument(-54, "تراکنش یافت نشد."), 404);
    const auto& record = found->second;
    AuthorityInfo info;
    // What became of the payment: the question a client asks when a payment's answer was lost.
    // 100 while the authority waits for its payment; 101 once a card was charged for it, verified
    // or not. The card method says which: active, paid (not verified yet) or verified.
    if (record.receipt) info.meta = {kPaid, std::string("این تراکنش پرداخت و تأیید شده است.")};
    else if (record.paid) info.meta = {kPaid, std::string("این تراکنش پرداخت شده و در انتظار تأیید است.")};
    else info.meta = {kOk, std::string("OK")};
    info.data.amount = record.amount;
    info.data.description = record.description;
    // An authority made from a product link is "sku"; one from the web gate is "regular".
    info.data.type = record.productId.empty() ? "regular" : "sku";
    info.data.payment_methods = {{"shaparak", record.receipt ? "verified" : record.paid ? "paid" : "active",
                                  absolute("/sandbox/static/shaparak.png"), "پرداخت با کارت‌های عضو شتاب",
                                  "پرداخت امن با تمام کارت‌های بانکی عضو شبکه شتاب"}};
    info.data.merchant_info = {absolute(seed_.merchant.avatar), seed_.merchant.name};
    info.data.tracing_key = record.tracingKey;
    response.setJson(payloads::encode(info));
  }

  void payByCard(const Request& request, Response& response) {
    const auto body = objectBody(request);
    if (!body) return response.setJson(errorDocument(-9, "درخواست نامعتبر است."), 400);
    const std::string authority = stringMember(*body, "authority");

    std::lock_guard lock(mutex_);
    if (!authorities_.contains(authority)) return response.setJson(errorDocument(-54, "تراکنش یافت نشد."), 404);
    // Missing headers count as empty strings, and the fingerprint must equal what
    // PaymentRepository::appFingerprint derives from this authority and package.
    const std::string package = request.header("app-package").value_or("");
    const std::string fingerprint = request.header("app-fingerprint").value_or("");
    if (fingerprint != PaymentRepository::appFingerprint(authority, package)) {
      return response.setJson(errorDocument(-403, "اثر انگشت برنامه معتبر نیست."), 403);
    }
    // A paid authority, verified or not, never opens another payment.
    if (const auto& record = authorities_.at(authority); record.paid || record.receipt) {
      return response.setJson(errorDocument(-51, "این تراکنش قبلا پرداخت شده است."), 400);
    }

    PaymentRecord payment;
    payment.token = generateRandomString(32);
    payment.authority = authority;
    // Ids count up from 410001, and reset() leaves the counter as it is; the first payment gets a
    // 32-character secret, the next 16, and so on alternately.
    payment.id = nextPaymentId_++;
    // Both key sizes the card fields may be encrypted with are exercised, one payment each.
    payment.secret = generateRandomString(payment.id % 2 == 0 ? 16 : 32);
    payment.started = clock_();

    const std::string document = Json{{"base_url", cardHost()}}.dump();
    std::string params = crypto::base64Encode(crypto::bytes(document));
    // Each "=" of the base64 padding becomes %3D; the search resumes at the replacement, which
    // holds no "=" to find again.
    for (std::size_t at = params.find('='); at != std::string::npos; at = params.find('=', at)) {
      params.replace(at, 1, "%3D");
    }
    PayByCard answer;
    answer.meta = {kOk, std::string("OK")};
    answer.data.method = "POST";
    answer.data.endpoint = cardHost();
    // The params carry the dynamic-password address, the payment token the card host keys
    // everything on, and the encoded base URL.
    answer.data.params = PayByCard::Data::Params{server_.baseUrl() + "/harim/otp.json", payment.token, params};
    const std::string token = payment.token;
    payments_.emplace(token, std::move(payment));
    response.setJson(payloads::encode(answer));
  }

  void verify(const Request& request, Response& response) {
    const auto body = objectBody(request);
    if (!body) return response.setJson(errorDocument(-9, "درخواست نامعتبر است."), 400);
    std::lock_guard lock(mutex_);
    // A session exists only after pay succeeded, so nothing can be verified before a charge.
    const auto session = sessions_.find(stringMember(*body, "session_id"));
    if (session == sessions_.end()) return response.setJson(errorDocument(-52, "جلسه پرداخت یافت نشد."), 400);
    const auto& payment = payments_.at(session->second);
    auto& record = authorities_.at(payment.authority);
    // The token must equal the one pay issued, and the amount the authority's amount; a missing
    // amount is nullopt and never equals it.
    if (!sameSecret(stringMember(*body, "token"), payment.verifyToken)) {
      return response.setJson(errorDocument(-53, "توکن تایید پرداخت نادرست است."), 400);
    }
    if (integerMember(*body, "amount") != record.amount) {
      return response.setJson(errorDocument(-50, "مبلغ با مبلغ پرداخت‌شده هم‌خوانی ندارد."), 400);
    }
    if (stringMember(*body, "status") != "OK") {
      return response.setJson(errorDocument(-9, "وضعیت پرداخت نامعتبر است."), 400);
    }
    // Only the first successful verify creates the receipt and the purchase row; repeats return
    // the same receipt with the same ref_id.
    if (!record.receipt) {
      Receipt receipt;
      receipt.status = "OK";
      receipt.amount = record.amount;
      receipt.description = record.description;
      receipt.date = nowText();
      receipt.message = "پرداخت با موفقیت انجام شد.";
      receipt.provider = "shaparak";
      receipt.redirect_url = record.callbackURL;
      // A 10-digit reference number with a non-zero first digit.
      receipt.ref_id = randomNumber(10);
      receipt.receipt = ReceiptUser{merchantUser()};
      record.receipt = receipt;
      if (!record.productId.empty()) {
        // Only product authorities enter purchase history, with the card that paid, so card
        // filters can find them.
        purchases_.push_back({seed_.merchant.id,
                              {record.productId, record.id, static_cast<std::int32_t>(record.amount), *receipt.date},
                              payment.cardPan,
                              record.mobile,
                              record.email});
      }
    }
    response.setJson(payloads::encode(ReceiptShaparakData{*record.receipt}));
  }

  void couponInquiry(const Request& request, Response& response) {
    const auto body = objectBody(request);
    if (!body) return response.setJson(errorDocument(-9, "درخواست نامعتبر است."), 400);
    const auto* product = findProduct(stringMember(*body, "product_id"));
    // An unknown product and an unusable code get the same -60 answer; unlike productAuthority,
    // negative or oversized discounts are returned as configured.
    const auto amount = product ? discount(*product, stringMember(*body, "code")) : std::nullopt;
    if (!amount) return response.setJson(errorDocument(-60, "کد تخفیف معتبر نیست."), 404);
    response.setJson(payloads::encode(SKUCouponMeta{{*amount, std::string("کد تخفیف با موفقیت اعمال شد.")}}));
  }

  void purchaseHistory(const Request& request, Response& response) {
    const auto body = objectBody(request);
    if (!body) return response.setJson(errorDocument(-9, "درخواست نامعتبر است."), 400);
    std::optional<std::vector<std::string>> productIds;
    // product_ids as an array of strings filters by product; missing, null or "" means every
    // product; anything else is a type error.
    if (const auto it = body->find("product_ids"); it != body->end() && it->is_array()) {
      productIds.emplace();
      for (const auto& id : *it) {
        if (!id.is_string()) throw WrongFieldType("product_ids", "\"\" or an array of strings");
        productIds->push_back(id.get<std::string>());
      }
    } else if (it != body->end() && !(it->is_string() && it->get<std::string>().empty()) && !it->is_null()) {
      throw WrongFieldType("product_ids", "\"\" or an array of strings");
    }
    Json metadata = Json::object();
    // metadata must be an object when present; its card_pan, mobile and email each filter rows,
    // and an empty one matches all.
    if (const auto it = body->find("metadata"); it != body->end() && !it->is_null()) {
      if (!it->is_object()) throw WrongFieldType("metadata", "an object");
      metadata = *it;
    }
    const std::string cardPan = stringMember(metadata, "card_pan");
    const std::string mobile = stringMember(metadata, "mobile");
    const std::string email = stringMember(metadata, "email");
    // page is zero-based and clamped at 0; per_page defaults to 100, and 0 or below also means
    // 100.
    const std::int64_t page = std::max<std::int64_t>(0, integerMember(*body, "page").value_or(0));
    std::int64_t perPage = integerMember(*body, "per_page").value_or(100);
    if (perPage <= 0) perPage = 100;
    const std::string merchant = stringMember(*body, "merchant_id");

    std::lock_guard lock(mutex_);
    std::vector<SkuPurchased> matches;
    for (const auto& purchase : purchases_) {
      // merchant_id is compared exactly, so a missing or wrong one matches nothing.
      if (purchase.merchantId != merchant) continue;
      if (productIds && std::find(productIds->begin(), productIds->end(), purchase.record.product_id) == productIds->end()) continue;
      // A card filter may be the full number or its masked form.
      if (!cardPan.empty() && cardPan != purchase.cardPan && cardPan != masked(purchase.cardPan)) continue;
      if (!mobile.empty() && mobile != purchase.mobile) continue;
      if (!email.empty() && email != purchase.email) continue;
      matches.push_back(purchase.record);
    }
    // Example: 250 matches with page 2 and per_page 100 give rows 200 to 249; page 3 gives first =
    // last = 250, an empty list.
    const auto first = std::min<std::size_t>(matches.size(), static_cast<std::size_t>(page) * static_cast<std::size_t>(perPage));
    const auto last = std::min<std::size_t>(matches.size(), first + static_cast<std::size_t>(perPage));
    response.setJson(payloads::encode(SkuPurchasedData{std::vector<SkuPurchased>(matches.begin() + first, matches.begin() + last)}));
  }

  // ---- products

  void productInfo(const Request& request, Response& response) {
    // Only the const seed_ is read, so no lock is taken; couponInquiry does the same.
    const auto* product = findProduct(request.pathMatches.at(1));
    if (!product) return response.setJson(errorDocument(-70, "محصول یافت نشد."), 404);
    ProductInfo info = product->info;
    info.merchant = {seed_.merchant.name, schemeless(seed_.merchant.avatar), seed_.merchant.title};
    response.setJson(payloads::encode(ProductInfoData{info}));
  }

  void productAuthority(const Request& request, Response& response) {
    const auto* product = findProduct(request.pathMatches.at(1));
    if (!product) return response.setJson(errorDocument(-70, "محصول یافت نشد."), 404);
    const auto body = objectBody(request);
    if (!body) return response.setJson(errorDocument(-9, "درخواست نامعتبر است."), 400);

    // Mobile is checked only when it is sent: the checkout never sends it.
    const auto& required = product->info.required_fields;
    Json missing = Json::array();
    const auto need = [&](const char* key, RequiredFieldPlaceHolderEnum status, bool onlyWhenSent = false) {
      // A field is checked only when the product marks it required, and mobile only when the body
      // also has the key.
      if (status != RequiredFieldPlaceHolderEnum::required || (onlyWhenSent && !body->contains(key))) return;
      if (stringMember(*body, key).empty()) missing.push_back(key);
    };
    need("name", required.name.status);
    need("email", required.email.status);
    need("mobile", required.mobile.status, true);
    need("description", required.description.status);
    if (!missing.empty()) {
      auto document = errorDocument(-72, "پر کردن فیلدهای اجباری لازم است.");
      document["errors"]["fields"] = missing;
      // Every missing field is listed together in one 422 answer.
      return response.setJson(document, 422);
    }

    const std::string coupon = stringMember(*body, "coupon");
    std::int64_t off = 0;
    if (!coupon.empty()) {
      const auto granted = discount(*product, coupon);
      // Nothing is ever charged for a coupon that would raise the price or pay the buyer.
      if (!granted || *granted < 0 || *granted > product->info.price) {
        return response.setJson(errorDocument(-60, "کد تخفیف معتبر نیست."), 400);
      }
      off = *granted;
    }
    const auto amount = integerMember(*body, "amount");
    // Example: price 50000 with a 10000 coupon requires amount 40000 exactly; a missing amount
    // never matches.
    if (amount != product->info.price - off) {
      return response.setJson(errorDocument(-71, "مبلغ با قیمت محصول هم‌خوانی ندارد."), 400);
    }

    std::lock_guard lock(mutex_);
    AuthorityRecord record;
    record.id = newAuthority();
    record.amount = *amount;
    const std::string typed = stringMember(*body, "description");
    // A typed description wins, then the product's own, then a default built from the product id.
    record.description = !typed.empty() ? typed : product->info.description.value_or("خرید " + product->id);
    record.productId = product->id;
    record.email = stringMember(*body, "email");
    record.mobile = stringMember(*body, "mobile");
    record.tracingKey = generateRandomString(20);
    const std::string id = record.id;
    authorities_.emplace(id, std::move(record));
    response.setJson(payloads::encode(AuthorityProduct{{id}}));
  }

  // ---- the card-payment host

  void paymentDetails(const Request& request, Response& response) {
    std::lock_guard lock(mutex_);
    const auto found = payments_.find(request.pathMatches.at(1));
    if (found == payments_.end()) return response.setJson(errorDocument(-52, "جلسه پرداخت یافت نشد."), 404);
    const auto& payment = found->second;
    // Every payment names an existing authority: only reset() removes authorities, and it clears
    // payments as well.
    const auto& record = authorities_.at(payment.authority);
    PaymentDetails::Data data;
    data.id = payment.id;
    data.amount = record.amount;
    data.description = record.description;
    // The per-payment secret is handed out here; pay expects CVV2 and PIN encrypted with it as the
    // outer layer.
    data.secret = payment.secret;
    data.merchant = Merchant{seed_.merchant.id, seed_.merchant.name, seed_.merchant.domain, absolute(seed_.merchant.logo)};
    data.psp = PSP{absolute("/sandbox/static/shaparak.png"), "شاپرک"};
    data.remaining_time = remainingSeconds(payment);
    response.setJson(payloads::encode(PaymentDetails{data}));
  }

  // The card host's error shape: HTTP status and type in meta, switch code and reference number in
  // data, and the message in both.
  static void decline(Response& response, int status, std::int64_t switchCode, const std::string& message,
                      const std::string& type, std::int64_t rrn) {
    ShaparakPayErrorMeta document;
    document.data = ShaparakPayErrorMeta::ShaparakPayErrorData{message, switchCode, rrn};
    document.meta = ShaparakPayErrorMeta::ShaparakPayError{status, type, message, std::nullopt};
    response.setJson(payloads::encode(document), status);
  }

  static void declineLocked(Response& response, std::int64_t rrn) {
    decline(response, 400, kTooManyWrongAttempts, "تعداد دفعات ورود اطلاعات نادرست کارت بیش از حد مجاز است.", "switch",
            rrn);
  }

  void pay(const Request& request, Response& response) {
    const auto body = objectBody(request);
    if (!body) return decline(response, 400, 0, "درخواست نامعتبر است.", "bad_request", 0);
    std::lock_guard lock(mutex_);
    const auto found = payments_.find(stringMember(*body, "token"));
    if (found == payments_.end()) return decline(response, 404, 0, "جلسه پرداخت یافت نشد.", "session", 0);
    auto& payment = found->second;
    auto& record = authorities_.at(payment.authority);
    // Another payment opened for the same authority may have gone through first.
    if (payment.paid || record.paid || record.receipt) {
      return decline(response, 400, kDuplicate, "این پرداخت قبلا انجام شده است.", "session", 0);
    }
    // Expiry is checked before the attempt limit and before any card data is read.
    if (remainingSeconds(payment) <= 0) {
      return decline(response, 400, 0, "مهلت پرداخت به پایان رسیده است.", "session", 0);
    }

    // A new 12-digit reference is drawn for each attempt, declined or not.
    const std::int64_t rrn = randomNumber(12);
    // Once locked, each further attempt is refused before its card data is read.
    if (payment.wrongAttempts >= Gateway::wrongAttemptLimit) return declineLocked(response, rrn);
    // A guess of the card's secrets counts against the payment; the one that reaches the limit
    // locks it instead of telling the guesser which secret was wrong.
    const auto wrong = [&](std::int64_t code, const std::string& message) {
      // Example with a limit of 3: the first two wrong answers name their cause; the third returns
      // the lock answer instead.
      if (++payment.wrongAttempts >= Gateway::wrongAttemptLimit) return declineLocked(response, rrn);
      decline(response, 400, code, message, "switch", rrn);
    };
    const std::string pan = stringMember(*body, "pan");
    // An invalid or unknown card number does not count as a wrong attempt.
    if (!luhnValid(pan)) return decline(response, 400, kInvalidCard, "شماره کارت نامعتبر است.", "switch", rrn);
    const TestCard* card = findCard(pan);
    if (!card) return decline(response, 400, kNoCardRecord, "کارت در سامانه بانک یافت نشد.", "switch", rrn);

    auto cvv2 = decryptCardField(stringMember(*body, "cvv2"), payment.secret);
    // A CVV2 that fails to decrypt counts as wrong, the same as a mismatch.
    const bool cvv2Matches = cvv2 && sameSecret(*cvv2, card->cvv2);
    if (cvv2) crypto::cleanse(*cvv2);
    if (!cvv2Matches) return wrong(kWrongCvv2, "کد CVV2 نادرست است.");

    // An expired test card is declined after the CVV2 check and before the expiry fields are
    // compared, without counting an attempt.
    if (card->expired) return decline(response, 400, kExpiredCard, "تاریخ اعتبار کارت به پایان رسیده است.", "switch", rrn);
    const std::string year = stringMember(*body, "expire_year");
    // For a four-digit stored year, its last two digits or all four match; the month must equal
    // the stored text exactly, so "3" and "03" differ.
    const bool expiryMatches = (year == card->expire_year.substr(2) || year == card->expire_year) &&
                               stringMember(*body, "expire_month") == card->expire_month;
    if (!expiryMatches) return wrong(kExpiredCard, "تاریخ انقضای کارت نادرست است.");

    auto pin = decryptCardField(stringMember(*body, "pin"), payment.secret);
    IssuedPassword* password = nullptr;
    const auto now = clock_();
    // Only an unconsumed, unexpired password issued for this card and this payment token can
    // match; the newest one is used.
    for (auto it = outbox_.rbegin(); pin && it != outbox_.rend(); ++it) {
      if (it->message.pan == pan && it->message.token == payment.token && !it->message.consumed &&
          now < it->message.expiresAt && sameSecret(*pin, it->message.password)) {
        password = &*it;
        break;
      }
    }
    if (pin) crypto::cleanse(*pin);
    if (!password) return wrong(kWrongPassword, "رمز دوم پویا نادرست است یا منقضی شده است.");

    // findCard passed and reset() gives every seed card an entry, so operator[] finds an existing
    // balance.
    auto& balance = balances_[pan];
    // Insufficient funds does not count as a wrong attempt, and the password stays unconsumed.
    if (balance < record.amount) return decline(response, 400, kInsufficientFunds, "موجودی حساب کافی نیست.", "switch", rrn);

    // From here the payment is committed: debit, consume the password, mark payment and authority
    // paid, and open a verification session under a new id.
    balance -= record.amount;
    password->message.consumed = true;
    payment.paid = true;
    record.paid = true;
    payment.cardPan = pan;
    payment.sessionId = generateRandomString(24);
    payment.verifyToken = generateRandomString(40);
    sessions_[payment.sessionId] = payment.token;

    ShaparakPayData answer;
    answer.data = {payment.sessionId, payment.verifyToken, "تراکنش با موفقیت انجام شد.", record.amount,
                   crypto::hexLower(crypto::sha256(crypto::bytes(pan))), masked(pan), remainingSeconds(payment), rrn};
    response.setJson(payloads::encode(answer));
  }

  // ---- the dynamic-password service

  void dynamicPassword(const Request& request, Response& response) {
    const auto body = objectBody(request);
    if (!body) return response.setJson(errorDocument(-9, "درخواست نامعتبر است."), 400);
    const std::string pan = stringMember(*body, "pan");
    const std::string token = stringMember(*body, "token");
    std::lock_guard lock(mutex_);
    // An unknown payment token gets 403 and an unknown card 404.
    if (!payments_.contains(token)) return response.setJson(errorDocument(-52, "جلسه پرداخت یافت نشد."), 403);
    if (!findCard(pan)) return response.setJson(errorDocument(-56, "کارت در سامانه بانک یافت نشد."), 404);
    const auto now = clock_();
    const bool stillValid = std::any_of(outbox_.begin(), outbox_.end(), [&](const IssuedPassword& issued) {
      return issued.message.pan == pan && issued.message.token == token && !issued.message.consumed &&
             now < issued.message.expiresAt;
    });
    // One live password per card and payment: a new one is refused with 429 until the previous one
    // is consumed or expires.
    if (stillValid) {
      return response.setJson(errorDocument(-29, "رمز پویای قبلی هنوز معتبر است؛ پس از پایان زمان آن دوباره درخواست کنید."), 429);
    }
    // Six random digits that expire dynamicPasswordLifetime from now, tied to the payment's
    // authority for the control endpoints.
    outbox_.push_back({{pan, randomDigits(6), now + dynamicPasswordLifetime, false, token, payments_.at(token).authority}});
    response.setJson({{"meta", {{"code", kOk}, {"message", "رمز پویا برای دارنده کارت ارسال شد."}}}});
  }

  // ---- control endpoints

  void outboxDocument(const Request& request, Response& response) {
    // The card may be named whole or masked ("603799******4455"): a reader that knows the payment
    // need not put a card number in an address.
    const std::string pan = request.queryParam("pan").value_or("");
    const std::string token = request.queryParam("token").value_or("");
    const std::string authority = request.queryParam("authority").value_or("");
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // Expiry is kept on the steady clock, so the wall-clock time is rebuilt as now plus the time
    // left; expires_at is seconds since the epoch and may lie in the past.
    const auto wallNow = std::chrono::system_clock::now();
    Json list = Json::array();
    for (const auto& issued : outbox_) {
      const auto& message = issued.message;
      if (!pan.empty() && message.pan != pan && masked(message.pan) != pan) continue;
      if ((!token.empty() && message.token != token) || (!authority.empty() && message.authority != authority)) continue;
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(message.expiresAt - now);
      const auto expiresAt = std::chrono::duration_cast<std::chrono::seconds>((wallNow + left).time_since_epoch());
      // Listed numbers are always masked, whatever form the filter used.
      list.push_back({{"pan", masked(message.pan)},
                      {"authority", message.authority},
                      {"password", message.password},
                      {"expires_at", expiresAt.count()},
                      {"expires_in", std::max<std::int64_t>(0, left.count())},
                      {"consumed", message.consumed},
                      {"valid", !message.consumed && now < message.expiresAt}});
    }
    response.setJson(list);
  }

  void image(const Request& request, Response& response) {
    const auto drawn = staticImage(request.pathMatches.at(1));
    // An unknown name gets the one-pixel PNG instead of an error.
    const auto& png = drawn ? *drawn : pixel_;
    response.body.assign(png.begin(), png.end());
    response.setHeader("Content-Type", "image/png");
  }

  Server& server_;
  const Seed seed_;
  const Clock clock_;
  std::vector<std::uint8_t> pixel_;

  // Guards every member below; the members above are not changed after construction.
  mutable std::mutex mutex_;
  std::map<std::string, AuthorityRecord> authorities_;
  std::map<std::string, PaymentRecord> payments_;  // by token
  std::map<std::string, std::string> sessions_;    // verification session id -> payment token
  std::vector<IssuedPassword> outbox_;
  std::map<std::string, std::int64_t> balances_;  // by card number
  std::vector<Purchase> purchases_;
  std::int64_t nextPaymentId_ = 410'001;
};

Gateway::Gateway(Server& server, Seed seed, Clock clock)
    : state_(std::make_shared<State>(server, std::move(seed), std::move(clock))) {
  // install needs the shared_ptr itself so each route can keep the State alive.
  state_->install(state_);
}

Gateway::~Gateway() = default;

const Seed& Gateway::seed() const { return state_->seed(); }

std::vector<OutboxMessage> Gateway::outbox(std::string_view pan) const { return state_->outbox(pan); }

std::string Gateway::latestPassword(std::string_view pan, std::string_view token) const {
  return state_->latestPassword(pan, token);
}

std::string Gateway::latestPasswordForAuthority(std::string_view authority, std::string_view pan) const {
  return state_->latestPasswordForAuthority(authority, pan);
}

void Gateway::reset() { state_->reset(); }

std::optional<AuthorityStatus> Gateway::authorityStatus(std::string_view authority) const {
  return state_->authorityStatus(authority);
}

std::optional<std::int64_t> Gateway::balance(std::string_view pan) const { return state_->balance(pan); }

}  // namespace velmora::sandbox
