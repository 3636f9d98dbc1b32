/*
 * Checks with OpenSSL the certificates that the sandbox's CertificateAuthority issues. The CA
 * marks itself a certificate-signing CA. A leaf it issues chains to it under strict server rules,
 * matches only the names and addresses it was issued for, is valid from before now and comes with
 * a private key. The same leaf does not verify against another authority, and asking for a
 * certificate with no names throws.
 */
#include <velmora/sandbox/certificate_authority.hpp>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace velmora::sandbox {
namespace {

struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, CertFree>;

// Reads one PEM certificate from a read-only memory BIO over the string; an unparsable string
// yields an empty Cert, which the tests check before using it.
Cert parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// Verifies the way a strict TLS client does: chain to the CA, server purpose, strict X.509 rules.
int verify(X509* leaf, X509* anchor) {
  // The store holds only `anchor`, so a leaf verifies only if it chains to that certificate; the
  // result is X509_V_OK or the error the context recorded.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, anchor);
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  const int ok = X509_verify_cert(context);
  const int error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  return error;
}

TEST(CertificateAuthority, IssuesServerCertificatesThatVerifyOnlyForTheirNames) {
  const CertificateAuthority authority;
  const TlsIdentity identity = authority.issueServerCertificate({"localhost"}, {"127.0.0.1"});
  const Cert ca = parse(authority.certificatePem());
  const Cert leaf = parse(identity.certificatePem);
  ASSERT_TRUE(ca && leaf);

  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_NE(X509_get_key_usage(ca.get()) & KU_KEY_CERT_SIGN, 0U);
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  EXPECT_EQ(verify(leaf.get(), ca.get()), X509_V_OK);

  EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), 1);
  EXPECT_NE(X509_check_host(leaf.get(), "example.com", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(leaf.get(), "127.0.0.2", 0), 1);

  // Valid now, and already a little before now.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(leaf.get())), 0);
  EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(leaf.get())), 0);
  // X509_cmp_time is negative when notBefore is earlier than this moment, so the leaf must be
  // backdated by more than an hour.
  time_t anHourAgo = time(nullptr) - 3600;
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(leaf.get()), &anHourAgo), 0);

  EXPECT_NE(identity.privateKeyPem.find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST(CertificateAuthority, AnotherAuthorityDoesNotVouchForIt) {
  const CertificateAuthority authority;
  const CertificateAuthority stranger;
  const Cert leaf = parse(authority.issueServerCertificate({"localhost"}, {}).certificatePem);
  const Cert strangerCa = parse(stranger.certificatePem());
  EXPECT_NE(verify(leaf.get(), strangerCa.get()), X509_V_OK);
  EXPECT_NE(authority.certificatePem(), stranger.certificatePem());
}

TEST(CertificateAuthority, RefusesACertificateWithoutNames) {
  const CertificateAuthority authority;
  EXPECT_THROW(authority.issueServerCertificate({}, {}), std::runtime_error);
}

}  // namespace
}  // namespace velmora::sandbox
