#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora {

// The kinds of WebSocket failure.
enum class ErrorType { compressionError, securityError, protocolError, serverError };

// The error value of the whole WebSocket library: raised as an exception or carried in events.
// `code` is a close code for protocol errors, 0 for compression errors and a security error
// code for the handshake.
class WSError : public std::runtime_error {
public:
  WSError(ErrorType type, std::string message, std::uint16_t code)
      : std::runtime_error(message), type(type), message(std::move(message)), code(code) {}

  ErrorType type;
  std::string message;
  std::uint16_t code;
};

// Events carry their failures as exception pointers so that errors of every layer (framing,
// handshake, transport) travel the same way. This reads one back as a concrete type.
template <class E>
std::optional<E> errorAs(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

template <class E>
std::exception_ptr makeError(E error) {
  return std::make_exception_ptr(std::move(error));
}

}  // namespace velmora
