/*
 * Checks the server's Sec-WebSocket-Accept against the key the client sent, and decides on a
 * server certificate through verifyChain unless self-signed certificates are allowed. acceptValue
 * computes the expected header value from the key, and validate compares the received value with
 * it.
 */
#include <velmora/websocket/foundation_security.hpp>

#include <velmora/websocket/http_headers.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace velmora {

std::string FoundationSecurity::acceptValue(const std::string& key) {
  // The key is used exactly as given, with no trimming, followed by the fixed GUID of RFC 6455.
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr);
  // Room for the Base64 of the 20-byte digest: 4*((20+2)/3) = 28 characters, plus the terminating
  // zero that EVP_EncodeBlock writes.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  // The returned count leaves out the terminating zero, so the string holds the 28 characters.
  const int written = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(written));
}

std::optional<WSError> FoundationSecurity::validate(const HTTPHeaders& headers, const std::string& key) {
  // Without this header nothing shows that the server read our key: RFC 6455 section 4.1 makes
  // its absence a failure like a wrong value.
  const std::string* found = findHeader(headers, HTTPWSHeader::acceptName);
  if (!found) {
    return WSError(ErrorType::securityError, "accept header missing",
                   static_cast<std::uint16_t>(SecurityErrorCode::acceptFailed));
  }
  // Whitespace around the received value is ignored; the comparison itself is exact and
  // case-sensitive.
  if (trimHTTPWhitespace(*found) != acceptValue(key)) {
    return WSError(ErrorType::securityError, "accept header doesn't match",
                   static_cast<std::uint16_t>(SecurityErrorCode::acceptFailed));
  }
  return std::nullopt;
}

void FoundationSecurity::evaluateTrust(const SecTrust& trust, const std::optional<std::string>& domain,
                                       std::function<void(PinningState)> completion) {
  // domain is not consulted on this path.
  if (allowSelfSigned) {
    completion(PinningState::success());
    return;
  }
  auto result = verifyChain(trust, domain);
  completion(result.trusted ? PinningState::success() : PinningState::failed(std::move(result.error)));
}

}  // namespace velmora
