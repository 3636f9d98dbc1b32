#pragma once

// The one JSON codec of every gateway document. Each payload type lists its fields once:
//
//   struct Meta {
//     std::int64_t code = 0;
//     std::optional<std::string> message;
//     static constexpr std::string_view typeName = "Meta";
//     static constexpr auto fields() { return std::tuple{field("code", &Meta::code), field("message", &Meta::message)}; }
//   };
//
// and the codec applies the common rules to all of them: a field held in std::optional is optional
// (missing or null gives no value; encoding leaves it out), any other field is required (missing,
// null or of another JSON type fails the whole document); unknown keys are ignored; enumerations must
// equal one of their raw strings exactly.
//
// Integers: a number decodes into an integer member only when its exact value, as written, is a
// whole number within the member's range; otherwise the document is refused. "12.0", "1.2e1" and
// "12345678901234567.0" count as whole (12, 12, 12345678901234567); "12.5", "9007199254740993.5" and
// "-9223372036854775809" (for int64) do not. Exactness needs the number's text, so documents are
// read with parseWithExactNumbers (json_numbers.hpp); a float held in a document that was built
// another way is never taken for an integer.

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::payloads {

template <class Owner, class Member>
struct Field {
  std::string_view key;
  Member Owner::*member;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member) {
  return {key, member};
}

// Specialise for an enumeration that travels as a string:
//   template <> struct EnumStrings<E> {
//     static constexpr std::string_view typeName = "E";
//     static constexpr std::array values{std::pair{E::a, std::string_view{"a"}}, ...};
//   };
template <class E>
struct EnumStrings;

template <class T>
concept Record = requires { T::fields(); };

template <class E>
concept StringEnum = std::is_enum_v<E> && requires { EnumStrings<E>::values; };

template <StringEnum E>
constexpr std::string_view rawValue(E value) {
  for (const auto& [v, raw] : EnumStrings<E>::values) {
    if (v == value) return raw;
  }
  return {};
}

template <StringEnum E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
  for (const auto& [v, text] : EnumStrings<E>::values) {
    if (text == raw) return v;
  }
  return std::nullopt;
}

// The name a type goes by in console lines.
template <class T>
constexpr std::string_view typeName() {
  if constexpr (Record<T>) {
    return T::typeName;
  } else {
    return EnumStrings<T>::typeName;
  }
}

// Why a document did not decode; `what()` names the place in the document.
class DecodeError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Where a value sits in the document. It is spelled out ("data.payment_methods[0].icon") only
// when decoding fails, so a document that decodes builds no path text at all.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;               // a member's name
  std::optional<std::size_t> index;   // or an array element's position

  Path member(std::string_view name) const { return {this, name, std::nullopt}; }
  Path element(std::size_t position) const { return {this, {}, position}; }

  std::string str() const {
    if (!parent) return "(root)";
    std::string out = parent->parent ? parent->str() : std::string();
    if (index) return out + "[" + std::to_string(*index) + "]";
    return out.empty() ? std::string(key) : out + "." + std::string(key);
  }
};

[[noreturn]] inline void mismatch(const Path& path, std::string_view expected, const nlohmann::json& j) {
  throw DecodeError("typeMismatch at \"" + path.str() + "\": expected " + std::string(expected) + ", found " +
                    j.type_name());
}

[[noreturn]] inline void corrupted(const Path& path, const std::string& why) {
  throw DecodeError("dataCorrupted at \"" + path.str() + "\": " + why);
}

template <class Int>
Int decodeInteger(const nlohmann::json& j, const Path& path, std::string_view name) {
  using Limits = std::numeric_limits<Int>;
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    const auto v = j.get<std::int64_t>();
    if (v >= Limits::min() && v <= Limits::max()) return static_cast<Int>(v);
  } else if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(Limits::max())) return static_cast<Int>(v);
  } else if (j.is_number_float()) {
    // A float has lost the number's exact value (or never was whole): parseWithExactNumbers has
    // already made every exactly whole number, "12.0" included, an integer.
    corrupted(path, j.dump() + " does not fit " + std::string(name));
  } else {
    mismatch(path, name, j);
  }
  corrupted(path, j.dump() + " does not fit " + std::string(name));
}

template <class T>
T decodeValue(const nlohmann::json& j, const Path& path);

template <class T>
nlohmann::json encodeValue(const T& value);

template <Record T>
T decodeRecord(const nlohmann::json& j, const Path& path) {
  if (!j.is_object()) mismatch(path, "object", j);
  T out{};
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using Member = std::remove_cvref_t<decltype(out.*(f.member))>;
              const Path at = path.member(f.key);
              const auto it = j.find(f.key);
              const bool absent = it == j.end() || it->is_null();
              if constexpr (IsOptional<Member>::value) {
                if (!absent) out.*(f.member) = decodeValue<typename Member::value_type>(*it, at);
              } else {
                if (it == j.end()) throw DecodeError("keyNotFound \"" + std::string(f.key) + "\" at \"" + path.str() + "\"");
                if (absent) throw DecodeError("valueNotFound at \"" + at.str() + "\": null where a value is required");
                out.*(f.member) = decodeValue<Member>(*it, at);
              }
            }(),
            ...);
      },
      T::fields());
  return out;
}

template <class T>
T decodeValue(const nlohmann::json& j, const Path& path) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) mismatch(path, "string", j);
    return j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) mismatch(path, "bool", j);
    return j.get<bool>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return decodeInteger<std::int64_t>(j, path, "int64");
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return decodeInteger<std::int32_t>(j, path, "int32");
  } else if constexpr (StringEnum<T>) {
    if (!j.is_string()) mismatch(path, "string", j);
    const auto& raw = j.get_ref<const std::string&>();
    if (auto v = fromRawValue<T>(raw)) return *v;
    corrupted(path, "\"" + raw + "\" is not a known value");
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) mismatch(path, "array", j);
    T out;
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      out.push_back(decodeValue<typename T::value_type>(j[i], path.element(i)));
    }
    return out;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return j;
  } else {
    static_assert(Record<T>, "a payload field must be a string, bool, int64, int32, string enumeration, array or record");
    return decodeRecord<T>(j, path);
  }
}

template <class T>
nlohmann::json encodeValue(const T& value) {
  if constexpr (StringEnum<T>) {
    return std::string(rawValue(value));
  } else if constexpr (IsVector<T>::value) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) out.push_back(encodeValue(v));
    return out;
  } else if constexpr (Record<T>) {
    nlohmann::json out = nlohmann::json::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& member = value.*(f.member);
                using Member = std::remove_cvref_t<decltype(member)>;
                if constexpr (IsOptional<Member>::value) {
                  if (member) out[std::string(f.key)] = encodeValue(*member);
                } else {
                  out[std::string(f.key)] = encodeValue(member);
                }
              }(),
              ...);
        },
        T::fields());
    return out;
  } else {
    return nlohmann::json(value);
  }
}

}  // namespace detail

// Decodes a whole document; throws DecodeError (or nlohmann::json's errors) when it does not fit.
template <Record T>
T decode(const nlohmann::json& document) {
  return detail::decodeRecord<T>(document, detail::Path{});
}

template <Record T>
nlohmann::json encode(const T& value) {
  return detail::encodeValue(value);
}

// Decoding and encoding of single values: a string enumeration to and from its raw string.
template <StringEnum E>
nlohmann::json encode(E value) {
  return detail::encodeValue(value);
}

template <StringEnum E>
E decode(const nlohmann::json& document) {
  return detail::decodeValue<E>(document, detail::Path{});
}

}  // namespace velmora::payloads
