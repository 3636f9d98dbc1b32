/*
 * Turns the outcome of a gateway call into a GatewayError and formats it as one line. answerError
 * gives nothing when a body arrived and a transport error when no status came back. Otherwise it
 * gives a status error, whose code and message it refines from the JSON of the error body when
 * that body holds them.
 */
#include <velmora/gateway/gateway_error.hpp>

#include <velmora/gateway/network_client.hpp>
#include <velmora/payloads/json_extension.hpp>

namespace velmora {

const char* toString(GatewayError::Kind kind) {
  switch (kind) {
    case GatewayError::Kind::transport: return "transport";
    case GatewayError::Kind::status: return "status";
    case GatewayError::Kind::decode: return "decode";
  }
  return "unknown";
}

std::string GatewayError::describe() const {
  std::string line = std::string(toString(kind)) + " error " + std::to_string(code);
  // The HTTP status is added only when it differs from the code; for example code 105 with status
  // 400 reads "status error 105 (HTTP 400): …".
  if (httpStatus != 0 && httpStatus != code) line += " (HTTP " + std::to_string(httpStatus) + ")";
  if (!message.empty()) line += ": " + message;
  return line;
}

std::optional<GatewayError> answerError(const std::optional<std::string>& body, const std::optional<std::string>& error,
                                        int code) {
  if (body) return std::nullopt;
  if (code == NetworkClient::kNoAnswer || code <= 0) {
    return GatewayError{GatewayError::Kind::transport, code, error.value_or("no answer"), 0};
  }
  GatewayError refused{GatewayError::Kind::status, code, "HTTP status " + std::to_string(code), code};
  if (!error) return refused;
  try {
    const auto document = parseJson(*error);
    if (!document.is_object()) return refused;
    if (const auto errors = document.find("errors"); errors != document.end() && errors->is_object()) {
      // An "errors" object takes precedence over a top-level "Status"; fields of the wrong type
      // leave the defaults taken from the HTTP status in place.
      if (const auto c = errors->find("code"); c != errors->end() && c->is_number_integer()) refused.code = c->get<int>();
      if (const auto m = errors->find("message"); m != errors->end() && m->is_string()) refused.message = m->get<std::string>();
    } else if (const auto status = document.find("Status"); status != document.end() && status->is_number_integer()) {
      refused.code = status->get<int>();
      refused.message = "the payment request was refused (Status " + std::to_string(refused.code) + ")";
    }
  } catch (const std::exception&) {
    // Not JSON: the HTTP status is all there is.
  }
  return refused;
}

GatewayError undecodableAnswer(std::string_view document, int code) {
  return {GatewayError::Kind::decode, code, "the answer is not a " + std::string(document) + " document", code};
}

}  // namespace velmora
