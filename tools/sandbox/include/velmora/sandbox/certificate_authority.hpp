#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velmora::sandbox {

// A certificate and its private key, both PEM (the key unencrypted PKCS#8).
struct TlsIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};

// A throwaway certificate authority (EC P-256, SHA-256), made fresh for each run, so that clients
// can verify the sandbox with host-name checks on by trusting this one extra anchor.
class CertificateAuthority {
 public:
  explicit CertificateAuthority(const std::string& commonName = "Velmora Sandbox CA");
  ~CertificateAuthority();
  CertificateAuthority(const CertificateAuthority&) = delete;
  CertificateAuthority& operator=(const CertificateAuthority&) = delete;

  const std::string& certificatePem() const;

  // A server certificate signed by this authority, naming each DNS name and IP address
  // (IPv4 or IPv6 text) in subjectAltName. Throws std::runtime_error when OpenSSL refuses.
  TlsIdentity issueServerCertificate(const std::vector<std::string>& dnsNames,
                                     const std::vector<std::string>& ipAddresses) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certificatePem_;
};

}  // namespace velmora::sandbox
