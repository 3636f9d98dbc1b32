#pragma once

#include <velmora/websocket/security.hpp>

namespace velmora {

// The default accept check and trust evaluation. With `allowSelfSigned` every certificate
// passes without evaluation (for local test servers only).
class FoundationSecurity : public CertificatePinning, public HeaderValidator {
public:
  explicit FoundationSecurity(bool allowSelfSigned = false) : allowSelfSigned(allowSelfSigned) {}

  void evaluateTrust(const SecTrust& trust, const std::optional<std::string>& domain,
                     std::function<void(PinningState)> completion) override;
  std::optional<WSError> validate(const HTTPHeaders& headers, const std::string& key) override;

  // Base64 of the SHA-1 of the key followed by the WebSocket GUID: the accept value for a key.
  static std::string acceptValue(const std::string& key);

  bool allowSelfSigned;
};

}  // namespace velmora
