/*
 * Builds a handler's answer: setHeader keeps one entry per header name regardless of letter case,
 * and setJson sets status, body and content type from one JSON document.
 */
#include <velmora/sandbox/response.hpp>

#include <algorithm>
#include <cctype>

namespace velmora::sandbox {

void Response::setHeader(std::string_view name, std::string value) {
  // ASCII case-insensitive; std::equal over both ranges also needs equal lengths, so
  // "content-type" matches but "content-types" does not.
  const auto sameName = [name](const auto& header) {
    return std::equal(header.first.begin(), header.first.end(), name.begin(), name.end(),
                      [](char x, char y) {
                        return std::tolower(static_cast<unsigned char>(x)) ==
                               std::tolower(static_cast<unsigned char>(y));
                      });
  };
  const auto found = std::find_if(headers.begin(), headers.end(), sameName);
  if (found != headers.end()) {
    found->second = std::move(value);
    // The first match keeps its place and the new value; later duplicates go.
    headers.erase(std::remove_if(std::next(found), headers.end(), sameName), headers.end());
  } else {
    headers.emplace_back(std::string(name), std::move(value));
  }
}

void Response::setJson(const nlohmann::json& document, int statusCode) {
  status = statusCode;
  // Indent -1 gives compact output; invalid UTF-8 in strings is replaced instead of throwing.
  body = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  setHeader("Content-Type", "application/json");
}

}  // namespace velmora::sandbox
