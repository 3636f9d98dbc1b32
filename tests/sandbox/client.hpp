#pragma once

// A verifying HTTPS client for the sandbox tests: the sandbox's CA is the only extra trust anchor
// and host-name checks stay on.
#include <memory>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace velmora::sandbox::tests {

inline X509_STORE* storeWith(const std::string& caPem) {
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (cert != nullptr) X509_STORE_add_cert(store, cert);
  X509_free(cert);
  BIO_free(bio);
  return store;
}

inline std::unique_ptr<httplib::SSLClient> clientFor(const std::string& host, int port,
                                                     const std::string& caPem) {
  auto client = std::make_unique<httplib::SSLClient>(host, port);
  client->enable_server_certificate_verification(true);
  if (!caPem.empty()) client->set_ca_cert_store(storeWith(caPem));  // the client takes ownership
  client->set_connection_timeout(10);
  client->set_read_timeout(30);
  return client;
}

}  // namespace velmora::sandbox::tests
