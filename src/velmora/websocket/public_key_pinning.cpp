/*
 * Computes public-key pins and checks server chains against them. evaluateTrust first runs
 * verifyChain, so an untrusted chain fails with its X.509 error before any pin is looked at. It
 * then hashes each certificate of the verified chain and succeeds on the first one whose hash is
 * in pins_.
 */
#include <velmora/websocket/public_key_pinning.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace velmora {

std::string PublicKeyPinning::spkiHash(X509* certificate) {
  if (!certificate) return {};
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  unsigned char* der = nullptr;
  // i2d_PUBKEY allocates the DER encoding into der and returns its length, or a non-positive value
  // on failure.
  const int length = key ? i2d_PUBKEY(key, &der) : -1;
  if (length <= 0) return {};
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int digestLength = 0;
  EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), &digestLength, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  // Base64 of the 32-byte digest is 4 * ((32 + 2) / 3) = 44 characters, plus one for the
  // terminating NUL that EVP_EncodeBlock writes.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  const int written = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digestLength));
  // written counts the encoded characters without that NUL.
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(written));
}

void PublicKeyPinning::evaluateTrust(const SecTrust& trust, const std::optional<std::string>& domain,
                                     std::function<void(PinningState)> completion) {
  auto result = verifyChain(trust, domain);
  if (!result.trusted) {
    completion(PinningState::failed(std::move(result.error)));
    return;
  }
  // The chain walked here is the one verification built up to the anchor, not the certificates the
  // peer presented.
  for (const auto& certificate : result.chain) {
    if (pins_.count(spkiHash(certificate.get())) > 0) {
      completion(PinningState::success());
      return;
    }
  }
  completion(PinningState::failed(TrustError(-1, "no pinned public key in the certificate chain")));
}

}  // namespace velmora
