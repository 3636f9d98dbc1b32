#pragma once

#include <velmora/gateway/apis.hpp>  // Keys::banksPan
#include <velmora/payloads/codec.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// One issuer of the local bank table: its six-digit card prefix and its logo resource.
struct Bank {
  std::string key;
  std::string bank;
  std::string name;
  std::string logo;
  std::string backgroundColor;

  static constexpr std::string_view typeName = "Bank";
  static constexpr auto fields() {
    return std::tuple{payloads::field("key", &Bank::key), payloads::field("bank", &Bank::bank),
                      payloads::field("name", &Bank::name), payloads::field("logo", &Bank::logo),
                      payloads::field("backgroundColor", &Bank::backgroundColor)};
  }
};

// The library resource `name`.json as text: none when it is missing (silently) or unreadable (one
// console line).
std::optional<std::string> toLocalJsonData(const std::string& name);

// The first entry of the library's bank table whose key equals `value` exactly; none when there is
// no such entry or no usable table. The table is read once per resources folder.
std::optional<Bank> toBankModel(const std::string& value);

}  // namespace velmora
