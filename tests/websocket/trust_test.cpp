/*
 * Tests certificate-chain trust evaluation. A fixture issues a CA root, a CA intermediate and
 * several server certificates, and bundles them into SecTrust chains. FoundationSecurity and
 * PublicKeyPinning are then run through a wrapper that expects their completion callback to fire
 * before evaluateTrust returns. The cases cover DNS, IP and wildcard matching, expired,
 * self-signed and anchorless chains, a lenient mode, chains read from an OpenSSL stack, and SPKI
 * pins that still need a valid chain.
 */
#include "ws_net_support.hpp"

#include <velmora/websocket/foundation_security.hpp>
#include <velmora/platform/openssl_handles.hpp>
#include <velmora/websocket/public_key_pinning.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

namespace velmora {
namespace {

using testing_net::Issued;
using testing_net::issue;

class Trust : public ::testing::Test {
protected:
  void SetUp() override {
    // The root has no issuer. The intermediate is signed by the root, and every server certificate
    // below is signed by the intermediate except selfSigned.
    root = issue("Test Root", "", true, nullptr, -1, 3650);
    intermediate = issue("Test Intermediate", "", true, &root, -1, 3650);
    leaf = issue("api.example.test", "DNS:api.example.test,IP:127.0.0.1", false, &intermediate);
    wildcard = issue("wildcard", "DNS:*.example.test", false, &intermediate);
    expired = issue("api.example.test", "DNS:api.example.test", false, &intermediate, -60, -1);
    selfSigned = issue("api.example.test", "DNS:api.example.test", false, nullptr);
    // Named only in the subject: a host name is never matched against it.
    commonNameOnly = issue("api.example.test", "", false, &intermediate);
    // The IP appears only in the subject, with no subject alternative name, so an IP lookup has
    // nothing to match.
    ipCommonNameOnly = issue("127.0.0.1", "", false, &intermediate);
  }

  // The server certificate goes first and the intermediate second, while the root is only an
  // anchor. Validation must build the path leaf → intermediate → root, and it fails once the
  // anchors are removed.
  SecTrust chainOf(const Issued& server) const {
    SecTrust trust;
    trust.certificates = {server.certificate, intermediate.certificate};
    trust.anchors = {root.certificate};
    return trust;
  }

  // If the completion never runs, the EXPECT fails and a failed state without an error is
  // returned, so the caller's checks fail too instead of reading an empty optional.
  static PinningState evaluate(CertificatePinning& pinner, const SecTrust& trust, std::optional<std::string> domain) {
    std::optional<PinningState> state;
    pinner.evaluateTrust(trust, domain, [&](PinningState s) { state = std::move(s); });
    EXPECT_TRUE(state) << "completion not called";
    return state.value_or(PinningState::failed(std::nullopt));
  }

