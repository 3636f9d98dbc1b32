#pragma once

#include <velmora/websocket/security.hpp>

#include <set>

namespace velmora {

// Pins the server's public keys: a chain passes only when it verifies (system store, the
// trust's anchors, the host name) and one of its certificates, leaf to anchor, carries a key
// whose SHA-256 SubjectPublicKeyInfo hash is pinned. Keys survive certificate renewal, so
// pinning them rather than certificates keeps clients working across reissues.
class PublicKeyPinning : public CertificatePinning {
public:
  // Pins are standard Base64 of the 32-byte SHA-256 of the DER SubjectPublicKeyInfo.
  explicit PublicKeyPinning(std::set<std::string> pins) : pins_(std::move(pins)) {}

  void evaluateTrust(const SecTrust& trust, const std::optional<std::string>& domain,
                     std::function<void(PinningState)> completion) override;

  // The pin of a certificate's public key; empty if the key cannot be encoded.
  static std::string spkiHash(X509* certificate);

  const std::set<std::string>& pins() const { return pins_; }

private:
  std::set<std::string> pins_;
};

}  // namespace velmora
