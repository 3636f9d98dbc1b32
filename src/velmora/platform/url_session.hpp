#pragma once

#include <velmora/platform/url.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

struct HTTPURLResponse {
  int statusCode = 0;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headerFields;
};

struct URLError {
  int code = 0;  // the transport's own error number
  std::string localizedDescription;
};

// The shared HTTP session: requests run on one worker thread of its own (libcurl's multi
// interface, which keeps connections open and reuses them across requests), and every result is
// posted to the main loop. When the worker is waiting, dataTask sends the request itself, without
// blocking (on a kept connection, one write), and the worker takes it from there: waking the worker
// only to send cost a thread hand-off per request. When the worker is busy, the request is handed
// to it, so dataTask never waits for the worker.
//
// What may carry a request, and what is never taken from outside the code:
// - Only https addresses, with the peer's certificate and name verified. Plain http is refused
//   unless the host (or a test) allows it with setAllowsInsecureHTTP, in code; a refused address
//   completes with an error and nothing is sent anywhere.
// - Redirects are not followed: a 3xx answer is handed to the completion as it came.
// - Nothing is read from the environment: no proxy variables (a proxy only through setProxy) and
//   no TLS key log file (SSLKEYLOGFILE is neither opened nor written).
// - An answer body larger than kMaxResponseBytes ends the request with an error.
// - A request other than a GET or HEAD (a POST) is sent once: when its connection closes before
//   any answer, it completes with an error and is not sent again, since the server may already
//   have acted on it (a payment). A GET that dies that way on a connection kept from earlier
//   requests is re-sent by libcurl, a few times at most, on another connection.
class URLSession {
public:
  using Completion = std::function<void(std::optional<std::vector<std::uint8_t>> data,
                                        std::optional<HTTPURLResponse> response, std::optional<URLError> error)>;

  static constexpr std::size_t kMaxResponseBytes = std::size_t{8} << 20;

  static URLSession& shared();

  URLSession();
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  // Starts the request at once. The completion runs later, on the main loop, exactly once, also
  // when the request is refused or cannot be set up. The session keeps the request's body (moved
  // in, not copied, when the caller passes the request as an rvalue) and overwrites it once the
  // request is done.
  void dataTask(URLRequest request, Completion completion);

  // Trusts the CA certificate(s) of this PEM text in addition to the system's store.
  // Throws std::invalid_argument when the text holds no certificate.
  void addTrustedCertificate(const std::string& pem);
  // Seconds a request may take when the request does not say otherwise (60 by default).
  void setTimeoutIntervalForRequest(double seconds);
  double timeoutIntervalForRequest() const;
  // Lets plain http addresses through (off by default). For local test servers only: card data
  // sent this way travels in clear.
  void setAllowsInsecureHTTP(bool allowed);
  bool allowsInsecureHTTP() const;
  // Sends requests through this proxy (libcurl's proxy syntax, "http://host:port"); absent or
  // empty: no proxy. Affects requests started afterwards.
  void setProxy(std::optional<std::string> proxy);

  // A testing aid: the next `count` requests fail at the named libcurl step as if libcurl had
  // refused it, so that the error path can be shown to complete exactly once.
  enum class FailureStep { createTransfer, addToSession };
  void injectFailureForTesting(FailureStep step, int count = 1);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform
