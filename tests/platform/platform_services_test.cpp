/*
 * Exercises several small platform services on their own: delivery by name in NotificationCenter
 * and removal by owner address, Bundle identity and resource lookup in a temporary folder, URL
 * parsing and resolution, case-blind header names on URLRequest, and lossy UTF-8 decoding. The
 * Bundle test points the shared library bundle at its folder and restores the earlier folder
 * before deleting it.
 */
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/notification_center.hpp>
#include <velmora/platform/url.hpp>
#include <velmora/platform/utf8.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace velmora::platform {
namespace {

TEST(NotificationCenter, DeliversByNameToEveryObserverUntilItsOwnerLeaves) {
  NotificationCenter center;
  int screen = 0, other = 0;
  std::vector<std::string> got;
  // Observers are keyed by the address of an owner variable; removing &screen below stops this one
  // while other's registrations stay.
  center.addObserver(&screen, "ORV_NOTIFICATION_NAME", [&](const Notification& n) {
    got.push_back("screen:" + std::any_cast<std::string>(n.userInfo.at("authority")));
  });
  center.addObserver(&other, "ORV_NOTIFICATION_NAME", [&](const Notification&) { got.push_back("other"); });
  center.addObserver(&other, "elsewhere", [&](const Notification&) { got.push_back("elsewhere"); });

  // Only the second post's effect differs: screen is gone, so it yields just "other", and the
  // "elsewhere" observer never runs.
  center.post("ORV_NOTIFICATION_NAME", {{"authority", std::string("A1")}});
  center.removeObserver(&screen);
  center.post("ORV_NOTIFICATION_NAME", {{"authority", std::string("A2")}});
  EXPECT_EQ(got, (std::vector<std::string>{"screen:A1", "other", "other"}));
}

TEST(NotificationCenter, AnObserverRemovedDuringAPostIsNotCalled) {
  NotificationCenter center;
  int first = 0, second = 0;
  int calls = 0;
  center.addObserver(&first, "n", [&](const Notification&) {
    ++calls;
    // The second observer is removed in the middle of delivery, before its turn, so calls stays at
    // 1.
    center.removeObserver(&second);
  });
  center.addObserver(&second, "n", [&](const Notification&) { ++calls; });
  center.post("n");
  EXPECT_EQ(calls, 1);
}

TEST(Bundle, HostIdentityIsAbsentUntilSetAndResourcesAreFoundByNameAndType) {
  auto& host = Bundle::main();
  EXPECT_FALSE(host.bundleIdentifier());
  host.setBundleIdentifier("ir.shop.app");
  EXPECT_EQ(host.bundleIdentifier(), "ir.shop.app");
  host.setBundleIdentifier(std::nullopt);

  const auto dir = std::filesystem::temp_directory_path() / ("velmora-bundle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "banks_pan.json") << "[]";
  auto& library = Bundle::library();
  const auto previous = library.resourcesDirectory();
  // path looks for name.type inside the resources folder and gives nothing when that file is
  // absent, as the png lookup shows.
  library.setResourcesDirectory(dir);
  EXPECT_EQ(library.path("banks_pan", "json"), dir / "banks_pan.json");
  EXPECT_FALSE(library.path("banks_pan", "png"));
  library.setResourcesDirectory(previous);
  std::filesystem::remove_all(dir);
}

TEST(URL, ParsesAbsoluteAddressesAndRefusesTheRest) {
  const auto url = URL::parse("WSS://Example.com:8443/chat/room?x=1");
  ASSERT_TRUE(url);
  // Scheme and host keep their letter case; a URL without an explicit port reports no port.
  EXPECT_EQ(url->scheme(), "WSS");  // as written
  EXPECT_EQ(url->host(), std::optional<std::string>("Example.com"));
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/chat/room");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_FALSE(URL::parse("https://example.com")->port());

  // Rejected: empty text, a relative path, a space in the host, an out-of-range port, and text
  // with no scheme.
  for (const char* bad : {"", "token/abc.json", "https://exa mple.com/", "https://host:99999/", "no scheme here"}) {
    EXPECT_FALSE(URL::parse(bad)) << bad;
  }
  // Resolving "/" keeps scheme, host and port and drops the old path and query.
  const auto root = URL::parse("https://example.com:444/a/b?q")->resolve("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->absoluteString(), "https://example.com:444/");
}

TEST(URLRequest, HeaderNamesCompareWithoutCase) {
  URLRequest request(URL::parse("https://example.com/"));
  request.addValue("Cookie", "a=1");
  request.addValue("cookie", "b=2");
  request.setValue("COOKIE", "c=3");
  EXPECT_EQ(request.headerFields, (std::vector<std::pair<std::string, std::string>>{{"Cookie", "c=3"}}));
  EXPECT_EQ(request.value("cookie"), "c=3");
  EXPECT_FALSE(request.value("Origin"));
}

TEST(Utf8, IllFormedSequencesBecomeReplacementCharacters) {
  // r is the UTF-8 form of U+FFFD; each case shows how many of them an ill-formed sequence
  // becomes.
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ascii", "plain ascii"},
      {"سلام 👋🏽", "سلام 👋🏽"},
      {"\xC3\x28", r + "("},              // lead byte without its continuation
      {"\xE2\x82", r},                    // truncated at the end
      {"\xC0\xAF", r + r},                // overlong
      {"\xED\xA0\x80", r + r + r},        // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"a\xFF" "b", "a" + r + "b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decodeUtf8Lossy(in), out) << in;
}

}  // namespace
}  // namespace velmora::platform