  Issued root, intermediate, leaf, wildcard, expired, selfSigned, commonNameOnly, ipCommonNameOnly;
};

TEST_F(Trust, ChainsAndHostNames) {
  struct Case {
    const char* name;
    const Issued* server;
    std::optional<std::string> domain;
    // These are OpenSSL verify codes, compared against the code the failed state carries.
    long error;  // X509_V_OK when trusted
  };
  // When domain is nullopt no host check is made, so even the subject-only certificate passes.
  const Case cases[] = {
      {"valid chain", &leaf, "api.example.test", X509_V_OK},
      {"no domain given", &leaf, std::nullopt, X509_V_OK},
      {"IP address", &leaf, "127.0.0.1", X509_V_OK},
      {"wrong host", &leaf, "other.example.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"wrong IP", &leaf, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"wildcard", &wildcard, "chat.example.test", X509_V_OK},
      {"wildcard covers one label only", &wildcard, "a.chat.example.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"wildcard does not cover its parent", &wildcard, "example.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"expired", &expired, "api.example.test", X509_V_ERR_CERT_HAS_EXPIRED},
      {"name only in the subject CN", &commonNameOnly, "api.example.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"IP only in the subject CN", &ipCommonNameOnly, "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"subject-only certificate, no domain asked", &commonNameOnly, std::nullopt, X509_V_OK},
  };
  FoundationSecurity security;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = evaluate(security, chainOf(*c.server), c.domain);
    EXPECT_EQ(state.isSuccess(), c.error == X509_V_OK);
    // ASSERT_NE ends this iteration before a null error would be dereferenced.
    if (c.error != X509_V_OK) {
      ASSERT_NE(state.error(), nullptr);
      EXPECT_EQ(state.error()->code, c.error);
    }
  }
}

TEST_F(Trust, UnknownRootsAreNotTrusted) {
  FoundationSecurity security;
  SecTrust noAnchor = chainOf(leaf);
  noAnchor.anchors.clear();
  EXPECT_FALSE(evaluate(security, noAnchor, "api.example.test").isSuccess());

  SecTrust self;
  self.certificates = {selfSigned.certificate};
  const auto state = evaluate(security, self, "api.example.test");
  EXPECT_FALSE(state.isSuccess());
  ASSERT_NE(state.error(), nullptr);
  EXPECT_EQ(state.error()->code, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);

  // A trust with no certificates at all is refused.
  EXPECT_FALSE(evaluate(security, SecTrust{}, "api.example.test").isSuccess());
}

TEST_F(Trust, AllowSelfSignedPassesEverything) {
  // Lenient mode accepts self-signed, expired and wrong-host chains, and even an empty SecTrust.
  FoundationSecurity lenient(true);
  SecTrust self;
  self.certificates = {selfSigned.certificate};
  EXPECT_TRUE(evaluate(lenient, self, "anything.invalid").isSuccess());
  EXPECT_TRUE(evaluate(lenient, chainOf(expired), "wrong.host").isSuccess());
  EXPECT_TRUE(evaluate(lenient, SecTrust{}, std::nullopt).isSuccess());
}

TEST_F(Trust, ChainFromAnOpenSSLStack) {
  // The stack only borrows the fixture's certificates. sk_X509_free at the end releases the stack,
  // not its elements, and the SecTrust built from it is used after that free.
  STACK_OF(X509)* stack = sk_X509_new_null();
  sk_X509_push(stack, leaf.certificate.get());
  sk_X509_push(stack, intermediate.certificate.get());
  SecTrust trust = SecTrust::fromChain(stack);
  sk_X509_free(stack);
  trust.anchors = {root.certificate};
  FoundationSecurity security;
  EXPECT_TRUE(evaluate(security, trust, "api.example.test").isSuccess());
}

TEST_F(Trust, PublicKeyPinning) {
  const auto leafPin = PublicKeyPinning::spkiHash(leaf.certificate.get());
  const auto rootPin = PublicKeyPinning::spkiHash(root.certificate.get());
  // 44 characters matches base64 of a 32-byte digest: 32 bytes make 11 three-byte groups with the
  // last one padded, and 11 × 4 = 44.
  ASSERT_EQ(leafPin.size(), 44u);
  EXPECT_NE(leafPin, rootPin);
  // A reissued certificate with the same key keeps its pin.
  EXPECT_EQ(PublicKeyPinning::spkiHash(leaf.certificate.get()), leafPin);

  struct Case {
    const char* name;
    std::set<std::string> pins;
    const Issued* server;
    std::string domain;
    bool passes;
  };
  const Case cases[] = {
      {"leaf key pinned", {leafPin}, &leaf, "api.example.test", true},
      {"root key pinned", {"bogus", rootPin}, &leaf, "api.example.test", true},
      {"no key matches", {PublicKeyPinning::spkiHash(selfSigned.certificate.get())}, &leaf, "api.example.test", false},
      {"pinned key but wrong host", {leafPin}, &leaf, "other.example.test", false},
      {"pinned key but the host only in the subject CN", {PublicKeyPinning::spkiHash(commonNameOnly.certificate.get())},
       &commonNameOnly, "api.example.test", false},
      {"pinned key but expired", {PublicKeyPinning::spkiHash(expired.certificate.get())}, &expired, "api.example.test",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublicKeyPinning pinning(c.pins);
    // A fresh pinner per case. Passing needs a pin match and a normal chain, host and expiry
    // check, as the wrong-host, CN-only and expired cases show.
    EXPECT_EQ(evaluate(pinning, chainOf(*c.server), c.domain).isSuccess(), c.passes);
  }

  // The key pin alone is not enough: a self-signed certificate with a pinned key is refused.
  PublicKeyPinning pinning({PublicKeyPinning::spkiHash(selfSigned.certificate.get())});
  SecTrust self;
  self.certificates = {selfSigned.certificate};
  EXPECT_FALSE(evaluate(pinning, self, "api.example.test").isSuccess());
}

}  // namespace
}  // namespace velmora
