#pragma once

#include <velmora/websocket/http_handler.hpp>
#include <velmora/websocket/ws_error.hpp>

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace velmora {

enum class SecurityErrorCode : std::uint16_t { acceptFailed = 1, pinningFailed = 2 };

// The server's side of a TLS handshake as trust evaluation sees it: the certificate chain the
// peer presented, leaf first, plus any anchors trusted besides the system store (a private CA,
// a test root). Copies share the certificates.
struct SecTrust {
  std::vector<std::shared_ptr<X509>> certificates;
  std::vector<std::shared_ptr<X509>> anchors;
  bool useSystemStore = true;

  // Takes a reference of its own on the certificate.
  static std::shared_ptr<X509> retain(X509* certificate);
  // The chain of a TLS connection or a verification context (leaf first).
  static SecTrust fromChain(const STACK_OF(X509) * chain);
};

// Why a chain was not trusted: the X.509 verification error code (or -1 when the chain verified
// but another rule refused it) and its text.
class TrustError : public std::runtime_error {
public:
  TrustError(long code, const std::string& description) : std::runtime_error(description), code(code) {}
  long code;
};

struct PinningState {
  struct Success {};
  struct Failed {
    std::optional<TrustError> error;
  };
  std::variant<Success, Failed> value;

  static PinningState success() { return {Success{}}; }
  static PinningState failed(std::optional<TrustError> error) { return {Failed{std::move(error)}}; }
  bool isSuccess() const { return std::holds_alternative<Success>(value); }
  const TrustError* error() const {
    const auto* f = std::get_if<Failed>(&value);
    return f && f->error ? &*f->error : nullptr;
  }
};

class FoundationSecurityError : public std::runtime_error {
public:
  enum class Kind { invalidRequest };
  explicit FoundationSecurityError(Kind kind = Kind::invalidRequest)
      : std::runtime_error("invalid request"), kind(kind) {}
  Kind kind;
};

class CertificatePinning {
public:
  virtual ~CertificatePinning() = default;
  // May complete before returning.
  virtual void evaluateTrust(const SecTrust& trust, const std::optional<std::string>& domain,
                             std::function<void(PinningState)> completion) = 0;
};

class HeaderValidator {
public:
  virtual ~HeaderValidator() = default;
  virtual std::optional<WSError> validate(const HTTPHeaders& headers, const std::string& key) = 0;
};

// The outcome of verifying a chain against the system store, the trust's anchors and, when
// given, a host name or IP address, matched against the leaf's subjectAltName only (wildcard
// names included; the subject's common name is never taken for a host name).
struct ChainVerification {
  bool trusted = false;
  std::optional<TrustError> error;
  // The verified chain up to the anchor, when trusted.
  std::vector<std::shared_ptr<X509>> chain;
};
ChainVerification verifyChain(const SecTrust& trust, const std::optional<std::string>& domain);

}  // namespace velmora
