// The checkout served to a browser: who may load the page and open its socket, what travels, and a
// whole card checkout done in headless Chromium as a person would.
#include "browser_shop.hpp"
#include "support/card_screen_support.hpp"
#include "websocket/ws_server_support.hpp"

#include <velmora/web/browser_checkout.hpp>

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

namespace velmora::testing {
namespace {

using testing_server::clientFrame;
using testing_server::RawClient;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using nlohmann::json;

// Runs `work` beside the main loop, which the checkout needs to answer, and returns its result.
template <class F>
auto besideMainLoop(F work) {
  auto result = std::async(std::launch::async, std::move(work));
  const bool done = platform::MainLoop::main().runUntil(
      [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(30));
  EXPECT_TRUE(done) << "the exchange with the checkout did not end";
  return result.get();
}

// One unfragmented text frame from the checkout.
std::string readText(RawClient& page) {
  const auto frame = page.readFrame();
  EXPECT_EQ(frame.opcode, 1) << "a text frame";
  EXPECT_TRUE(frame.fin);
  return frame.payload;
}

std::string upgradeRequest(const std::string& target, const std::string& host, const std::string& origin) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " + testing_server::kSampleKey + "\r\nSec-WebSocket-Version: 13\r\nOrigin: " + origin + "\r\n\r\n";
}

// A screen whose button counts its taps in a label.
std::shared_ptr<ui::Window> counterWindow() {
  auto window = ui::Window::create(nullptr);
  auto screen = std::make_shared<ui::ViewController>();
  screen->setViewFactory([](ui::ViewController&) {
    auto root = std::make_shared<ui::View>();
    auto count = std::make_shared<ui::Label>();
    count->identifier = "count";
    count->setText("0");
    auto tap = std::make_shared<ui::Button>();
    tap->identifier = "more";
    tap->addAction([count] { count->setText(std::to_string(std::stoi(count->text()) + 1)); });
    root->addSubview(count);
    root->addSubview(tap);
    return root;
  });
  window->rootViewController()->present(screen, false);
  return window;
}

struct Served {
  std::shared_ptr<ui::Window> window;
  web::BrowserCheckout checkout;
  std::uint16_t port = 0;
  std::string host, path;

