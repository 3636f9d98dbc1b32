#pragma once

#include <velmora/platform/url.hpp>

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
// posted to the main loop. TLS peers are always verified; a test may add a CA certificate that is
// trusted on top of the system's store.
class URLSession {
public:
  using Completion = std::function<void(std::optional<std::vector<std::uint8_t>> data,
                                        std::optional<HTTPURLResponse> response, std::optional<URLError> error)>;

  static URLSession& shared();

  URLSession();
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  // Starts the request at once. The completion runs later, on the main loop, exactly once.
  void dataTask(const URLRequest& request, Completion completion);

  // Trusts the CA certificate(s) of this PEM text in addition to the system's store.
  // Throws std::invalid_argument when the text holds no certificate.
  void addTrustedCertificate(const std::string& pem);
  // Seconds a request may take when the request does not say otherwise (60 by default).
  void setTimeoutIntervalForRequest(double seconds);
  double timeoutIntervalForRequest() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform
