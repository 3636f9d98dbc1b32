#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velmora {

// Why a gateway request gave no value. `kind` says which part of the exchange failed; `code` and
// `message` say how, in that part's own terms.
struct GatewayError {
  enum class Kind {
    // No usable HTTP answer came (refused connection, TLS or certificate failure, timeout, an
    // address that is not https). `code` is the HTTP client's code (-10) and `message` its
    // description, e.g. the TLS error.
    transport,
    // The gateway answered and refused: an HTTP error status, or the web gate's `Status` without
    // an authority. `code` is the gateway's own code when the answer carries one (`Status`, or the
    // `code` of its error document), else the HTTP status; `message` is the gateway's text when it
    // sent one, else a description of the refusal.
    status,
    // A successful HTTP answer whose body is not the expected document. `code` is the HTTP status
    // and `message` names the document that was expected.
    decode,
  };

  Kind kind = Kind::transport;
  int code = 0;
  std::string message;
  // The HTTP status of the answer; 0 when none came (transport).
  int httpStatus = 0;

  // One line for a log or a developer's console, e.g. "transport error -10: SSL certificate problem".
  std::string describe() const;
};

// The name of a kind: "transport", "status" or "decode".
const char* toString(GatewayError::Kind kind);

// What an HTTP answer, as NetworkClient hands it over (body, error text, status), says about a
// failure: nothing when a 2xx body came (it is decoded next); else the transport failure, or the
// gateway's refusal in its own words when its error document (or the web gate's Status) gives them.
std::optional<GatewayError> answerError(const std::optional<std::string>& body, const std::optional<std::string>& error,
                                        int code);
// A 2xx answer whose body is not the `document` that was expected.
GatewayError undecodableAnswer(std::string_view document, int code);

// Thrown by GatewayResult::value() when the result holds an error; what() is the error's describe().
class BadGatewayResultAccess : public std::logic_error {
public:
  explicit BadGatewayResultAccess(const GatewayError& error) : std::logic_error(error.describe()) {}
};

// Either the value a gateway request produced or the GatewayError that stopped it: the
// completion of the "...OrError" operations receives one of these.
//
//     model.getAuthorityOrError(*purchase, [](velmora::GatewayResult<std::string> result) {
//       if (result) use(*result);
//       else report(result.error().describe());
//     });
template <class T>
class GatewayResult {
public:
  GatewayResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit like a value
  GatewayResult(GatewayError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool hasValue() const { return state_.index() == 0; }
  explicit operator bool() const { return hasValue(); }

  // The value; throws BadGatewayResultAccess when the result holds an error.
  const T& value() const& {
    if (!hasValue()) throw BadGatewayResultAccess(std::get<1>(state_));
    return std::get<0>(state_);
  }
  T& value() & {
    if (!hasValue()) throw BadGatewayResultAccess(std::get<1>(state_));
    return std::get<0>(state_);
  }
  T&& value() && { return std::move(value()); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // The error; throws std::logic_error when the result holds a value.
  const GatewayError& error() const {
    if (hasValue()) throw std::logic_error("GatewayResult holds a value, not an error");
    return std::get<1>(state_);
  }

private:
  std::variant<T, GatewayError> state_;
};

}  // namespace velmora
