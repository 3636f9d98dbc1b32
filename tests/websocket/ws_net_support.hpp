/*
 * Test helpers for WebSocket tests against real peers on the loopback address. It builds an
 * in-memory CA with EC-key server certificates and runs loopback servers on background threads.
 * One server handles a single scripted connection; the other runs a script for every accepted
 * connection. A CONNECT proxy is built on the scripted server, a child program reports its port on
 * stdout, and a recorder collects transport events. Each server binds port 0 and reports the port
 * the kernel picked. Destructors close and join their threads, and state written on server threads
 * is read by tests under a mutex or through atomics.
 */
#pragma once

// Sockets, certificates and recorders for the tests that talk to real peers over 127.0.0.1.

#include "ws_process_support.hpp"

#include <velmora/platform/openssl_handles.hpp>
#include <velmora/websocket/transport.hpp>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing_net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A certificate and its private key, held by shared pointers so that copies of an Issued (the
// TestPKI members, a context built from one) share ownership.
struct Issued {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
};

// Makes a certificate for a new key, signed by `issuer` (self-signed when there is none).
inline Issued issue(const std::string& commonName, const std::string& subjectAltName, bool isCA,
                    const Issued* issuer, long notBeforeDays = -1, long notAfterDays = 30) {
  // A fresh P-256 EC key per certificate; KeyPtr owns it until it is released into the returned
  // shared pointer.
  platform::openssl::KeyPtr key(EVP_EC_gen("P-256"));
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  // Version value 2 means X.509 v3, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  // Shared by every call in the process, so each certificate issued gets a distinct serial number.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Days become seconds relative to now: the expired certificate (-60, -1) is valid from 60 days
  // ago until one day ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterDays * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // With no issuer the certificate names itself as issuer and is later signed with its own key,
  // making it self-signed.
  X509* issuerCert = issuer ? issuer->certificate.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject are set on the context so that extensions such as the "hash" subject
  // key identifier can be computed.
  X509V3_set_ctx(&ctx, issuerCert, cert.get(), nullptr, nullptr, 0);
  // A config string that does not parse records a non-fatal test failure naming the value and
  // leaves that extension out instead of aborting.
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    EXPECT_NE(ext, nullptr) << value;
    if (!ext) return;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_key_usage, isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add(NID_subject_key_identifier, "hash");
  // Only leaf certificates get the serverAuth extended usage; the CA gets none.
  if (!isCA) add(NID_ext_key_usage, "serverAuth");
  if (!subjectAltName.empty()) add(NID_subject_alt_name, subjectAltName);

  EVP_PKEY* signer = issuer ? issuer->key.get() : key.get();
  EXPECT_GT(X509_sign(cert.get(), signer, EVP_sha256()), 0);
  // The key leaves KeyPtr here and is freed by EVP_PKEY_free once the last Issued copy goes.
  return {cert, std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free)};
}

