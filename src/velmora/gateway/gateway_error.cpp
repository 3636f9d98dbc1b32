#include <velmora/gateway/gateway_error.hpp>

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
  if (httpStatus != 0 && httpStatus != code) line += " (HTTP " + std::to_string(httpStatus) + ")";
  if (!message.empty()) line += ": " + message;
  return line;
}

}  // namespace velmora
