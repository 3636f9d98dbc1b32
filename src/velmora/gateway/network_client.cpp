/*
 * Turns a NetworkClient value into a platform URL request, runs it on the shared URL session, and
 * converts the session's (data, response, error) triple into the (body, error, status) completion.
 * Failures found before anything is sent, such as an address that does not parse or parameters
 * that cannot be serialized, are posted to the main loop rather than called directly. That way the
 * completion never runs inside execute. Only a POST carries a body, and the serialized text is
 * overwritten once it has been copied into the request.
 */
#include <velmora/gateway/network_client.hpp>

#include <velmora/payloads/json_extension.hpp>
#include <velmora/platform/crypto.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/url_session.hpp>
#include <velmora/platform/utf8.hpp>

#include <strings.h>

namespace velmora {

NetworkClient::NetworkClient(HTTPMethod method, std::string url, nlohmann::json parameters,
                             std::map<std::string, std::string> headers)
    : method(method), url(std::move(url)), parameters(std::move(parameters)), headers(std::move(headers)) {}

namespace {

// Posting keeps the promise that execute returns first and completes later. The completion gets no
// body, the description as its error, and kNoAnswer as the status.
void failLater(const NetworkClient::Completion& completion, std::string description) {
  platform::MainLoop::main().post(
      [completion, description = std::move(description)] { completion(std::nullopt, description, NetworkClient::kNoAnswer); });
}

}  // namespace

void NetworkClient::wipeParameters() {
  wipeJson(parameters);
  parameters = nlohmann::json::object();
}

void NetworkClient::execute(Completion completion) {
  // One Content-Type, whatever spelling an earlier caller used for it.
  std::erase_if(headers, [](const auto& h) { return strcasecmp(h.first.c_str(), "Content-Type") == 0; });
  headers["Content-Type"] = "application/json";

  // An address that does not parse ends the request here, with no request built and no header
  // sent.
  auto address = platform::URL::parse(url);
  if (!address) {
    failLater(completion, "unsupported URL");
    return;
  }
  platform::URLRequest request(std::move(address));
  request.httpMethod = method == HTTPMethod::post ? "POST" : "GET";
  if (method == HTTPMethod::post) {
    try {
      auto body = detail::dumpJson(parameters);
      // The bytes are copied into the request, so the serialized string can be wiped right after
      // without touching what is sent.
      request.httpBody.emplace(body.begin(), body.end());
      platform::crypto::wipe(body);
    } catch (const std::exception& e) {
      failLater(completion, std::string("the parameters cannot be sent as JSON: ") + e.what());
      return;
    }
  }
  for (const auto& [name, value] : headers) request.setValue(name, value);

  // The body moves into the session, which overwrites it when the request is done.
  platform::URLSession::shared().dataTask(
      std::move(request), [completion = std::move(completion)](std::optional<std::vector<std::uint8_t>> data,
                                                    std::optional<platform::HTTPURLResponse> response,
                                                    std::optional<platform::URLError> error) {
        // Only a complete answer (data and response, no error) counts as an HTTP answer. A 2xx
        // status hands the text over as the body. Any other status hands the same text over as the
        // error, with the real status, e.g. a 404 page gives (nothing, page text, 404).
        if (data && response && !error) {
          // Lossy decoding means bytes that are not valid UTF-8 never turn an answer into a
          // failure.
          auto text = platform::decodeUtf8Lossy(*data);
          if (response->statusCode >= 200 && response->statusCode <= 299) {
            completion(std::move(text), std::nullopt, response->statusCode);
          } else {
            completion(std::nullopt, std::move(text), response->statusCode);
          }
          return;
        }
        // Without a full answer the status is kNoAnswer, and the error is the session's
        // description or "Unknown error" when the session gave none.
        completion(std::nullopt, error ? error->localizedDescription : std::string("Unknown error"), kNoAnswer);
      });
}

}  // namespace velmora
