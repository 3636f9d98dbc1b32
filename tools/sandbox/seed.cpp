/*
 * Holds the test data the sandbox serves: one merchant with its products, coupons, test cards and
 * past purchases. Seed::builtIn fills it from code, while Seed::load reads a file and hands the
 * parsed JSON to fromJson, which checks each member and throws std::invalid_argument naming the
 * element at fault, such as "cards[2]". toJson writes back the same keys that fromJson reads. The
 * card, product and coupon lookups search linearly and throw std::out_of_range when nothing
 * matches.
 */
#include <velmora/sandbox/seed.hpp>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <velmora/payloads/codec.hpp>

namespace velmora::sandbox {

namespace {

using Status = RequiredFieldPlaceHolderEnum;

// Gives each of the four form fields a status (required, optional or hidden in the seeds below)
// and a fixed display label.
ProductInfo::RequiredField fields(Status name, Status email, Status mobile, Status description) {
  ProductInfo::RequiredField out;
  out.name = {name, "نام و نام خانوادگی"};
  out.email = {email, "ایمیل"};
  out.mobile = {mobile, "شماره موبایل"};
  out.description = {description, "توضیحات"};
  return out;
}

// Keeps only the name, avatar and title for the copy shown with each product; id, domain and logo
// are left out.
ProductInfo::Merchant productMerchant(const SeedMerchant& merchant) {
  return {merchant.name, merchant.avatar, merchant.title};
}

// Every validation failure ends here, so messages read "seed: <where>: <why>", e.g. seed:
// cards[0]: "pan" must be digits.
[[noreturn]] void invalid(const std::string& where, const std::string& why) {
  throw std::invalid_argument("seed: " + where + ": " + why);
}

// Only presence is checked; a null value counts as present, and callers check the type themselves.
const nlohmann::json& member(const nlohmann::json& object, const char* key, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end()) invalid(where, std::string("\"") + key + "\" is missing");
  return *it;
}

// A missing key and an explicit null are treated alike: an error when required, otherwise an empty
// string. Any other non-string value is an error even for an optional key.
std::string text(const nlohmann::json& object, const char* key, const std::string& where,
                 bool required = true) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) invalid(where, std::string("\"") + key + "\" is missing");
    return {};
  }
  if (!it->is_string()) invalid(where, std::string("\"") + key + "\" must be a string");
  return it->get<std::string>();
}

// Only an integral JSON number passes; 5.0 or "5" is refused.
std::int64_t integer(const nlohmann::json& object, const char* key, const std::string& where) {
  const auto& value = member(object, key, where);
  if (!value.is_number_integer()) invalid(where, std::string("\"") + key + "\" must be an integer");
  return value.get<std::int64_t>();
}

// A top-level list may be left out and then reads as empty; the static array lets that case return
// a reference too. Errors use the key itself as the location.
const nlohmann::json& list(const nlohmann::json& document, const char* key) {
  static const nlohmann::json empty = nlohmann::json::array();
  const auto it = document.find(key);
  if (it == document.end()) return empty;
  if (!it->is_array()) invalid(key, "must be an array");
  return *it;
}

// An empty string is not digits, so "" fails every check that uses this.
bool digitsOnly(const std::string& value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first item whose field equals wanted is returned, so with duplicate keys later items can
// never be looked up.
template <class T, class Key>
const T& find(const std::vector<T>& items, Key T::*key, std::string_view wanted, const char* what) {
  for (const auto& item : items) {
    if (item.*key == wanted) return item;
  }
  throw std::out_of_range(std::string("seed: no ") + what + " \"" + std::string(wanted) + "\"");
}

}  // namespace

Seed Seed::builtIn() {
  Seed seed;
  // Merchant fields in order: id, name, title, avatar, domain, logo, the same order fromJson reads
  // them in.
  seed.merchant = {"9f3c2b8e-4a1d-4c6e-8b7a-2d5e6f7a8b9c", "فروشگاه آزمایشی ولمورا",
                   "فروشگاه آزمایشی", "/sandbox/static/merchant.png", "shop.velmora-sandbox.ir",
                   "/sandbox/static/merchant-logo.png"};
  // Every product carries this same copy of the merchant's shown details.
  const auto seller = productMerchant(seed.merchant);

  seed.products.push_back(
      {"course101",
       ProductInfo{250'000, "دوره آموزشی برنامه‌نویسی", seller,
                   fields(Status::required, Status::required, Status::optional, Status::optional),
                   {false, true, true, std::nullopt}}});
  seed.products.push_back(
      {"ebook202",
       ProductInfo{90'000, "کتاب الکترونیکی", seller,
                   fields(Status::optional, Status::required, Status::hidden, Status::hidden),
                   {false, true, true, std::string("sandbox")}}});
  // No title (std::nullopt), and all four form fields hidden.
  seed.products.push_back(
      {"donate303",
       ProductInfo{50'000, std::nullopt, seller,
                   fields(Status::hidden, Status::hidden, Status::hidden, Status::hidden),
                   {false, true, false, std::nullopt}}});

  // The last two are misconfigured on purpose: one discount exceeds the price, one is negative.
  seed.coupons = {{"OFF50", "course101", 50'000},    {"EBOOK10", "ebook202", 9'000},
                  {"WELCOME", "", 10'000},           {"TOOMUCH", "course101", 300'000},
                  {"NEGATIVE", "course101", -10'000}};

  // Columns follow fromJson's order: label, pan, cvv2, expire year, expire month, balance, expired
  // flag, mobile. Only "expired" has the flag set; the other rows differ in number, balance and
  // dates.
  seed.cards = {
      {"approved", "6037991122334455", "123", "1406", "12", 1'000'000'000'000, false, "09120000001"},
      {"second", "6219865566778890", "456", "1405", "07", 500'000'000, false, "09120000002"},
      {"insufficient_funds", "6104339988776658", "789", "1407", "03", 1'000, false, "09120000003"},
      {"expired", "6273534433221103", "321", "1401", "06", 1'000'000'000, true, "09120000004"},
      {"bad_luhn", "5892101234567890", "111", "1405", "01", 1'000'000'000, false, "09120000005"},
  };

  // The second purchase's 81'000 equals the 90'000 given for ebook202 minus the 9'000 of EBOOK10;
  // the first pays the full 250'000.
  seed.purchases = {
      {"course101", "A00000000000000000000000000000000101", 250'000, "2025-03-10 09:15:00",
       "6219865566778890", "09121234567", "sara@example.com"},
      {"ebook202", "A00000000000000000000000000000000202", 81'000, "2025-04-02 18:40:12",
       "6037991122334455", "09351112233", "reza@example.com"},
  };
  return seed;
}

Seed Seed::fromJson(const nlohmann::json& document) {
  if (!document.is_object()) invalid("(root)", "must be an object");
  Seed seed;
  // merchant is the only top-level member that must be present, and all six of its strings are
  // required.
  const auto& merchant = member(document, "merchant", "(root)");
  if (!merchant.is_object()) invalid("merchant", "must be an object");
  seed.merchant = {text(merchant, "id", "merchant"),     text(merchant, "name", "merchant"),
                   text(merchant, "title", "merchant"),  text(merchant, "avatar", "merchant"),
                   text(merchant, "domain", "merchant"), text(merchant, "logo", "merchant")};

  const auto seller = productMerchant(seed.merchant);
  const auto& products = list(document, "products");
  for (std::size_t i = 0; i < products.size(); ++i) {
    const std::string where = "products[" + std::to_string(i) + "]";
    if (!products[i].is_object()) invalid(where, "must be an object");
    // Works on a copy so the id can be taken out and the seed merchant put in before the rest is
    // decoded; any merchant the file gives for a product is overwritten.
    nlohmann::json info = products[i];
    const std::string id = text(info, "id", where);
    info.erase("id");
    info["merchant"] = payloads::encode(seller);
    try {
      // Decoding errors come back as invalid_argument prefixed with the product's position.
      seed.products.push_back({id, payloads::decode<ProductInfo>(info)});
    } catch (const std::exception& error) {
      invalid(where, error.what());
    }
  }

  const auto& coupons = list(document, "coupons");
  for (std::size_t i = 0; i < coupons.size(); ++i) {
    const std::string where = "coupons[" + std::to_string(i) + "]";
    // Braced initialisers evaluate left to right, so the first bad field in this order is the one
    // reported. product_id may be absent or null and then reads "", as WELCOME has in the built-in
    // seed.
    seed.coupons.push_back({text(coupons[i], "code", where), text(coupons[i], "product_id", where, false),
                            integer(coupons[i], "discount_amount", where)});
  }

  const auto& cards = list(document, "cards");
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const std::string where = "cards[" + std::to_string(i) + "]";
    const auto& card = cards[i];
    // label and mobile are optional; expired starts false and is set only below.
    TestCard out{text(card, "label", where, false), text(card, "pan", where),
                 text(card, "cvv2", where),         text(card, "expire_year", where),
                 text(card, "expire_month", where), integer(card, "balance", where),
                 false,                             text(card, "mobile", where, false)};
    // expired may be left out, but when present it must be a JSON boolean; null is refused.
    if (const auto it = card.find("expired"); it != card.end()) {
      if (!it->is_boolean()) invalid(where, "\"expired\" must be true or false");
      out.expired = it->get<bool>();
    }
    // Format checks only: pan non-empty digits, year exactly four digits (e.g. "1406"), month
    // exactly two (e.g. "03"); the month's value is not range-checked.
    if (!digitsOnly(out.pan)) invalid(where, "\"pan\" must be digits");
    if (out.expire_year.size() != 4 || !digitsOnly(out.expire_year)) invalid(where, "\"expire_year\" must be 4 digits");
    if (out.expire_month.size() != 2 || !digitsOnly(out.expire_month)) invalid(where, "\"expire_month\" must be 2 digits");
    seed.cards.push_back(std::move(out));
  }

  const auto& purchases = list(document, "purchases");
  for (std::size_t i = 0; i < purchases.size(); ++i) {
    const std::string where = "purchases[" + std::to_string(i) + "]";
    const auto& purchase = purchases[i];
    // Read as 64 bits and range-checked before narrowing, so 3'000'000'000 is refused instead of
    // wrapping.
    const auto amount = integer(purchase, "amount", where);
    if (amount < std::numeric_limits<std::int32_t>::min() || amount > std::numeric_limits<std::int32_t>::max()) {
      invalid(where, "\"amount\" must fit 32 bits");
    }
    // card_pan, mobile and email are optional; the date stays text and is not parsed.
    seed.purchases.push_back({text(purchase, "product_id", where), text(purchase, "authority", where),
                              static_cast<std::int32_t>(amount), text(purchase, "date", where),
                              text(purchase, "card_pan", where, false), text(purchase, "mobile", where, false),
                              text(purchase, "email", where, false)});
  }
  return seed;
}

Seed Seed::load(const std::string& path) {
  // The whole file is read into memory unchanged before parsing.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("seed: cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  // With exceptions off, bad JSON yields a discarded value, reported as the same invalid_argument
  // type fromJson throws.
  const auto document = nlohmann::json::parse(content.str(), nullptr, false);
  if (document.is_discarded()) throw std::invalid_argument("seed: " + path + " is not JSON");
  return fromJson(document);
}

// Every member is written, optional strings included, so one read with optional keys missing comes
// back with them as "".
nlohmann::json Seed::toJson() const {
  nlohmann::json out;
  out["merchant"] = {{"id", merchant.id},         {"name", merchant.name},     {"title", merchant.title},
                     {"avatar", merchant.avatar}, {"domain", merchant.domain}, {"logo", merchant.logo}};
  out["products"] = nlohmann::json::array();
  for (const auto& product : products) {
    auto info = payloads::encode(product.info);
    // Dropped because fromJson puts the top-level merchant back into each product.
    info.erase("merchant");
    info["id"] = product.id;
    out["products"].push_back(std::move(info));
  }
  out["coupons"] = nlohmann::json::array();
  for (const auto& coupon : coupons) {
    out["coupons"].push_back(
        {{"code", coupon.code}, {"product_id", coupon.product_id}, {"discount_amount", coupon.discount_amount}});
  }
  out["cards"] = nlohmann::json::array();
  for (const auto& card : cards) {
    out["cards"].push_back({{"label", card.label},
                            {"pan", card.pan},
                            {"cvv2", card.cvv2},
                            {"expire_year", card.expire_year},
                            {"expire_month", card.expire_month},
                            {"balance", card.balance},
                            {"expired", card.expired},
                            {"mobile", card.mobile}});
  }
  out["purchases"] = nlohmann::json::array();
  for (const auto& purchase : purchases) {
    out["purchases"].push_back({{"product_id", purchase.product_id},
                                {"authority", purchase.authority},
                                {"amount", purchase.amount},
                                {"date", purchase.date},
                                {"card_pan", purchase.card_pan},
                                {"mobile", purchase.mobile},
                                {"email", purchase.email}});
  }
  return out;
}

// Each returns a reference into this seed's vectors, valid only while that vector is not changed.
const TestCard& Seed::card(std::string_view label) const { return find(cards, &TestCard::label, label, "card"); }

const SeedProduct& Seed::product(std::string_view id) const {
  return find(products, &SeedProduct::id, id, "product");
}

const SeedCoupon& Seed::coupon(std::string_view code) const {
  return find(coupons, &SeedCoupon::code, code, "coupon");
}

}  // namespace velmora::sandbox
