// The checkout served to a browser: who may load the page and open its socket, what travels, and a
// whole card checkout done in headless Chromium as a person would.
#include "support/card_screen_support.hpp"

#include <velmora/web/browser_checkout.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace velmora::testing {
namespace {

namespace asio = boost::asio;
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

// A plain socket to the checkout, speaking HTTP and then, once upgraded, WebSocket frames.
class RawPeer {
public:
  explicit RawPeer(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  // Sends a request and reads its answer's header (and, with `whole`, everything until the close).
  std::string request(const std::string& text, bool whole) {
    asio::write(socket_, asio::buffer(text));
    boost::system::error_code ec;
    if (whole) {
      asio::read(socket_, asio::dynamic_buffer(buffer_), ec);
      return std::exchange(buffer_, {});
    }
    const auto end = asio::read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n", ec);
    if (ec) return {};
    auto head = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return head;
  }

  // One unfragmented text frame from the server.
  std::string readText() {
    fill(2);
    const auto opcode = static_cast<std::uint8_t>(buffer_[0]) & 0x0f;
    std::uint64_t length = static_cast<std::uint8_t>(buffer_[1]) & 0x7f;
    std::size_t header = 2;
    if (length == 126 || length == 127) {
      const std::size_t extra = length == 126 ? 2 : 8;
      fill(2 + extra);
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<std::uint8_t>(buffer_[2 + i]);
      header += extra;
    }
    fill(header + length);
    auto payload = buffer_.substr(header, length);
    buffer_.erase(0, header + length);
    EXPECT_EQ(opcode, 1) << "a text frame";
    return payload;
  }

  // A masked text frame, as a browser sends it.
  void sendText(const std::string& text) {
    std::string frame{'\x81'};
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(key, 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ key[i % 4]);
    asio::write(socket_, asio::buffer(frame));
  }

private:
  void fill(std::size_t n) {
    while (buffer_.size() < n) {
      char chunk[4096];
      const auto got = socket_.read_some(asio::buffer(chunk));
      buffer_.append(chunk, got);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string buffer_;
};

std::string upgradeRequest(const std::string& target, const std::string& host, const std::string& origin) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " + origin + "\r\n\r\n";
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
  std::shared_ptr<ui::Window> window = counterWindow();
  web::BrowserCheckout checkout{window};
  std::uint16_t port = 0;
  std::string host, path;

  Served() {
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
      return RawPeer(served.port).request("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", true);
    });
  };
  const auto page = get(served.path, served.host);
  EXPECT_THAT(page, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(page, HasSubstr("Content-Security-Policy: default-src 'none';"));
  EXPECT_THAT(page, HasSubstr("connect-src ws://" + served.host + ";"));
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
    const auto head = besideMainLoop([&] { return RawPeer(served.port).request(upgradeRequest(r.target, r.host, r.origin), false); });
    EXPECT_THAT(head, StartsWith("HTTP/1.1 403")) << r.target << " from " << r.origin << " for " << r.host;
  }
  EXPECT_EQ(served.checkout.pageCount(), 0u);

  RawPeer page(served.port);
  const auto head = besideMainLoop([&] { return page.request(upgradeRequest(served.path + "ws", served.host, origin), false); });
  ASSERT_THAT(head, StartsWith("HTTP/1.1 101"));
  const auto first = json::parse(besideMainLoop([&] { return page.readText(); }));
  EXPECT_EQ(first["screens"][0]["root"]["children"][0]["text"], "0");

  const auto after = json::parse(besideMainLoop([&] {
    page.sendText(R"({"op":"tap","id":"more"})");
    return page.readText();
  }));
  EXPECT_EQ(after["screens"][0]["root"]["children"][0]["text"], "1");
  EXPECT_EQ(served.window->find<ui::Label>("count")->text(), "1");

  const auto refusal = json::parse(besideMainLoop([&] {
    page.sendText(R"({"op":"tap","id":"count"})");
    return page.readText();
  }));
  EXPECT_THAT(refusal.value("error", ""), HasSubstr("count")) << refusal.dump();
  const auto malformed = json::parse(besideMainLoop([&] {
    page.sendText("tap more");
    return page.readText();
  }));
  EXPECT_TRUE(malformed.contains("error"));
  EXPECT_EQ(served.window->find<ui::Label>("count")->text(), "1");
}

// A person in headless Chromium pays on the card screen; the receipt reaches the host's delegate.
class ChromiumCheckout : public CardScreenTest {};

TEST_F(ChromiumCheckout, APersonPaysInTheBrowserAndTheHostGetsTheReceipt) {
  const auto authority = directAuthority();
  ASSERT_FALSE(authority.empty());
  screen = payer->open(authority, delegate);
  web::BrowserCheckout checkout(window);
  checkout.start();

  const std::filesystem::path artifacts = std::filesystem::path(VELMORA_ARTIFACTS_DIR) / "browser-checkout";
  std::filesystem::remove_all(artifacts);
  std::filesystem::create_directories(artifacts);
  const auto passwordFile = artifacts / "password.txt";
  const auto c = card("approved");
  const std::string script = std::string(VELMORA_PEERS_DIR) + "/../web/drive_checkout.py";
  const std::string command = "/usr/bin/python3 " + script + " '" + checkout.url() + "' " + c.pan + " " + c.cvv2 + " " +
                              c.year + " " + c.month + " '" + passwordFile.string() + "' '" + artifacts.string() +
                              "' > '" + (artifacts / "driver.log").string() + "' 2>&1";
  auto driver = std::async(std::launch::async, [command] { return std::system(command.c_str()); });

  // The payer's phone: once the sandbox sent the dynamic password, the person can read it.
  bool passwordGiven = false;
  const bool ended = platform::MainLoop::main().runUntil(
      [&] {
        if (!passwordGiven) {
          const auto sent = gateway().latestPasswordForAuthority(authority, c.pan);
          if (!sent.empty()) {
            std::ofstream(passwordFile.string() + ".part") << sent;
            std::filesystem::rename(passwordFile.string() + ".part", passwordFile);
            passwordGiven = true;
          }
        }
        return driver.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::seconds(150));
  ASSERT_TRUE(ended) << "the browser did not finish";
  const int status = driver.get();
  std::ifstream log(artifacts / "driver.log");
  const std::string driverLog((std::istreambuf_iterator<char>(log)), {});
  ASSERT_EQ(status, 0) << driverLog;
  EXPECT_TRUE(runMainLoopUntil([&] { return !delegate->events.empty(); }));

  EXPECT_EQ(delegate->events, std::vector<std::string>{"didReceive"});
  ASSERT_TRUE(delegate->receipt);
  EXPECT_THAT(driverLog, HasSubstr(CardScreenText::successMessage));
  for (const auto* shot : {"card-screen.png", "success-alert.png"}) {
    EXPECT_GT(std::filesystem::file_size(artifacts / shot), 1000u) << shot;
  }
  std::filesystem::remove(passwordFile);
  checkout.stop();
}

}  // namespace
}  // namespace velmora::testing