// Writes PEM into a memory BIO and copies it out; the copy is needed because the BIO and its
// buffer are freed when BioPtr goes.
inline std::string pemOf(X509* cert) {
  platform::openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

inline std::string pemOf(EVP_PKEY* key) {
  platform::openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  // The private key is written unencrypted (no cipher, no passphrase), so peers can load key.pem
  // directly.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A test CA and the server certificates the TLS tests need, also as PEM files for peers.
struct TestPKI {
  // The root is valid for ten years. localhost carries both a DNS and an IP name, so either host
  // form verifies. otherHost gives a name mismatch, expired is out of date, and selfSigned does
  // not chain to the root.
  TestPKI() {
    root = issue("Velmora Test Root", "", true, nullptr, -1, 3650);
    localhost = issue("localhost", "DNS:localhost,IP:127.0.0.1", false, &root);
    otherHost = issue("other.test", "DNS:other.test", false, &root);
    expired = issue("localhost", "DNS:localhost,IP:127.0.0.1", false, &root, -60, -1);
    selfSigned = issue("localhost", "DNS:localhost,IP:127.0.0.1", false, nullptr);
  }

  // Writes ca.pem, cert.pem and key.pem (for `localhost`) into a fresh directory.
  std::filesystem::path writeFiles() const {
    // The pid and a process-wide counter make each call's directory distinct, even across parallel
    // test processes; nothing here removes it.
    auto dir = std::filesystem::temp_directory_path() /
               ("velmora-pki-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "ca.pem") << pemOf(root.certificate.get());
    std::ofstream(dir / "cert.pem") << pemOf(localhost.certificate.get());
    std::ofstream(dir / "key.pem") << pemOf(localhost.key.get());
    return dir;
  }

  // A function-local static shared by every TestPKI, so two instances never write into the same
  // directory.
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }

  Issued root, localhost, otherHost, expired, selfSigned;
};

// The certificate and key are installed with no error checks and no client verification; the
// context is shared so ScriptedServer can hold it.
inline std::shared_ptr<asio::ssl::context> serverContext(const Issued& server) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_use_certificate(context->native_handle(), server.certificate.get());
  SSL_CTX_use_PrivateKey(context->native_handle(), server.key.get());
  return context;
}

// A one-connection server on 127.0.0.1 with its own thread and io_context. The script gets the
// accepted socket (after the TLS handshake when a context is given) and runs blocking calls.
class ScriptedServer {
public:
  using Script = std::function<void(tcp::socket&, asio::ssl::stream<tcp::socket&>* tls)>;

  // The acceptor constructor opens, binds and listens, so the port is known and a client can
  // connect before the thread reaches accept.
  explicit ScriptedServer(Script script, std::shared_ptr<asio::ssl::context> tls = nullptr)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), tls_(std::move(tls)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        // Set before the TLS handshake, so accepted() is true even when the handshake then fails.
        accepted_ = true;
        if (tls_) {
          asio::ssl::stream<tcp::socket&> stream(socket, *tls_);
          // The callbacks are installed on the shared context with this server as their argument;
          // they record what the client offered during the handshake.
          SSL_CTX_set_tlsext_servername_callback(tls_->native_handle(), &ScriptedServer::onServerName);
          SSL_CTX_set_tlsext_servername_arg(tls_->native_handle(), this);
          SSL_CTX_set_alpn_select_cb(tls_->native_handle(), &ScriptedServer::onALPN, this);
          boost::system::error_code ec;
          stream.handshake(asio::ssl::stream_base::server, ec);
          // A failed handshake ends the thread quietly; the script never runs.
          if (ec) return;
          // The script gets both the raw socket and the TLS stream; readBytes, writeBytes and
          // readUntilClosed pick the stream whenever it is non-null.
          script(socket, &stream);
        } else {
          script(socket, nullptr);
        }
      } catch (const std::exception&) {
        // The client going away mid-script ends the script.
      }
    });
  }
  // Joins the server thread, so a script that blocks must be ended by its peer before the server
  // goes.
  ~ScriptedServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1",
                  const std::string& path = "/") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }
  bool accepted() const { return accepted_; }
  std::string serverName() {
    std::lock_guard lock(mutex_);
    return serverName_;
  }
  std::string alpnOffer() {
    std::lock_guard lock(mutex_);
    return alpn_;
  }
  // Lets a test wait for the script to finish before checking serverName() or alpnOffer().
  void join() {
    if (thread_.joinable()) thread_.join();
  }

private:
  // Records the SNI host name, or an empty string when the client sent none, and always lets the
  // handshake go on.
  static int onServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<ScriptedServer*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->mutex_);
    self->serverName_ = name ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }
  // Records the client's ALPN list as raw wire bytes (length-prefixed names) and selects nothing;
  // NOACK continues the handshake without ALPN.
  static int onALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                    void* arg) {
    auto* self = static_cast<ScriptedServer*>(arg);
    std::lock_guard lock(self->mutex_);
    self->alpn_.assign(reinterpret_cast<const char*>(in), inlen);
    (void)out;
    (void)outlen;
    return SSL_TLSEXT_ERR_NOACK;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
  // Atomic because the server thread writes it while the test thread reads it.
  std::atomic<bool> accepted_{false};
  std::mutex mutex_;
  std::string serverName_;
  std::string alpn_;
  std::thread thread_;
};

// A server on 127.0.0.1 that runs the script for every connection it accepts, each on a thread
// of its own, until it is destroyed; then every connection still open is shut down.
class LoopServer {
public:
  using Script = std::function<void(tcp::socket&)>;

