/*
 * Finds a bank by key in a JSON table bundled as a resource. toLocalJsonData reads the file, and
 * decodeTable turns it into banks all or nothing. toBankModel keeps one decoded table per
 * resources directory and searches it.
 */
#include <velmora/payment/bank.hpp>

#include <nlohmann/json.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/log.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace velmora {

std::optional<std::string> toLocalJsonData(const std::string& name) {
  const auto path = platform::Bundle::library().path(name, "json");
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // Catches a file that failed to open as well as a read error; EIO is used when errno is zero.
  if (!in || in.bad()) {
    platform::log("error read local json | error : " + std::string(std::strerror(errno ? errno : EIO)));
    return std::nullopt;
  }
  return text.str();
}

namespace {

// Every entry must decode, or the table is unusable as a whole.
std::optional<std::vector<Bank>> decodeTable(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    const auto document = nlohmann::json::parse(*text);
    // A top-level object or scalar is rejected with this message and is caught below like any
    // decode error.
    if (!document.is_array()) throw std::runtime_error("typeMismatch: the bank table is not an array");
    std::vector<Bank> banks;
    for (const auto& entry : document) banks.push_back(payloads::decode<Bank>(entry));
    return banks;
  } catch (const std::exception& e) {
    platform::log(std::string(Bank::typeName) + " decode json catch : " + e.what());
    return std::nullopt;
  }
}

}  // namespace

std::optional<Bank> toBankModel(const std::string& value) {
  // Screens run on the main loop only, so the cache needs no lock.
  static std::map<std::string, std::vector<Bank>> tables;
  const auto directory = platform::Bundle::library().resourcesDirectory().string();
  auto cached = tables.find(directory);
  if (cached == tables.end()) {
    // A failed read or decode is not cached, so the next call tries again.
    auto table = decodeTable(toLocalJsonData(Keys::banksPan));
    if (!table) return std::nullopt;
    cached = tables.emplace(directory, std::move(*table)).first;
  }
  for (const auto& bank : cached->second) {
    // Linear search; when keys are duplicated, the first entry wins.
    if (bank.key == value) return bank;
  }
  return std::nullopt;
}

}  // namespace velmora
