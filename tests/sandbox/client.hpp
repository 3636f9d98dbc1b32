#pragma once

// A verifying HTTPS client for the sandbox tests: the sandbox's CA is the only extra trust anchor
// and host-name checks stay on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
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

// A plain TCP connection to the sandbox on loopback; -1 when it cannot be made.
inline int connectTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TLS connection to the sandbox that writes bytes exactly as given, for what a well-behaved
// client library would never send. Verification stays on.
class RawConnection {
 public:
  RawConnection(int port, const std::string& caPem) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_cert_store(context_, storeWith(caPem));
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    fd_ = connectTcp(port);
    if (fd_ < 0) return;
    setTimeout(std::chrono::seconds(10));
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    if (SSL_connect(ssl_) != 1) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
  }
  ~RawConnection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(context_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return ssl_ != nullptr; }
  int fd() const { return fd_; }

  void setTimeout(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool send(std::string_view bytes) {
    return ssl_ != nullptr && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }

  // Everything the server sends until it closes the connection or the read time-out passes.
  std::string readAll() {
    std::string out;
    char buffer[4096];
    while (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // What the server sends until `marker` has arrived (or the connection ends or the read time-out
  // passes), for exchanges that go on on the same connection.
  std::string readUntil(std::string_view marker) {
    std::string out;
    char buffer[4096];
    while (ssl_ != nullptr && out.find(marker) == std::string::npos) {
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

}  // namespace velmora::sandbox::tests