  explicit Served(web::BrowserCheckout::Options options = {}, std::shared_ptr<ui::Window> shown = counterWindow())
      : window(std::move(shown)), checkout(window, options) {
    checkout.start();
    const auto url = checkout.url();
    const auto slash = url.find('/', 7);
    host = url.substr(7, slash - 7);
    path = url.substr(slash);
    port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
  }
};

TEST(BrowserCheckout, ThePageIsServedOnlyAtItsOwnAddress) {
  Served served;
  EXPECT_THAT(served.checkout.url(), StartsWith("http://127.0.0.1:"));
  EXPECT_THAT(served.path, ::testing::MatchesRegex("/checkout/[0-9a-f]{32}/"));

  const auto get = [&](const std::string& target, const std::string& host) {
    return besideMainLoop([&] {
      RawClient peer(served.port);
      peer.send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
      return peer.read(1 << 20);  // the whole answer: the server closes after it
    });
  };
  const auto page = get(served.path, served.host);
  EXPECT_THAT(page, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(page, HasSubstr("Content-Security-Policy: default-src 'none';"));
  EXPECT_THAT(page, HasSubstr("connect-src ws://" + served.host + ";"));
  EXPECT_THAT(page, HasSubstr("script-src 'sha256-"));
  EXPECT_THAT(page, HasSubstr("base-uri 'none'; form-action 'none'"));
  EXPECT_THAT(page, Not(HasSubstr("unsafe-inline")));
  EXPECT_THAT(page, HasSubstr("<!DOCTYPE html>"));

  auto otherToken = served.path;
  otherToken[10] = otherToken[10] == 'a' ? 'b' : 'a';
  for (const auto& [target, host] : std::vector<std::pair<std::string, std::string>>{
           {otherToken, served.host}, {"/", served.host}, {served.path + "x", served.host},
           {served.path, "localhost:" + std::to_string(served.port)}, {served.path, "attacker.example"}}) {
    const auto answer = get(target, host);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 404 Not Found\r\n")) << target << " for " << host;
    EXPECT_THAT(answer, Not(HasSubstr("<html"))) << target << " for " << host;
  }

  // Field names are case-insensitive, so these are two hosts: refused whatever they say.
  const auto upgrade = upgradeRequest(served.path + "ws", served.host, "http://" + served.host);
  const auto afterRequestLine = upgrade.find("\r\n") + 2;
  const std::string twoHosts[] = {
      "GET " + served.path + " HTTP/1.1\r\nHost: " + served.host + "\r\nhost: " + served.host + "\r\n\r\n",
      "GET " + served.path + " HTTP/1.1\r\nhost: attacker.example\r\nHost: " + served.host + "\r\n\r\n",
      upgrade.substr(0, afterRequestLine) + "HOST: " + served.host + "\r\n" + upgrade.substr(afterRequestLine),
  };
  for (const auto& request : twoHosts) {
    const auto answer = besideMainLoop([&] {
      RawClient peer(served.port);
      peer.send(request);
      return peer.read(1 << 20);
    });
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n")) << request;
  }

  web::BrowserCheckout elsewhere(counterWindow(), {.host = "0.0.0.0"});
  EXPECT_THROW(elsewhere.start(), std::invalid_argument) << "the page never listens beyond this machine";
}

TEST(BrowserCheckout, OnlyThePageOpensTheSocketAndItDrivesTheWindow) {
  Served served;
  const auto origin = "http://" + served.host;
  const struct {
    std::string target, host, origin;
  } refused[] = {
      {served.path + "ws", served.host, "http://attacker.example"},
      {served.path + "ws", served.host, "ws://" + served.host},
      {"/checkout/00000000000000000000000000000000/ws", served.host, origin},
      {served.path + "ws", "attacker.example", origin},
  };
  for (const auto& r : refused) {
    const auto head = besideMainLoop([&] {
      RawClient peer(served.port);
      peer.send(upgradeRequest(r.target, r.host, r.origin));
      return peer.readResponse();
    });
    EXPECT_THAT(head, StartsWith("HTTP/1.1 403")) << r.target << " from " << r.origin << " for " << r.host;
  }
  EXPECT_EQ(served.checkout.pageCount(), 0u);

  RawClient page(served.port);
  const auto head = besideMainLoop([&] {
    page.send(upgradeRequest(served.path + "ws", served.host, origin));
    return page.readResponse();
  });
  ASSERT_THAT(head, StartsWith("HTTP/1.1 101"));
  const auto first = json::parse(besideMainLoop([&] { return readText(page); }));
  EXPECT_EQ(first["screens"][0]["root"]["children"][0]["text"], "0");

  const auto after = json::parse(besideMainLoop([&] {
    page.send(clientFrame(0x81, R"({"op":"tap","id":"more"})"));
    return readText(page);
  }));
  EXPECT_EQ(after["screens"][0]["root"]["children"][0]["text"], "1");
  EXPECT_EQ(served.window->find<ui::Label>("count")->text(), "1");

  const auto refusal = json::parse(besideMainLoop([&] {
    page.send(clientFrame(0x81, R"({"op":"tap","id":"count"})"));
    return readText(page);
  }));
  EXPECT_THAT(refusal.value("error", ""), HasSubstr("count")) << refusal.dump();
  const auto malformed = json::parse(besideMainLoop([&] {
    page.send(clientFrame(0x81, "tap more"));
    return readText(page);
  }));
  EXPECT_TRUE(malformed.contains("error"));
  EXPECT_EQ(served.window->find<ui::Label>("count")->text(), "1");
}

// A page connected over a raw socket, past its first window.
struct RawPage {
  RawPage(Served& served) : socket(served.port) {
    const auto head = besideMainLoop([&] {
      socket.send(upgradeRequest(served.path + "ws", served.host, "http://" + served.host));
      return socket.readResponse();
    });
    upgraded = head.rfind("HTTP/1.1 101", 0) == 0;
  }
  // The close code of the close frame that ends what the server sends, or 0.
  int closeCode() {
    for (auto frame = socket.readFrame(); frame.payload.size() || frame.opcode; frame = socket.readFrame()) {
      if (frame.opcode == 8 && frame.payload.size() >= 2) {
        return static_cast<std::uint8_t>(frame.payload[0]) << 8 | static_cast<std::uint8_t>(frame.payload[1]);
      }
    }
    return 0;
  }
  RawClient socket;
  bool upgraded = false;
};

TEST(BrowserCheckout, PagesBeyondTheLimitAreClosedWith1008) {
  Served served({.maxPages = 2});
  RawPage first(served), second(served), third(served);
  ASSERT_TRUE(first.upgraded && second.upgraded && third.upgraded);
  EXPECT_EQ(besideMainLoop([&] { return third.closeCode(); }), 1008);
  EXPECT_EQ(served.checkout.pageCount(), 2u);
  EXPECT_TRUE(json::parse(besideMainLoop([&] { return readText(first.socket); })).contains("screens"));
}

TEST(BrowserCheckout, APageCannotQueueMoreActionsThanTheLimit) {
  Served served({.maxWaitingActions = 16});
  RawPage page(served);
  ASSERT_TRUE(page.upgraded);
  ASSERT_TRUE(json::parse(besideMainLoop([&] { return readText(page.socket); })).contains("screens"));

  // A burst while the main loop is busy elsewhere: it does not run until the server has answered.
  std::string burst;
  for (int i = 0; i < 500; ++i) burst += clientFrame(0x81, R"({"op":"tap","id":"more"})");
  page.socket.send(burst);
  EXPECT_EQ(page.closeCode(), 1008) << "the page that floods is closed";
  EXPECT_EQ(served.checkout.waitingActions(), 16u) << "what waits for the main loop is bounded";

  const auto count = served.window->find<ui::Label>("count");
  EXPECT_TRUE(platform::MainLoop::main().runUntil([&] { return count->text() == "16"; }, std::chrono::seconds(10)));
  platform::MainLoop::main().drainPending();
  EXPECT_EQ(count->text(), "16") << "the actions taken are performed, no others";
}

// A screen whose label is large and changes with each tap: the window a page is sent is big.
std::shared_ptr<ui::Window> bigWindow() {
  auto window = counterWindow();
  auto big = std::make_shared<ui::Label>();
  big->identifier = "big";
  big->setText(std::string(64 * 1024, 'x'));
  auto root = window->screens().back()->view();
  root->addSubview(big);
  window->find<ui::Button>("more")->addAction([big] { big->setText(big->text().substr(1) + big->text().front()); });
  return window;
}

TEST(BrowserCheckout, APageThatDoesNotReadHoldsOneWindowAndIsClosedInTheEnd) {
  // Long enough that a loaded machine, slow to make the windows, does not look like a page that
  // stopped taking them before its socket is full.
  Served served({.stallTimeout = std::chrono::seconds(2)}, bigWindow());
  RawPage page(served);
  ASSERT_TRUE(page.upgraded);
  // It reads nothing more while 400 windows of 64 KiB (25 MiB) are made for it.
  const std::string tap = clientFrame(0x81, R"({"op":"tap","id":"more"})");
  std::size_t mostUnsent = 0;
  // One tap at a time, each waited for until performed: taps that arrive together make one window,
  // and how many arrive together depends on how busy the machine is.
  const auto count = served.window->find<ui::Label>("count");
  for (int turn = 1; turn <= 400; ++turn) {
    page.socket.send(tap);
    // Looked at on every turn of the main loop: the stall timeout may close the page at any moment,
    // taking its unsent window with it.
    platform::MainLoop::main().runUntil(
        [&] {
          mostUnsent = std::max(mostUnsent, served.checkout.unsentBytes());
          return count->text() == std::to_string(turn) || served.checkout.pageCount() == 0;
        },
        std::chrono::seconds(10));
    mostUnsent = std::max(mostUnsent, served.checkout.unsentBytes());
    if (served.checkout.pageCount() == 0) break;
  }
  EXPECT_GT(mostUnsent, 0u) << "the page's socket filled up";
  EXPECT_LE(mostUnsent, 80u * 1024) << "no more than one window waits for the page";
  EXPECT_TRUE(platform::MainLoop::main().runUntil([&] { return served.checkout.pageCount() == 0; }, std::chrono::seconds(20)))
      << "a page that stays behind is closed";
}

// A person in headless Chromium at the demo's shop: each flow is one checkout, bought or given up,
// and the host's delegate hears exactly one outcome of it.
struct ChromiumFlow {
  const char* name;
  const char* card;
  std::vector<std::string> events;  // the delegate's three original calls
  const char* outcome;              // the case didFinish tells
};

std::ostream& operator<<(std::ostream& out, const ChromiumFlow& flow) { return out << flow.name; }

class ChromiumCheckout : public CardScreenTest, public ::testing::WithParamInterface<ChromiumFlow> {};

TEST_P(ChromiumCheckout, APersonAtTheShopEndsWithOneOutcome) {
  const auto& flow = GetParam();
  window = ui::Window::create(demo::makeShop(gateway(), delegate));
  web::BrowserCheckout checkout(window);
  checkout.start();

  const std::filesystem::path artifacts = std::filesystem::path(VELMORA_ARTIFACTS_DIR) / "browser-checkout";
  std::filesystem::create_directories(artifacts);
  for (const auto& old : std::filesystem::directory_iterator(artifacts)) {
    if (old.path().filename().string().rfind(std::string(flow.name) + "-", 0) == 0) std::filesystem::remove(old.path());
  }
  const auto passwordFile = artifacts / (std::string(flow.name) + "-password.txt");
  const auto logFile = artifacts / (std::string(flow.name) + "-driver.log");
  std::filesystem::remove(passwordFile);
  const auto c = card(flow.card);
  const std::string script = std::string(VELMORA_PEERS_DIR) + "/../web/drive_checkout.py";
  const std::string command = "/usr/bin/python3 " + script + " " + flow.name + " '" + checkout.url() + "' '" +
                              artifacts.string() + "' '" + passwordFile.string() + "' " + c.pan + " " + c.cvv2 + " " +
                              c.year + " " + c.month + " > '" + logFile.string() + "' 2>&1";
  auto driver = std::async(std::launch::async, [command] { return std::system(command.c_str()); });

  // The payer's phone: once the sandbox sent a dynamic password for the card, the person reads it.
  std::size_t passwordsSeen = 0;
  const bool ended = platform::MainLoop::main().runUntil(
      [&] {
        const auto sent = gateway().outbox(c.pan);
        if (sent.size() > passwordsSeen) {
          passwordsSeen = sent.size();
          std::ofstream(passwordFile.string() + ".part") << sent.back().password;
          std::filesystem::rename(passwordFile.string() + ".part", passwordFile);
        }
        return driver.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::seconds(170));
  ASSERT_TRUE(ended) << "the browser did not finish";
  const int status = driver.get();
  std::ifstream log(logFile);
  const std::string driverLog((std::istreambuf_iterator<char>(log)), {});
  ASSERT_EQ(status, 0) << driverLog;
  // The outcome may still be on its way to the delegate; nothing else may follow it.
  EXPECT_TRUE(runMainLoopUntil([&] { return !delegate->outcomes.empty(); }));
  platform::MainLoop::main().drainPending();
  EXPECT_EQ(delegate->events, flow.events) << driverLog;
  EXPECT_EQ(delegate->outcomeKinds(), std::vector<std::string>{flow.outcome}) << driverLog;
  if (!delegate->outcomes.empty() && delegate->outcomes[0].completed()) {
    ASSERT_TRUE(delegate->receipt);
    EXPECT_THAT(driverLog, HasSubstr(CardScreenText::successMessage));
  }
  if (const auto* refused = delegate->outcomes.empty() ? nullptr : delegate->outcomes[0].declined()) {
    EXPECT_EQ(refused->switchCode, 55) << "the switch's code for a wrong dynamic password";
  }
  // Every screen met was saved, at both sizes.
  std::size_t shots = 0;
  for (const auto& file : std::filesystem::directory_iterator(artifacts)) {
    const auto name = file.path().filename().string();
    if (name.rfind(std::string(flow.name) + "-", 0) != 0 || file.path().extension() != ".png") continue;
    EXPECT_GT(file.file_size(), 1000u) << name;
    ++shots;
  }
  EXPECT_EQ(shots % 2, 0u) << "each screen at a desktop and a phone size";
  std::filesystem::remove(passwordFile);
  checkout.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Flows, ChromiumCheckout,
    ::testing::Values(ChromiumFlow{"direct", "approved", {"didReceive"}, "completed"},
                      ChromiumFlow{"authority", "second", {"didReceive"}, "completed"},
                      ChromiumFlow{"sku", "approved", {"didReceive"}, "completed"},
                      ChromiumFlow{"decline", "approved", {"didClose"}, "declined"},
                      ChromiumFlow{"cancel-card", "approved", {"didClose"}, "cancelled"},
                      ChromiumFlow{"cancel-product", "approved", {"didClose"}, "cancelled"},
                      ChromiumFlow{"cancel-coupon", "approved", {"didClose"}, "cancelled"},
                      ChromiumFlow{"cancel-chooser", "approved", {"didClose"}, "cancelled"}),
    [](const ::testing::TestParamInfo<ChromiumFlow>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
}  // namespace velmora::testing
