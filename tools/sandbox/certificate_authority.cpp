/*
 * Creates a self-signed certificate authority in memory and issues server certificates signed by
 * it, both returned as PEM text. The constructor makes a P-256 key and a CA certificate whose
 * issuer is its own subject, caches its PEM, and keeps key and certificate for signing.
 * issueServerCertificate makes a fresh key on each call, names the certificate after the first DNS
 * name or else the first IP address, lists every name as a subject alternative name, and signs
 * with the CA key. OpenSSL failures are raised as std::runtime_error with a short reason through
 * fail() and check().
 */
#include <velmora/sandbox/certificate_authority.hpp>

#include <velmora/platform/openssl_handles.hpp>

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmora::sandbox {

namespace {

using namespace platform::openssl;

// Seconds in a day; certificates run from one day back to kValidDays days ahead.
constexpr long kDay = 24L * 60 * 60;
constexpr long kValidDays = 365;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("sandbox certificate: ") + what);
}

void check(int result, const char* what) {
  // The OpenSSL calls checked here report success with a positive result; zero or below is
  // failure.
  if (result <= 0) fail(what);
}

KeyPtr generateKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation failed");
  return key;
}

// A fresh random positive serial for each certificate, so that clients never see two different
// certificates from one issuer under the same serial.
void setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  check(RAND_bytes(bytes, sizeof bytes), "random serial");
  // Clearing the top bit keeps the 128-bit big-endian value from being read as negative once
  // encoded as an ASN.1 INTEGER.
  bytes[0] &= 0x7f;
  BigNumPtr number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert))) fail("serial");
}

CertPtr newCertificate(EVP_PKEY* subjectKey, const std::string& commonName) {
  CertPtr cert(X509_new());
  if (!cert) fail("allocation");
  check(X509_set_version(cert.get(), X509_VERSION_3), "version");
  setRandomSerial(cert.get());
  // Starts a day in the past so that a client whose clock lags a little still accepts it.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * kDay)) {
    fail("validity");
  }
  check(X509_set_pubkey(cert.get(), subjectKey), "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* organisation = reinterpret_cast<const unsigned char*>("Velmora Sandbox");
  const auto* cn = reinterpret_cast<const unsigned char*>(commonName.c_str());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, organisation, -1, -1, 0), "name");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0), "name");
  return cert;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject go into the context so that "hash" and "keyid:always" values can take key
  // identifiers from the right certificates.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension) fail("extension");
  check(X509_add_ext(cert, extension.get(), -1), "extension");
}

std::string toPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("allocation");
  check(PEM_write_bio_X509(bio.get(), cert), "PEM encoding");
  char* data = nullptr;
  // BIO_get_mem_data returns the length and points data into the BIO's own buffer, so the string
  // copies it before bio is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string toPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("allocation");
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "PEM encoding");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// The CA key signs every certificate this object issues; both live as long as the object.
struct CertificateAuthority::Keys {
  KeyPtr key;
  CertPtr cert;
};

CertificateAuthority::CertificateAuthority(const std::string& commonName)
    : keys_(std::make_unique<Keys>()) {
  keys_->key = generateKey();
  keys_->cert = newCertificate(keys_->key.get(), commonName);
  X509* cert = keys_->cert.get();
  // Self-signed: the issuer name is the certificate's own subject, and the signature below uses
  // its own key.
  check(X509_set_issuer_name(cert, X509_get_subject_name(cert)), "issuer");
  // pathlen:0 allows this CA to sign end certificates but no further CA.
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, keys_->key.get(), EVP_sha256()), "signing");
  certificatePem_ = toPem(cert);
}

CertificateAuthority::~CertificateAuthority() = default;

const std::string& CertificateAuthority::certificatePem() const { return certificatePem_; }

TlsIdentity CertificateAuthority::issueServerCertificate(
    const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) const {
  // At least one name is required, since the common name is taken from the first one.
  if (dnsNames.empty() && ipAddresses.empty()) fail("a server certificate needs a name");
  KeyPtr key = generateKey();
  const std::string commonName = !dnsNames.empty() ? dnsNames.front() : ipAddresses.front();
  CertPtr cert = newCertificate(key.get(), commonName);
  X509* issuer = keys_->cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)), "issuer");

  std::string altNames;
  for (const auto& name : dnsNames) altNames += (altNames.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : ipAddresses) altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;
  addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), issuer, NID_subject_alt_name, altNames);
  addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  // keyid:always copies the issuer's subject key identifier, which the constructor added to the CA
  // certificate.
  addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()), "signing");
  return TlsIdentity{toPem(cert.get()), toPem(key.get())};
}

}  // namespace velmora::sandbox