  explicit LoopServer(Script script) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script)] {
      while (true) {
        auto socket = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*socket, ec);
        // stopping_ is checked after accept, so the destructor's waker connection is never handed
        // to the script.
        if (ec || stopping_) return;
        // The lock covers registration so the destructor, which takes the same lock, sees every
        // socket and worker.
        std::lock_guard lock(mutex_);
        ++accepted_;
        sockets_.push_back(socket);
        // Each worker holds its own shared pointer to the socket; sockets_ keeps another so the
        // destructor can shut it down.
        workers_.emplace_back([socket, script] {
          try {
            script(*socket);
          } catch (const std::exception&) {
            // The client going away mid-script ends the script.
          }
        });
      }
    });
  }
  ~LoopServer() {
    boost::system::error_code ignored;
    // A blocking accept is not woken by closing the acceptor: a last connection ends it.
    stopping_ = true;
    asio::io_context io;
    tcp::socket waker(io);
    waker.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
    if (thread_.joinable()) thread_.join();
    acceptor_.close(ignored);
    std::lock_guard lock(mutex_);
    // Shutting down both directions ends blocking reads in scripts, so the joins below can finish.
    for (auto& socket : sockets_) {
      socket->shutdown(tcp::socket::shutdown_both, ignored);
    }
    for (auto& worker : workers_) worker.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }
  int accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  int accepted_ = 0;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// Reads from a scripted connection (TLS or not) until `count` bytes came or the peer closed.
inline std::string readBytes(tcp::socket& socket, asio::ssl::stream<tcp::socket&>* tls, std::size_t count) {
  // asio::read waits for the whole buffer; on EOF or an error it stops early, and the string is
  // cut to the bytes that came, with the error itself ignored.
  std::string out(count, '\0');
  boost::system::error_code ec;
  std::size_t n = tls ? asio::read(*tls, asio::buffer(out), ec) : asio::read(socket, asio::buffer(out), ec);
  out.resize(n);
  return out;
}

// Write errors are ignored; a peer that has gone simply receives nothing.
inline void writeBytes(tcp::socket& socket, asio::ssl::stream<tcp::socket&>* tls, const std::string& data) {
  boost::system::error_code ec;
  if (tls) {
    asio::write(*tls, asio::buffer(data), ec);
  } else {
    asio::write(socket, asio::buffer(data), ec);
  }
}

// Waits until the peer closes or `limit` passes; returns everything it sent.
inline std::string readUntilClosed(tcp::socket& socket, asio::ssl::stream<tcp::socket&>* tls,
                                   std::chrono::milliseconds limit = 10s) {
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    // TLS may hold already decrypted bytes that poll on the socket cannot see, so the poll is
    // skipped while SSL_pending reports any.
    if (!(tls && SSL_pending(tls->native_handle()) > 0)) {
      pollfd p{socket.native_handle(), POLLIN, 0};
      // The 50 ms poll keeps the deadline checked even when the peer stays silent.
      if (::poll(&p, 1, 50) == 0) continue;
    }
    boost::system::error_code ec;
    std::size_t n = tls ? tls->read_some(asio::buffer(buf), ec) : socket.read_some(asio::buffer(buf), ec);
    // Bytes read in the same call that reports EOF or an error are kept before the loop ends.
    all.append(buf, n);
    if (ec) break;
  }
  return all;
}

