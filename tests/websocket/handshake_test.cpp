/*
 * Tests the client side of the WebSocket opening handshake: the accept value and its check, the
 * random key, URL parts, the upgrade request with its headers and stored cookies, request
 * serialisation, and parsing of the server's response. Response tests wrap each handler in a rig
 * that registers a recording delegate, so each parse outcome is checked through the one event the
 * handler delivers. Typed tests run the same parse cases against both handlers, with expectations
 * that differ where the text handler lower-cases header names or accepts a header-less 101. Cookie
 * tests clear the shared, process-wide cookie store before they run.
 */
#include "ws_test_support.hpp"

#include <velmora/platform/http_cookie_storage.hpp>
#include <velmora/websocket/foundation_http_handler.hpp>
#include <velmora/websocket/foundation_security.hpp>
#include <velmora/websocket/string_http_handler.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace velmora {
namespace {

using testing_ws::bytes;
using testing_ws::Bytes;

// Parses a literal URL for test input; a failed parse is reported, with the text, as a non-fatal
// expectation.
platform::URL url(const char* text) {
  auto u = platform::URL::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

TEST(Handshake, AcceptValueOfTheRFCSampleKey) {
  // A fixed key paired with the accept value it must produce.
  EXPECT_EQ(FoundationSecurity::acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, AcceptCheck) {
  FoundationSecurity security;
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string right = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  struct Case {
    const char* name;
    HTTPHeaders headers;
    const char* error;  // null: passes
  };
  // Header names are matched regardless of case and values are trimmed of surrounding whitespace,
  // while a value one character short must still fail; a missing header and an empty header map
  // give the same error.
  const Case cases[] = {
      {"as sent", {{"Sec-WebSocket-Accept", right}}, nullptr},
      // The text handler lower-cases names; the value must still be compared.
      {"lower-case name", {{"sec-websocket-accept", right}}, nullptr},
      {"upper-case name, padded value", {{"SEC-WEBSOCKET-ACCEPT", " " + right + "\t"}}, nullptr},
      {"lower-case name, wrong value", {{"sec-websocket-accept", "wrong"}}, "accept header doesn't match"},
      {"truncated value", {{"Sec-WebSocket-Accept", right.substr(0, right.size() - 1)}}, "accept header doesn't match"},
      {"missing", {{"Upgrade", "websocket"}}, "accept header missing"},
      {"no headers", {}, "accept header missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional means the response passed the check.
    const auto error = security.validate(c.headers, key);
    if (!c.error) {
      EXPECT_FALSE(error);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, ErrorType::securityError);
    EXPECT_EQ(error->message, c.error);
    // Every failure carries the security error type and code 1.
    EXPECT_EQ(error->code, 1);
  }
}

TEST(Handshake, KeyIsBase64OfSixteenLowercaseLetters) {
  const auto key = HTTPWSHeader::generateWebSocketKey();
  // 16 random bytes encode to 24 base64 characters: six 3-byte groups, the last holding one byte
  // and two padding characters.
  ASSERT_EQ(key.size(), 24u);
  // EVP_DecodeBlock writes 3 bytes per 4 characters without removing padding, so 24 characters
  // give 18 bytes; only the first 16 are the key.
  unsigned char decoded[18] = {};
  ASSERT_EQ(EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), 24), 18);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(decoded[i] >= 'a' && decoded[i] <= 'z') << int(decoded[i]);
  // A second key must differ, so the key is not a constant.
  EXPECT_NE(HTTPWSHeader::generateWebSocketKey(), key);
}

TEST(Handshake, URLParts) {
  struct Case {
    const char* url;
    bool hasParts;
    int port;
    bool isTLS;
  };
  // The default port follows the scheme (443 for wss and https, 80 otherwise) and an explicit port
  // wins; upper-case WSS is not taken as TLS and gets 80, so scheme matching is case-sensitive; a
  // host-less file URL gives no parts.
  const Case cases[] = {
      {"wss://example.com/chat", true, 443, true},
      {"https://example.com", true, 443, true},
      {"ws://example.com:8080/x", true, 8080, false},
      {"ws://example.com", true, 80, false},
      {"wss://example.com:9443", true, 9443, true},
      {"WSS://example.com", true, 80, false},
      {"file:///tmp/socket", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parts = getParts(url(c.url));
    ASSERT_EQ(parts.has_value(), c.hasParts);
    if (!parts) continue;
    EXPECT_EQ(parts->host, "example.com");
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->isTLS, c.isTLS);
    // isTLSScheme must agree with the TLS flag from getParts.
    EXPECT_EQ(isTLSScheme(url(c.url)), c.isTLS);
  }
}

TEST(Handshake, UpgradeRequest) {
  // The store is shared by all tests, so it is emptied for the Cookie header to be absent.
  platform::HTTPCookieStorage::shared().removeAll();
  platform::URLRequest request(url("wss://example.com/chat?room=1"));
  request.setValue("Sec-WebSocket-Key", "caller's");
  request.setValue("X-Custom", "kept");
  // The given key replaces the caller's Sec-WebSocket-Key and other caller headers are kept.
  // Origin is built from scheme and host, and Host carries the port even when it is the default
  // 443. Passing true adds the compression extension offer.
  const auto upgrade = HTTPWSHeader::createUpgrade(request, true, "KEY==");
  EXPECT_EQ(upgrade.value("Origin"), "wss://example.com");
  EXPECT_EQ(upgrade.value("Upgrade"), "websocket");
  EXPECT_EQ(upgrade.value("Connection"), "Upgrade");
  EXPECT_EQ(upgrade.value("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(upgrade.value("Sec-WebSocket-Key"), "KEY==");
  EXPECT_EQ(upgrade.value("Sec-WebSocket-Extensions"),
            "permessage-deflate; client_max_window_bits; server_max_window_bits=15");
  EXPECT_EQ(upgrade.value("Host"), "example.com:443");
  EXPECT_EQ(upgrade.value("X-Custom"), "kept");
  EXPECT_FALSE(upgrade.value("Cookie"));

  const auto plain = HTTPWSHeader::createUpgrade(platform::URLRequest(url("ws://example.com:8080/")), false, "K");
  // With false no extension is offered; Origin keeps a non-default port.
  EXPECT_FALSE(plain.value("Sec-WebSocket-Extensions"));
  EXPECT_EQ(plain.value("Host"), "example.com:8080");
  EXPECT_EQ(plain.value("Origin"), "ws://example.com:8080");
}

TEST(Handshake, UpgradeKeepsCallersOriginAndHostAndLeavesRequestsWithoutHostAlone) {
  platform::URLRequest request(url("ws://example.com/"));
  request.setValue("Origin", "https://app.example");
  request.setValue("Host", "front.example");
  const auto upgrade = HTTPWSHeader::createUpgrade(request, false, "K");
  EXPECT_EQ(upgrade.value("Origin"), "https://app.example");
  EXPECT_EQ(upgrade.value("Host"), "front.example");

  // A request with no URL, or with a URL that has no host, gets no headers at all.
  const platform::URLRequest noURL;
  EXPECT_TRUE(HTTPWSHeader::createUpgrade(noURL, true, "K").headerFields.empty());
  const platform::URLRequest noHost(url("file:///tmp/x"));
  EXPECT_TRUE(HTTPWSHeader::createUpgrade(noHost, true, "K").headerFields.empty());
}

TEST(Handshake, UpgradeCarriesStoredCookies) {
  auto& store = platform::HTTPCookieStorage::shared();
  store.removeAll();
  const auto site = url("wss://api.example.com/socket/live");
  // Three cookies in one Set-Cookie value; the comma inside the Expires date must not split a
  // cookie, and the one whose Domain is elsewhere.org is rejected for this site, which leaves two.
  const auto cookies = platform::HTTPCookie::cookies(
      {{"Set-Cookie", "session=abc; Path=/; Secure; HttpOnly, lang=fa; Expires=Wed, 21 Oct 2099 07:28:00 GMT; "
                      "Domain=example.com, other=x; Domain=elsewhere.org"}},
      site);
  ASSERT_EQ(cookies.size(), 2u);
  for (const auto& c : cookies) store.setCookie(c);

  auto upgrade = HTTPWSHeader::createUpgrade(platform::URLRequest(site), false, "K");
  // The cookie with the longer path (the default one, "/socket") comes first.
  EXPECT_EQ(upgrade.value("Cookie"), "lang=fa; session=abc");
  // Not over plain text (the session cookie is Secure), not outside its path, not to another site.
  upgrade = HTTPWSHeader::createUpgrade(platform::URLRequest(url("ws://www.example.com/")), false, "K");
  EXPECT_FALSE(upgrade.value("Cookie"));
  upgrade = HTTPWSHeader::createUpgrade(platform::URLRequest(url("ws://www.example.com/socket/x")), false, "K");
  // lang's Domain is example.com, so it reaches the www subdomain; it is not Secure, so it goes
  // over ws, and /socket/x lies under its default path.
  EXPECT_EQ(upgrade.value("Cookie"), "lang=fa");
  upgrade = HTTPWSHeader::createUpgrade(platform::URLRequest(url("wss://example.org/")), false, "K");
  EXPECT_FALSE(upgrade.value("Cookie"));

  // Same name, domain and default path as the stored lang cookie, so it replaces it, and Max-Age=0
  // expires it; the lower-case header name is accepted too.
  store.setCookie(platform::HTTPCookie::cookies({{"set-cookie", "lang=x; Max-Age=0; Domain=example.com"}}, site).at(0));
  upgrade = HTTPWSHeader::createUpgrade(platform::URLRequest(site), false, "K");
  EXPECT_EQ(upgrade.value("Cookie"), "session=abc");
  // Leaves the shared store empty for later tests.
  store.removeAll();
}

TEST(Handshake, SerialisedRequests) {
  platform::URLRequest request(url("wss://example.com/chat?room=1"));
  request.addValue("Host", "example.com:443");
  request.addValue("Upgrade", "websocket");
  request.httpBody = bytes("BODY");
  const std::string expected =
      "GET /chat?room=1 HTTP/1.1\r\nHost: example.com:443\r\nUpgrade: websocket\r\n\r\nBODY";

  StringHTTPHandler string;
  // Both handlers must produce the same bytes: request line with path and query, headers in the
  // order added, a blank line, then the body.
  EXPECT_EQ(string.convert(request), bytes(expected));
  FoundationHTTPHandler foundation;
  EXPECT_EQ(foundation.convert(request), bytes(expected));

  // A fragment is the client's own and never goes on the wire.
  const platform::URLRequest withFragment(url("ws://example.com/a/b?q=1#frag"));
  EXPECT_EQ(string.convert(withFragment), bytes("GET /a/b?q=1 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(foundation.convert(withFragment), bytes("GET /a/b?q=1 HTTP/1.1\r\n\r\n"));

  const platform::URLRequest root(url("ws://example.com"));
  // An empty path is sent as "/".
  EXPECT_EQ(string.convert(root), bytes("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(foundation.convert(root), bytes("GET / HTTP/1.1\r\n\r\n"));
  // A request with no URL serialises to no bytes.
  EXPECT_TRUE(string.convert(platform::URLRequest()).empty());
}

// Keeps every event the handler delivers, in order, for the test to inspect.
class HTTPRecorder : public HTTPHandlerDelegate {
public:
  void didReceiveHTTP(HTTPEvent event) override { events.push_back(std::move(event)); }
  std::vector<HTTPEvent> events;
};

// A minimal successful response: three headers, the accept value matching the fixed key.
const std::string kResponse =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "\r\n";

template <class Handler>
struct HandlerRig {
  // A fresh handler per case, so no bytes stay buffered from a previous parse; the rig owns both
  // objects and keeps them alive.
  HandlerRig() : handler(std::make_shared<Handler>()), recorder(std::make_shared<HTTPRecorder>()) {
    handler->registerDelegate(recorder);
  }
  std::shared_ptr<Handler> handler;
  std::shared_ptr<HTTPRecorder> recorder;
};

template <class Handler>
class HTTPHandlerParse : public ::testing::Test {};
using Handlers = ::testing::Types<FoundationHTTPHandler, StringHTTPHandler>;
TYPED_TEST_SUITE(HTTPHandlerParse, Handlers);

std::string acceptName() { return "Sec-WebSocket-Accept"; }

// For every split point of the response followed by a two-byte frame, feeds the first chunk and
// then the rest.
TYPED_TEST(HTTPHandlerParse, ResponseSplitAtEveryPoint) {
  const bool lowerCaseNames = std::is_same_v<TypeParam, StringHTTPHandler>;
  const Bytes frame = bytes({0x81, 0x02, 'h', 'i'});
  const Bytes all = testing_ws::concat({bytes(kResponse), frame});
  for (std::size_t cut = 1; cut < all.size(); ++cut) {
    SCOPED_TRACE(cut);
    HandlerRig<TypeParam> rig;
    const auto first = rig.handler->parse(std::span(all).first(cut));
    // The header ends in the first chunk once the cut reaches the end of the blank line.
    const bool endInFirst = cut >= kResponse.size();
    // parse returns -1 while the header is incomplete, or else the index in this chunk just past
    // the blank line, leaving the frame bytes unconsumed; cut = size + 1 still returns size.
    EXPECT_EQ(first, endInFirst ? static_cast<std::ptrdiff_t>(kResponse.size()) : -1);
    EXPECT_EQ(rig.recorder->events.size(), endInFirst ? 1u : 0u);
    if (!endInFirst) {
      const auto second = rig.handler->parse(std::span(all).subspan(cut));
      // The index is just past the blank line, also when it began in the previous chunk.
      EXPECT_EQ(second, static_cast<std::ptrdiff_t>(kResponse.size() - cut));
    }
    ASSERT_EQ(rig.recorder->events.size(), 1u);
    const auto* headers = rig.recorder->events[0].headers();
    ASSERT_NE(headers, nullptr);
    // Upgrade, Connection and the accept header; the status line is not counted.
    EXPECT_EQ(headers->size(), 3u);
    const std::string name = lowerCaseNames ? "sec-websocket-accept" : acceptName();
    ASSERT_TRUE(headers->count(name));
    EXPECT_EQ(headers->at(name), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  }
}

TYPED_TEST(HTTPHandlerParse, Failures) {
  struct Case {
    std::string response;
    bool invalidData;
    int status;
  };
  // Non-101 statuses give notAnUpgrade with the status. A header-less 101 is invalidData for the
  // foundation handler but success with no headers for the text handler. Non-HTTP status lines
  // give invalidData with no status to compare.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", false, 403},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", std::is_same_v<TypeParam, FoundationHTTPHandler>, 101},
      {"\xff\xfe garbage\r\n\r\n", true, 0},
      {"NOTHING\r\n\r\n", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    HandlerRig<TypeParam> rig;
    // Even a failing response is consumed whole, and its full length is returned.
    EXPECT_EQ(rig.handler->parse(bytes(c.response)), static_cast<std::ptrdiff_t>(c.response.size()));
    ASSERT_EQ(rig.recorder->events.size(), 1u);
    // Reached only for the text handler's header-less 101.
    if (c.status == 101 && !c.invalidData) {
      // The text handler takes a header-less 101 as an upgrade with no headers.
      ASSERT_NE(rig.recorder->events[0].headers(), nullptr);
      EXPECT_TRUE(rig.recorder->events[0].headers()->empty());
      continue;
    }
    const auto error = errorAs<HTTPUpgradeError>(rig.recorder->events[0].error());
    ASSERT_TRUE(error);
    if (c.invalidData) {
      EXPECT_EQ(error->kind, HTTPUpgradeError::Kind::invalidData);
    } else {
      EXPECT_EQ(error->kind, HTTPUpgradeError::Kind::notAnUpgrade);
      EXPECT_EQ(error->status, c.status);
    }
  }
}

TYPED_TEST(HTTPHandlerParse, EndlessHeaderIsRefused) {
  HandlerRig<TypeParam> rig;
  // Each line is about a thousand bytes; up to 100 of them follow the status line without a blank
  // line.
  const Bytes line = bytes("X-Filler: " + std::string(1000, 'a') + "\r\n");
  rig.handler->parse(bytes("HTTP/1.1 101 Switching Protocols\r\n"));
  // The loop stops at the first event, and every call, including the one that raises the error,
  // returns -1.
  for (int i = 0; i < 100 && rig.recorder->events.empty(); ++i) EXPECT_EQ(rig.handler->parse(line), -1);
  ASSERT_EQ(rig.recorder->events.size(), 1u);
  const auto error = errorAs<HTTPUpgradeError>(rig.recorder->events[0].error());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, HTTPUpgradeError::Kind::invalidData);
}

TYPED_TEST(HTTPHandlerParse, HeaderValuesAreTrimmed) {
  HandlerRig<TypeParam> rig;
  // The name is already lower-case, so both handlers store it under the same key.
  rig.handler->parse(bytes("HTTP/1.1 101 Switching Protocols\r\nupgrade:   websocket  \r\n\r\n"));
  ASSERT_EQ(rig.recorder->events.size(), 1u);
  const auto* headers = rig.recorder->events[0].headers();
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(headers->at("upgrade"), "websocket");
}

// A server may still fold a long field over several lines (obs-fold): each fold reads as spaces,
// and the fields after it are all there.
TYPED_TEST(HTTPHandlerParse, FoldedFieldsReadAsSpaces) {
  const bool lowerCaseNames = std::is_same_v<TypeParam, StringHTTPHandler>;
  // Maps a header name to the form the handler stores it in: lower-case for the text handler, as
  // written otherwise.
  auto name = [&](std::string n) {
    if (lowerCaseNames) std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    return n;
  };
  const std::string response =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate;\r\n server_max_window_bits=10;\r\n\t \tclient_max_window_bits=9\r\n"
      "Connection:\r\n Upgrade\r\n"
      "Upgrade: websocket\r\n"
      "\r\n";
  // Cut 0 means one chunk. The second cut ends the first chunk between CR and LF. The third ends
  // it at "Connection:\r\n", where only the next byte shows whether the line is folded.
  for (std::size_t cut : {std::size_t{0}, response.find("\r\n server") + 1, response.find(" Upgrade")}) {
    SCOPED_TRACE(cut);
    HandlerRig<TypeParam> rig;
    const Bytes all = bytes(response);
    if (cut > 0) {
      EXPECT_EQ(rig.handler->parse(std::span(all).first(cut)), -1);
    }
    // The second call returns the index just past the blank line within its own chunk.
    EXPECT_EQ(rig.handler->parse(std::span(all).subspan(cut)), static_cast<std::ptrdiff_t>(all.size() - cut));
    ASSERT_EQ(rig.recorder->events.size(), 1u);
    const auto* headers = rig.recorder->events[0].headers();
    ASSERT_NE(headers, nullptr) << "a folded response was refused";
    ASSERT_EQ(headers->size(), 3u);
    // Every fold became whitespace: with each run of it read as one space, the value is the
    // unfolded one.
    std::string extensions;
    // Collapses each run of spaces and tabs to one space, since a handler may keep the fold's
    // whitespace as several characters.
    for (char c : headers->at(name("Sec-WebSocket-Extensions"))) {
      const bool space = c == ' ' || c == '\t';
      if (!space || extensions.empty() || extensions.back() != ' ') extensions += space ? ' ' : c;
    }
    EXPECT_EQ(extensions, "permessage-deflate; server_max_window_bits=10; client_max_window_bits=9");
    // Connection's value lies entirely on the folded line and comes out trimmed.
    EXPECT_EQ(headers->at(name("Connection")), "Upgrade");
    EXPECT_EQ(headers->at(name("Upgrade")), "websocket");
  }
}

// The text handler reads a non-numeric status as -1 and reports notAnUpgrade rather than
// invalidData.
TEST(StringHTTPHandlerParse, NonNumericStatus) {
  HandlerRig<StringHTTPHandler> rig;
  rig.handler->parse(bytes("HTTP/1.1 abc Weird\r\n\r\n"));
  ASSERT_EQ(rig.recorder->events.size(), 1u);
  const auto error = errorAs<HTTPUpgradeError>(rig.recorder->events[0].error());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, HTTPUpgradeError::Kind::notAnUpgrade);
  EXPECT_EQ(error->status, -1);
}

}  // namespace
}  // namespace velmora
