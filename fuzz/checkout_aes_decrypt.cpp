// The receiving side's decryption of a transport form, from arbitrary text, under an AES-128 or
// AES-256 key (the first byte chooses); the rest of the input, encrypted, must decrypt to itself.
#include <velmora/platform/encryption.hpp>
#include <velmora/platform/log.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {
const bool quiet = [] {
  velmora::platform::setLogSink([](std::string_view) {});
  return true;
}();
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view key = (data[0] & 1) ? "0123456789abcdef0123456789abcdef" : "0123456789abcdef";
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)velmora::aesDecrypt(text, key);
  if (data[0] & 2) {
    const auto sealed = velmora::aesEncrypt(text, key);
    if (!sealed) std::abort();
    const auto opened = velmora::aesDecrypt(*sealed, key);
    // Plaintext that is not UTF-8 is not handed back; anything else comes back unchanged.
    if (opened && *opened != text) std::abort();
  }
  return 0;
}
