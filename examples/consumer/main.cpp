// velmora-consumer: a merchant's program built against an installed velmora package. It starts the
// package's velmora-sandbox, trusts the sandbox's certificate authority, takes one payment on the
// library's card screen with the typed start (a stand-in payer types a test card into the headless
// screen) and prints its PaymentOutcome, echoes a text and a binary message through the package's
// WebSocket server and client over a loopback connection, and reports what it did.
//
//   velmora-consumer --sandbox PREFIX/bin/velmora-sandbox [--resources DIR] [--expect-resources]
#include <velmora/gateway/apis.hpp>
#include <velmora/gateway/network_client.hpp>
#include <velmora/payloads/strings.hpp>
#include <velmora/payment/choose_date_view_controller.hpp>
#include <velmora/payment/shaparak_mobile_payment_view_controller.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/url_session.hpp>
#include <velmora/sdk/payment_view_model.hpp>
#include <velmora/sdk/purchase.hpp>
#include <velmora/ui/window.hpp>
#include <velmora/version.hpp>
#include <velmora/websocket/server.hpp>
#include <velmora/websocket/websocket.hpp>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace velmora;

// The built-in seed of velmora-sandbox: its merchant and an approved test card.
const std::string kMerchant = "9f3c2b8e-4a1d-4c6e-8b7a-2d5e6f7a8b9c";
const std::string kCard = "6037991122334455", kCvv2 = "123", kYear = "1406", kMonth = "12";

// A velmora-sandbox child process, stopped (SIGTERM) when this goes away.
class Sandbox {
public:
  Sandbox(const std::string& executable, const std::filesystem::path& caFile) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string caArgument = caFile.string();
    std::vector<char*> argv{const_cast<char*>(executable.c_str()), const_cast<char*>("--cert-out"),
                            const_cast<char*>(caArgument.c_str()), nullptr};
    const int failed = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (failed != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start " + executable + ": " + std::strerror(failed));
    }
    // The first line says where it listens, once connections are accepted.
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("the sandbox did not start: '" + line + "'");
    baseUrl = line.substr(prefix.size());
  }
  ~Sandbox() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string baseUrl;  // https://127.0.0.1:PORT

private:
  pid_t pid_ = -1;
};

