/*
 * Serializes one recorded exchange to JSON, with headers as an array of two-element [name, value]
 * arrays and a "fault" key present only when fault is non-empty.
 */
#include <velmora/sandbox/exchange.hpp>

namespace velmora::sandbox {

nlohmann::json Exchange::toJson() const {
  auto headerArray = nlohmann::json::array();
  for (const auto& [name, value] : headers) headerArray.push_back({name, value});
  nlohmann::json out = {{"method", method},
          {"host", host},
          {"path", path},
          {"query", query},
          {"headers", std::move(headerArray)},
          {"body", body},
          {"body_length", bodyLength},
          {"status", status},
          {"response_body", responseBody},
          {"response_body_length", responseBodyLength}};
  if (!fault.empty()) out["fault"] = fault;
  return out;
}

}  // namespace velmora::sandbox