// A CONNECT proxy that serves one tunnel, or answers as scripted.
class TestProxy {
public:
  explicit TestProxy(std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n")
      : server_([this, answer](tcp::socket& socket, auto*) {
          std::string request;
          char c;
          while (request.find("\r\n\r\n") == std::string::npos && socket.read_some(asio::buffer(&c, 1))) request += c;
          {
            std::lock_guard lock(mutex_);
            request_ = request;
          }
          writeBytes(socket, nullptr, answer);
          // Any answer other than 200 is sent and the connection held until the client closes or
          // one second passes.
          if (answer.rfind("HTTP/1.1 200", 0) != 0) return readUntilClosed(socket, nullptr, 1s), void();
          const auto hostStart = request.find(' ') + 1;
          const auto target = request.substr(hostStart, request.find(' ', hostStart) - hostStart);
          const auto colon = target.rfind(':');
          asio::io_context io;
          tcp::socket upstream(io);
          upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)))));
          // Copies one direction until it ends, then ends it on the other side too.
          const auto pump = [](tcp::socket& from, tcp::socket& to) {
            char buf[4096];
            boost::system::error_code ec;
            while (!ec) {
              const auto n = from.read_some(asio::buffer(buf), ec);
              if (n) asio::write(to, asio::buffer(buf, n), ec);
            }
            // Ending the send side passes the EOF on, so the pump in the other direction also
            // finishes.
            to.shutdown(tcp::socket::shutdown_send, ec);
          };
          // The back pump captures locals by reference, so it is joined before they go out of
          // scope.
          std::thread back([&] { pump(upstream, socket); });
          pump(socket, upstream);
          back.join();
        }) {}

  ProxyConfiguration config(std::optional<std::string> user = std::nullopt) const {
    // Without a user both credentials are empty; with one, the string "secret" goes alongside it.
    ProxyConfiguration proxy{"127.0.0.1", server_.port(), user, user ? std::optional<std::string>("secret") : std::nullopt};
    return proxy;
  }
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

private:
  std::mutex mutex_;
  std::string request_;
  ScriptedServer server_;
};

// A peer program started for a test: the first stdout line "PORT <n>" gives its port. Stopped
// with SIGTERM when the object goes.
class PeerProcess {
public:
  PeerProcess(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    int out = -1;
    pid_ = testing_server::spawn(std::move(argv), std::move(env), &out);
    if (pid_ <= 0) return;
    std::string line;
    char c;
    pollfd p{out, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Reads the child's stdout one byte at a time up to the first newline, for at most 20 seconds,
    // polling every 100 ms.
    while (std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 100) >= 0) {
      // POLLHUP is accepted so that a child closing its stdout makes read return and ends the
      // loop.
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      if (::read(out, &c, 1) != 1) break;
      if (c == '\n') break;
      line += c;
    }
    ::close(out);
    // port_ stays 0 unless the line starts with "PORT ": "PORT 8123" gives 8123.
    if (line.rfind("PORT ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  ~PeerProcess() {
    // Only the child itself is signalled, not its process group, and waitpid reaps it.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::uint16_t port() const { return port_; }

private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Records transport events and lets a test wait for them.
class TransportRecorder : public TransportEventClient {
public:
  // Receive events are not stored as events: their bytes join one string and their sizes are
  // listed, while every other state is kept in order.
  void connectionChanged(ConnectionState state) override {
    std::lock_guard lock(mutex_);
    if (auto* r = std::get_if<ConnectionState::Receive>(&state.value)) {
      received_.append(r->data.begin(), r->data.end());
      chunkSizes_.push_back(r->data.size());
    } else {
      events_.push_back(std::move(state));
    }
    changed_.notify_all();
  }

  // The predicate runs with mutex_ held, so it must call count(), not countLocked(); the
  // non-recursive mutex would deadlock.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }
  template <class T>
  bool waitForEvent(std::chrono::milliseconds limit = 10s) {
    return waitFor([this] { return count<T>() > 0; }, limit);
  }
  bool waitForBytes(std::size_t n, std::chrono::milliseconds limit = 10s) {
    return waitFor([&] { return received_.size() >= n; }, limit);
  }
  // Callers of these hold no lock: they are used inside waitFor's predicate or after it.
  template <class T>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<T>(e.value);
    return n;
  }
  template <class T>
  std::size_t countLocked() {
    std::lock_guard lock(mutex_);
    return count<T>();
  }
  std::vector<ConnectionState> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::size_t> chunkSizes() {
    std::lock_guard lock(mutex_);
    return chunkSizes_;
  }
  // The error of the first Failed event recorded, or null when none came.
  std::exception_ptr failure() {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (auto* f = std::get_if<ConnectionState::Failed>(&e.value)) return f->error;
    }
    return nullptr;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ConnectionState> events_;
  std::string received_;
  std::vector<std::size_t> chunkSizes_;
};

}  // namespace velmora::testing_net
