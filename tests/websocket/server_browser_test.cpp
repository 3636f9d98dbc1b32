// A real browser against our server: headless Chromium opens a local page whose script connects,
// exchanges text and binary (with the browser's own permessage-deflate offer), checks the
// echoes, writes the outcome into the page and sends it to the server as a last text message.

#include "ws_process_support.hpp"
#include "ws_server_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velmora {
namespace {

using namespace testing_server;

// The page sends one text and one 70000-byte binary message, so the binary frame needs the 64-bit
// length form. binaryType 'arraybuffer' makes the binary echo arrive as bytes that can be compared
// one by one. The second reply calls finish whether or not the first matched, so one report is
// always sent while the socket stays open.
const char* kPage = R"(<!doctype html>
<html><body><p id="result">running</p><script>
const port = new URLSearchParams(location.search).get('port');
const ws = new WebSocket('ws://127.0.0.1:' + port + '/browser');
ws.binaryType = 'arraybuffer';
const text = 'h\u00e9llo \u20ac \u{1F600} from the browser '.repeat(200);
const bytes = new Uint8Array(70000);
for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) & 0xff;
const problems = [];
let received = 0;
function finish() {
  const outcome = problems.length ? 'RESULT fail: ' + problems.join('; ') : 'RESULT ok ' + ws.extensions;
  document.getElementById('result').textContent = outcome;
  ws.send(outcome);
  ws.close(1000, 'bye');
}
ws.onopen = () => { ws.send(text); ws.send(bytes); };
ws.onmessage = (event) => {
  received++;
  if (received === 1) {
    if (event.data !== text) problems.push('text came back different');
  } else {
    const got = new Uint8Array(event.data);
    if (got.length !== bytes.length || got.some((b, i) => b !== bytes[i])) problems.push('binary came back different');
    finish();
  }
};
ws.onerror = () => { document.getElementById('result').textContent = 'RESULT fail: error'; };
</script></body></html>
)";

// Without the browser binary the test is skipped rather than failed.
TEST(ServerBrowser, ChromiumExchangesTextAndBinary) {
  const std::string chromium = "/usr/bin/chromium";
  if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "chromium is not installed (./run installs it)";
  // Both passes run. The plain pass expects the page to report an empty ws.extensions, which
  // checks that the server offers nothing when deflate is off.
  for (bool deflate : {true, false}) {
    SCOPED_TRACE(deflate ? "deflate" : "plain");
    ServerOptions options;
    options.perMessageDeflate = deflate;
    EchoRig rig(options);
    // The pid and the -d/-p suffix keep parallel runs and the two passes of this loop from sharing
    // a page or a profile.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("velmora-browser-" + std::to_string(::getpid()) + (deflate ? "-d" : "-p"));
    std::filesystem::create_directories(dir / "profile");
    std::ofstream(dir / "page.html") << kPage;
    int out = -1;
    const pid_t browser = spawn({chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                 "--disable-dev-shm-usage", "--disable-extensions", "--mute-audio",
                                 "--user-data-dir=" + (dir / "profile").string(),
                                 "file://" + (dir / "page.html").string() + "?port=" + std::to_string(rig.port)},
                                {}, &out, true);
    ASSERT_GT(browser, 0);
    // The page's only way to report is the last text message. rfind with position 0 is a prefix
    // test for "RESULT".
    const bool done = rig.log->waitFor(
        [](const auto& events) {
          for (const auto& e : events) {
            const auto* t = std::get_if<ServerEvent::Text>(&e.value);
            if (t && t->text.rfind("RESULT", 0) == 0) return true;
          }
          return false;
        },
        90s);
    // The disconnect is waited for only after a report, so a silent page does not cost another 20
    // seconds.
    const bool closed = done && rig.log->waitCount<ServerEvent::Disconnected>(1, 20s);
    // Cleanup runs before any ASSERT, because a failing ASSERT returns from the test and would
    // leave the browser and the directory behind.
    endGroup(browser);
    ::close(out);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(done) << "the page reported nothing";
    const auto texts = rig.log->all<ServerEvent::Text>();
    // Two texts are expected: the echo of the page's text and the RESULT report. Binary messages
    // are not Text events.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1].text, deflate ? "RESULT ok permessage-deflate" : "RESULT ok ");
    ASSERT_TRUE(closed);
    const auto disconnected = rig.log->all<ServerEvent::Disconnected>()[0];
    EXPECT_EQ(disconnected.code, 1000);
    EXPECT_EQ(disconnected.reason, "bye");
    const auto connected = rig.log->all<ServerEvent::Connected>().at(0);
    EXPECT_NE(connected.requestHeaders.at("User-Agent").find("Chrome"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora
