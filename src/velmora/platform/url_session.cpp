#include <velmora/platform/url_session.hpp>

#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/openssl_handles.hpp>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::platform {
namespace {

// Makes sure libcurl's global state exists before any handle and outlives them all.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

}  // namespace

struct URLSession::Impl {
  struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    std::vector<std::uint8_t> received;
    std::optional<std::size_t> maximumBytes;
    HTTPURLResponse response;
    Completion completion;
    char errorText[CURL_ERROR_SIZE] = {};

    ~Transfer() {
      // Request bodies carry card fields; no copy of them outlives the transfer.
      OPENSSL_cleanse(body.data(), body.size());
      if (easy) curl_easy_cleanup(easy);
      if (headers) curl_slist_free_all(headers);
    }
  };

  Impl();
  ~Impl();

  void start(std::unique_ptr<Transfer> transfer);
  void run();
  void finish(Transfer* transfer, CURLcode result);

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
  static CURLcode onSslContext(CURL*, void* sslContext, void* user);

  CURLM* multi = nullptr;
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<std::unique_ptr<Transfer>> running;
  std::vector<openssl::CertPtr> trusted;
  std::atomic<double> timeoutSeconds{60.0};
  bool stopping = false;
  std::thread worker;
};

URLSession::Impl::Impl() {
  static CurlGlobal global;
  multi = curl_multi_init();
  if (!multi) throw std::runtime_error("cannot create the HTTP session");
  worker = std::thread([this] { run(); });
}

URLSession::Impl::~Impl() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  curl_multi_wakeup(multi);
  worker.join();
  for (auto& t : running) curl_multi_remove_handle(multi, t->easy);
  running.clear();
  incoming.clear();
  curl_multi_cleanup(multi);
}

std::size_t URLSession::Impl::onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Returning less than was offered makes libcurl end the transfer with a write error.
  if (t->maximumBytes && t->received.size() + size * count > *t->maximumBytes) return 0;
  t->received.insert(t->received.end(), data, data + size * count);
  return size * count;
}

std::size_t URLSession::Impl::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 100 answer, say) starts a new header block.
    t->response.headerFields.clear();
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    t->response.headerFields.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

CURLcode URLSession::Impl::onSslContext(CURL*, void* sslContext, void* user) {
  auto* impl = static_cast<Impl*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  std::lock_guard lock(impl->mutex);
  for (const auto& cert : impl->trusted) {
    X509_STORE_add_cert(store, cert.get());  // already present is fine
  }
  ERR_clear_error();
  return CURLE_OK;
}

void URLSession::Impl::start(std::unique_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(mutex);
    incoming.push_back(std::move(transfer));
  }
  curl_multi_wakeup(multi);
}

void URLSession::Impl::run() {
  while (true) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      for (auto& t : incoming) {
        curl_multi_add_handle(multi, t->easy);
        running.push_back(std::move(t));
      }
      incoming.clear();
    }
    int active = 0;
    curl_multi_perform(multi, &active);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      const CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi, msg->easy_handle);
      finish(t, result);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

void URLSession::Impl::finish(Transfer* transfer, CURLcode result) {
  auto it = std::find_if(running.begin(), running.end(), [&](const auto& t) { return t.get() == transfer; });
  if (it == running.end()) return;
  std::unique_ptr<Transfer> t = std::move(*it);
  running.erase(it);

  std::optional<std::vector<std::uint8_t>> data;
  std::optional<HTTPURLResponse> response;
  std::optional<URLError> error;
  if (result == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
    t->response.statusCode = static_cast<int>(status);
    if (effective) t->response.url = effective;
    response = std::move(t->response);
    data = std::move(t->received);
  } else {
    error = URLError{static_cast<int>(result), t->errorText[0] ? std::string(t->errorText) : curl_easy_strerror(result)};
  }
  MainLoop::main().post([completion = std::move(t->completion), data = std::move(data), response = std::move(response),
                         error = std::move(error)]() mutable {
    completion(std::move(data), std::move(response), std::move(error));
  });
}

URLSession& URLSession::shared() {
  static URLSession session;
  return session;
}

URLSession::URLSession() {
  // The main loop must outlive the session, whose worker posts to it until the very end.
  MainLoop::main();
  impl_ = std::make_unique<Impl>();
}

URLSession::~URLSession() = default;

void URLSession::dataTask(const URLRequest& request, Completion completion) {
  auto t = std::make_unique<Impl::Transfer>();
  t->completion = std::move(completion);
  if (!request.url) {
    MainLoop::main().post([c = std::move(t->completion)] {
      c(std::nullopt, std::nullopt, URLError{CURLE_URL_MALFORMAT, "unsupported URL"});
    });
    return;
  }
  t->easy = curl_easy_init();
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url->absoluteString().c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
  t->maximumBytes = request.maximumResponseBytes;
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::onSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, impl_.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  const double seconds = request.timeoutInterval.value_or(impl_->timeoutSeconds.load());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::llround(seconds * 1000.0)));

  if (request.httpMethod == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.httpMethod == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.httpMethod.c_str());
  }
  if (request.httpBody) {
    t->body.assign(request.httpBody->begin(), request.httpBody->end());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  } else if (request.httpMethod == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  for (const auto& [name, value] : request.headerFields) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  // Sent bodies are small JSON documents: wait for no interim answer, and send no body type
  // other than the one the caller names.
  t->headers = curl_slist_append(t->headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  impl_->start(std::move(t));
}

void URLSession::addTrustedCertificate(const std::string& pem) {
  openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<openssl::CertPtr> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  ERR_clear_error();
  if (certs.empty()) throw std::invalid_argument("no PEM certificate in the given text");
  std::lock_guard lock(impl_->mutex);
  for (auto& c : certs) impl_->trusted.push_back(std::move(c));
}

void URLSession::setTimeoutIntervalForRequest(double seconds) { impl_->timeoutSeconds = seconds; }

double URLSession::timeoutIntervalForRequest() const { return impl_->timeoutSeconds; }

}  // namespace velmora::platform