// Drives the main loop, where every completion and delegate call arrives, until `done` holds.
void await(const std::function<bool()>& done, const std::string& what) {
  if (!platform::MainLoop::main().runUntil(done, std::chrono::seconds(60))) {
    throw std::runtime_error("timed out waiting for " + what);
  }
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- The merchant's part of one payment, as a merchant writes it.

class Shop final : public PaymentDelegate {
public:
  void didReceive(std::optional<nlohmann::json>, std::optional<std::string>) override {}
  void didException(const PaymentException&) override {}
  void didClose() override {}
  void didFinish(const PaymentOutcome& outcome) override { finished = outcome; }
  std::optional<PaymentOutcome> finished;
};

void checkout(const std::shared_ptr<ui::ViewController>& root, const std::shared_ptr<Shop>& shop) {
  const auto purchase = Purchase::newBuilder()
                            .asPaymentRequest(kMerchant, 120'000, "https://shop.ir/callback", "Consumer order 1")
                            .build();
  PaymentViewModel().getAuthorityOrError(*purchase, [root, shop](GatewayResult<std::string> authority) {
    if (authority) presentCardPayment(*root, *authority, shop);
    else shop->finished = PaymentOutcome::Failed{authority.error()};
  });
}

// ---- The payer's part, which a person does on the screen: types the card, asks for the dynamic
// password and reads it from the sandbox's outbox (the payer's phone), picks the expiry date, types
// the password, pays and confirms the success alert. `over` says the checkout has ended meanwhile.

void payAsThePayer(ui::Window& window, const std::string& gateway, const std::function<bool()>& over) {
  std::shared_ptr<ShaparakMobilePaymentViewController> screen;
  await([&] {
    screen = std::dynamic_pointer_cast<ShaparakMobilePaymentViewController>(window.topViewController());
    return over() || (screen && screen->isReady());
  }, "the card screen");
  if (over()) return;
  window.type(CardScreenViews::textFieldCardNumber, kCard);
  window.type(CardScreenViews::textFieldCCV2, kCvv2);
  window.tap(CardScreenViews::btnHarimOutlet);
  await([&] { return screen->indicatorHarim->hidden; }, "the dynamic password request");
  if (window.topViewController() != screen) throw std::runtime_error("the dynamic password was refused");

  std::optional<std::optional<std::string>> outbox;
  NetworkClient(HTTPMethod::get, gateway + "/sandbox/outbox?pan=" + kCard).execute([&](auto body, auto, int) {
    outbox = std::move(body);
  });
  await([&] { return outbox.has_value(); }, "the outbox");
  const auto messages = nlohmann::json::parse(outbox->value_or("[]"), nullptr, false);
  if (!messages.is_array() || messages.empty()) throw std::runtime_error("no dynamic password in the outbox");
  const std::string password = messages.back().value("password", "");

  window.tap(CardScreenViews::btnchooseExpireDate);
  const auto chooser = std::dynamic_pointer_cast<ChooseDateViewController>(window.topViewController());
  if (!chooser) throw std::runtime_error("the expiry chooser did not open");
  const auto row = [](const std::vector<std::string>& rows, const std::string& value) {
    const auto at = std::find(rows.begin(), rows.end(), value);
    if (at == rows.end()) throw std::runtime_error("the expiry chooser offers no " + value);
    return static_cast<int>(at - rows.begin());
  };
  window.select("pickerView", row(chooser->pickerData.at(0), kYear), 0);
  window.select("pickerView", row(chooser->pickerData.at(1), kMonth), 1);
  window.tap("btnChoose");
  window.type(CardScreenViews::textFieldPassword, password);
  window.tap(CardScreenViews::btnPayOutlet);
  await([&] { return over() || std::dynamic_pointer_cast<ui::AlertController>(window.topViewController()); },
        "the payment's answer");
  if (const auto alert = std::dynamic_pointer_cast<ui::AlertController>(window.topViewController())) {
    std::cout << "the card screen says: " << alert->message.value_or("") << std::endl;
    window.tapAlertAction(Strings::OK);
  }
}

// What the WebSocket round trip has seen so far. Every event reaches it on the main loop, the
// server's too (they are posted there from the connections' queues), so it needs no lock; the
// tasks share it so that a late one never touches a finished round trip's stack.
struct EchoRound {
  bool clientConnected = false;
  bool serverConnected = false;
  std::optional<std::string> text;
  std::optional<Bytes> binary;
  std::optional<std::uint16_t> clientClosed;
  std::optional<std::uint16_t> serverClosed;
  std::optional<std::string> failure;
};

std::string describe(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

// Drives the main loop until `done` holds or the round trip failed; a few seconds at most.
void awaitEcho(const std::shared_ptr<EchoRound>& round, const std::function<bool()>& done, const std::string& what) {
  platform::MainLoop::main().runUntil([&] { return round->failure || done(); }, std::chrono::seconds(10));
  if (round->failure) throw std::runtime_error("websocket echo: " + *round->failure + " (waiting for " + what + ")");
  if (!done()) throw std::runtime_error("websocket echo: timed out waiting for " + what);
}

// A text and a binary message through the package's WebSocket server and client over a loopback
// TCP connection: the server sends each message back as it came, each must return unchanged, and
// the client then closes with 1000, which both ends must see as a clean close.
void websocketEcho(const std::string& text, const Bytes& binary) {
  auto round = std::make_shared<EchoRound>();
  auto& loop = platform::MainLoop::main();

  auto server = WebSocketServer::create();
  server->setOnEvent([round, &loop](const ServerEvent& event) {
    if (const auto* message = std::get_if<ServerEvent::Text>(&event.value)) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(message->text.data());
      message->connection->send(std::span(bytes, message->text.size()), FrameOpCode::textFrame);
    } else if (const auto* message = std::get_if<ServerEvent::Binary>(&event.value)) {
      message->connection->send(message->data, FrameOpCode::binaryFrame);
    } else if (std::holds_alternative<ServerEvent::Connected>(event.value)) {
      loop.post([round] { round->serverConnected = true; });
    } else if (const auto* closed = std::get_if<ServerEvent::Disconnected>(&event.value)) {
      loop.post([round, code = closed->code] { round->serverClosed = code; });
    }
  });
  if (const auto error = server->start("127.0.0.1", 0)) {
    throw std::runtime_error("websocket echo: the server did not start: " + error->message);
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(server->localPort()) + "/echo";
  std::cout << "websocket server: " << url << std::endl;

  // Events come on the main loop (the default callback queue), which awaitEcho drives.
  auto client = WebSocket::create(platform::URLRequest(platform::URL::parse(url)));
  client->setOnEvent([round](const WebSocketEvent& event) {
    if (std::holds_alternative<WebSocketEvent::Connected>(event.value)) {
      round->clientConnected = true;
    } else if (const auto* message = std::get_if<WebSocketEvent::Text>(&event.value)) {
      if (round->text) round->failure = "a second text message came back";
      round->text = message->text;
    } else if (const auto* message = std::get_if<WebSocketEvent::Binary>(&event.value)) {
      if (round->binary) round->failure = "a second binary message came back";
      round->binary = message->data;
    } else if (const auto* closed = std::get_if<WebSocketEvent::Disconnected>(&event.value)) {
      round->clientClosed = closed->code;
    } else if (const auto* error = std::get_if<WebSocketEvent::Error>(&event.value)) {
      round->failure = "the client failed: " + describe(error->error);
    } else if (std::holds_alternative<WebSocketEvent::Cancelled>(event.value)) {
      round->failure = "the connection ended without a close handshake";
    }
  });
  // On every way out the client stops first, then the server (which waits for its connection).
  struct Teardown {
    WebSocket& client;
    WebSocketServer& server;
    ~Teardown() {
      client.setOnEvent(nullptr);
      client.forceDisconnect();
      server.stop();
    }
  } teardown{*client, *server};

  client->connect();
  awaitEcho(round, [&] { return round->clientConnected && round->serverConnected; }, "the connection");

  client->write(text);
  client->write(binary);
  awaitEcho(round, [&] { return round->text && round->binary; }, "the echoed messages");
  if (*round->text != text) throw std::runtime_error("websocket echo: the text message came back changed");
  if (*round->binary != binary) throw std::runtime_error("websocket echo: the binary message came back changed");

  client->disconnect();
  awaitEcho(round, [&] { return round->clientClosed && round->serverClosed; }, "the close handshake");
  if (*round->clientClosed != 1000 || *round->serverClosed != 1000) {
    throw std::runtime_error("websocket echo: the close was not clean (client saw " + std::to_string(*round->clientClosed) +
                             ", server saw " + std::to_string(*round->serverClosed) + ")");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string sandboxExecutable;
  std::optional<std::string> resources;
  bool expectResources = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--sandbox" && i + 1 < argc) {
      sandboxExecutable = argv[++i];
    } else if (argument == "--resources" && i + 1 < argc) {
      resources = argv[++i];
    } else if (argument == "--expect-resources") {
      expectResources = true;
    } else {
      std::cerr << "usage: velmora-consumer --sandbox PATH [--resources DIR] [--expect-resources]" << std::endl;
      return 2;
    }
  }
  if (sandboxExecutable.empty()) {
    std::cerr << "velmora-consumer: --sandbox is required" << std::endl;
    return 2;
  }

  try {
    std::cout << "velmora " << versionString() << " (headers " << VELMORA_VERSION_STRING << ")" << std::endl;
    if (version() != headerVersion) throw std::runtime_error("the library and its headers disagree on the version");

    // A host may name the resources itself; otherwise the library finds them beside its package.
    if (resources) platform::Bundle::library().setResourcesDirectory(*resources);
    const auto banks = platform::Bundle::library().path("banks_pan", "json");
    std::cout << "resources: " << platform::Bundle::library().resourcesDirectory().string() << std::endl;
    std::cout << "bank table: " << (banks ? "found" : "missing") << std::endl;
    if (expectResources && !banks) throw std::runtime_error("the bank table was not found");

    const auto work = std::filesystem::temp_directory_path() / ("velmora-consumer-" + std::to_string(getpid()));
    std::filesystem::create_directories(work);
    struct Cleanup {
      std::filesystem::path path;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    } cleanup{work};

    Sandbox sandbox(sandboxExecutable, work / "ca.pem");
    std::cout << "sandbox: " << sandbox.baseUrl << std::endl;
    // Every gateway host points at the sandbox, whose certificate chains to a CA made when it started.
    const auto host = sandbox.baseUrl.substr(std::string("https://").size());
    APIs::setHosts({host, host, host, host});
    platform::URLSession::shared().addTrustedCertificate(readFile(work / "ca.pem"));

    // One payment: the merchant starts it, the payer pays, the merchant learns how it ended.
    auto window = ui::Window::create(std::make_shared<ui::ViewController>());
    auto shop = std::make_shared<Shop>();
    checkout(window->rootViewController(), shop);
    payAsThePayer(*window, sandbox.baseUrl, [&] { return shop->finished.has_value(); });
    await([&] { return shop->finished.has_value(); }, "the payment's outcome");
    std::cout << "payment outcome: " << shop->finished->describe() << std::endl;
    const auto* paid = shop->finished->completed();
    if (!paid || !paid->receipt.ref_id) throw std::runtime_error("the payment did not complete");
    std::cout << "receipt: " << paid->raw << std::endl;

    // Every byte value, the invalid UTF-8 ones among them, in the binary message.
    const std::string text = "سلام, velmora";
    Bytes binary(256);
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(255 - i);
    websocketEcho(text, binary);
    std::cout << "websocket echo: text '" << text << "' and " << binary.size() << " binary bytes came back unchanged"
              << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "velmora-consumer: " << e.what() << std::endl;
    return 1;
  }
}
