/*
 * Verifies a server's certificate chain with OpenSSL. SecTrust carries the presented certificates
 * and extra anchors as shared X509 references. verifyChain builds a fresh store from the system
 * paths and the anchors, with the leaf as target and the rest as untrusted intermediates. It
 * optionally matches an IP address or host name, then returns either an error code with its text
 * or the verified chain, each certificate holding its own reference.
 */
#include <velmora/websocket/security.hpp>

#include <velmora/platform/openssl_handles.hpp>

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace velmora {
namespace {

// Gives a result with trusted false and an empty chain.
ChainVerification untrusted(long code, std::string description) {
  ChainVerification result;
  result.error = TrustError(code, description);
  return result;
}

}  // namespace

std::shared_ptr<X509> SecTrust::retain(X509* certificate) {
  // X509_up_ref returns 1 on success. The X509_free deleter then releases only the reference taken
  // here, never the caller's.
  if (!certificate || X509_up_ref(certificate) != 1) return nullptr;
  return std::shared_ptr<X509>(certificate, X509_free);
}

SecTrust SecTrust::fromChain(const STACK_OF(X509) * chain) {
  SecTrust trust;
  const int count = chain ? sk_X509_num(chain) : 0;
  for (int i = 0; i < count; ++i) {
    // Null entries are skipped, so the trust can hold fewer certificates than the stack.
    if (auto cert = retain(sk_X509_value(chain, i))) trust.certificates.push_back(std::move(cert));
  }
  return trust;
}

ChainVerification verifyChain(const SecTrust& trust, const std::optional<std::string>& domain) {
  if (trust.certificates.empty() || !trust.certificates.front()) {
    return untrusted(X509_V_ERR_UNSPECIFIED, "no certificate to evaluate");
  }
  platform::openssl::StorePtr store(X509_STORE_new());
  platform::openssl::StoreContextPtr context(X509_STORE_CTX_new());
  platform::openssl::BorrowedCertStackPtr intermediates(sk_X509_new_null());
  if (!store || !context || !intermediates) return untrusted(X509_V_ERR_OUT_OF_MEM, "out of memory");
  // Without the system store, only the anchors below can end a chain.
  if (trust.useSystemStore) X509_STORE_set_default_paths(store.get());
  for (const auto& anchor : trust.anchors) {
    if (anchor) X509_STORE_add_cert(store.get(), anchor.get());
  }
  // The stack only borrows the certificates: the trust keeps them alive for this call.
  for (std::size_t i = 1; i < trust.certificates.size(); ++i) {
    // Index 0 is the leaf, which is passed on its own to X509_STORE_CTX_init.
    if (trust.certificates[i]) sk_X509_push(intermediates.get(), trust.certificates[i].get());
  }
  if (X509_STORE_CTX_init(context.get(), store.get(), trust.certificates.front().get(), intermediates.get()) != 1) {
    return untrusted(X509_V_ERR_UNSPECIFIED, "cannot start verification");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (domain && !domain->empty()) {
    std::string name = *domain;
    // URL hosts write IPv6 literals in brackets; certificates hold the bare address.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    // This succeeds only when the name is a textual IP address. Any other name is checked as a DNS
    // host instead.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      // Names come from subjectAltName alone, as browsers and RFC 6125 have it: a certificate
      // without DNS names does not fall back to its subject's common name.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
  }
  if (X509_verify_cert(context.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(context.get());
    // The context's error code and its text become the TrustError.
    return untrusted(code, X509_verify_cert_error_string(code));
  }
  ChainVerification result;
  result.trusted = true;
  // get1_chain returns a stack holding its own references, which CertStackPtr frees. retain takes
  // a further reference per certificate, so the result outlives the stack.
  platform::openssl::CertStackPtr chain(X509_STORE_CTX_get1_chain(context.get()));
  for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
    if (auto cert = SecTrust::retain(sk_X509_value(chain.get(), i))) result.chain.push_back(std::move(cert));
  }
  return result;
}

}  // namespace velmora
