#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <velmora/sandbox/exchange.hpp>

namespace velmora::sandbox {

// The longest request head (request line and header lines) read before answering 431.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// The longest request target before answering 414.
inline constexpr std::size_t kMaxTargetBytes = 8 * 1024;
// Header lines a request may carry before answering 431.
inline constexpr std::size_t kMaxHeaderLines = 100;

// A request line and header section that passed every check.
struct RequestHead {
  std::string method;
  std::string target;
  bool http10 = false;
  HeaderList headers;  // names and values as sent, values without surrounding blanks
  std::size_t contentLength = 0;
  bool keepAlive = true;
  bool expectsContinue = false;
};

// Why a head is refused: the status to answer and a short reason for the error document.
struct HeadRefusal {
  int status = 400;
  std::string reason;
};

// Reads `head`, everything up to and including the empty line that ends it, as strictly as the
// message syntax allows: lines end in CRLF; a method and header names are tokens, with the colon
// right after the name; no folded lines, control characters or bytes outside ASCII where text is
// expected; exactly one Host; one length, declared with digits (repeated only with the same value);
// no Transfer-Encoding (411 alone, 400 beside a length); a body of at most `maxBodyBytes` (413).
std::variant<RequestHead, HeadRefusal> parseRequestHead(std::string_view head, std::size_t maxBodyBytes);

}  // namespace velmora::sandbox
