// velmora-consumer: a merchant's program built against an installed velmora package. It starts the
// package's velmora-sandbox, trusts the sandbox's certificate authority, runs one direct-request
// checkout with a test card from start to verified receipt, echoes a WebSocket message through the
// frame codec of both ends, and reports what it did.
//
//   velmora-consumer --sandbox PREFIX/bin/velmora-sandbox [--resources DIR] [--expect-resources]
#include <velmora/gateway/apis.hpp>
#include <velmora/gateway/network_client.hpp>
#include <velmora/payment/shaparak_payment_view_model.hpp>
#include <velmora/payment/validation_error.hpp>
#include <velmora/platform/bundle.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/url_session.hpp>
#include <velmora/sdk/payment_view_model.hpp>
#include <velmora/sdk/purchase.hpp>
#include <velmora/version.hpp>
#include <velmora/websocket/ws_framer.hpp>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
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

// Completions arrive on the main loop, which this program drives until the awaited value is there.
template <typename T>
T await(std::optional<T>& slot, const std::string& what) {
  platform::MainLoop::main().runUntil([&] { return slot.has_value(); }, std::chrono::seconds(60));
  if (!slot) throw std::runtime_error("timed out waiting for " + what);
  return std::move(*slot);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One direct payment request paid with the approved test card; returns the receipt's reference.
std::int64_t directCheckout(const std::string& gateway) {
  PaymentViewModel checkout;
  const auto purchase = Purchase::newBuilder()
                            .asPaymentRequest(kMerchant, 120'000, "https://shop.ir/callback", "Consumer order 1")
                            .build();
  std::optional<std::string> authority;
  checkout.getAuthority(*purchase, [&](std::string a) { authority = std::move(a); });
  const auto paying = await(authority, "the authority");
  std::cout << "authority: " << paying << std::endl;

  std::optional<std::optional<PayByCard>> started;
  checkout.payByCard(paying, [&](auto answer) { started = std::move(answer); });
  const auto payByCard = await(started, "pay-by-card");
  if (!payByCard || !payByCard->data.params) throw std::runtime_error("the card payment did not start");
  const auto& params = *payByCard->data.params;

  std::optional<std::optional<PaymentDetails::Data>> described;
  checkout.paymentDetails(payByCard->data, [&](auto details) { described = std::move(details); });
  const auto details = await(described, "the payment details");
  if (!details) throw std::runtime_error("no payment details");

  std::optional<int> harim;
  checkout.harim(params.otp, params.token, kCard, [&](int status) { harim = status; });
  if (const int status = await(harim, "the dynamic password request"); status != 200) {
    throw std::runtime_error("the dynamic password was refused: " + std::to_string(status));
  }
  // The payer's phone: the sandbox keeps the dynamic passwords it sends in an outbox.
  std::optional<std::optional<std::string>> outbox;
  NetworkClient(HTTPMethod::get, gateway + "/sandbox/outbox?pan=" + kCard).execute([&](auto body, auto, int) {
    outbox = std::move(body);
  });
  const auto messages = nlohmann::json::parse(await(outbox, "the outbox").value_or("[]"), nullptr, false);
  if (!messages.is_array() || messages.empty()) throw std::runtime_error("no dynamic password in the outbox");
  const std::string password = messages.back().value("password", "");

  ShaparakPaymentViewModel card;
  card.url = params.params.value_or("");
  card.token = params.token.value_or("");
  card.secretKey = details->secret;
  std::optional<std::optional<ShaparakPayData::ShaparakPay>> paid;
  card.pay(kCard, kCvv2, password, kYear, kMonth, [&](auto ok, auto refused) {
    if (!ok && refused) std::cerr << "refused: " << refused->message << std::endl;
    paid = std::move(ok);
  });
  const auto payment = await(paid, "the card payment");
  if (!payment) throw std::runtime_error("the card payment was refused");

  std::optional<std::optional<Receipt>> verified;
  checkout.verify(payment->identifier, payment->amount, payment->token, [&](auto r) { verified = std::move(r); });
  const auto receipt = await(verified, "the verification");
  if (!receipt || !receipt->ref_id) throw std::runtime_error("the payment was not verified");
  std::cout << "receipt: " << receipt->toRaw().value_or("") << std::endl;
  return *receipt->ref_id;
}

// One text message from a client to a server that sends it back, through the codec of each end:
// the client's frame is masked, the server's is not, and each end refuses the other's form.
std::string echoThroughFramers(const std::string& message) {
  auto client = std::make_shared<WSFramer>(false);
  auto server = std::make_shared<WSFramer>(true);
  const auto payloadOf = [](const WSFramer& reader, const std::vector<std::uint8_t>& wire) {
    const auto event = reader.process(wire);
    const auto* processed = std::get_if<WSFramer::ProcessEvent::ProcessedFrame>(&event.value);
    if (!processed || processed->frame.opcode != FrameOpCode::textFrame || !processed->frame.isFin) {
      throw std::runtime_error("the WebSocket frame did not decode");
    }
    return processed->frame.payload;
  };
  const std::vector<std::uint8_t> bytes(message.begin(), message.end());
  const auto request = client->createWriteFrame(FrameOpCode::textFrame, bytes, false);
  const auto received = payloadOf(*server, request);
  const auto reply = server->createWriteFrame(FrameOpCode::textFrame, received, false);
  const auto echoed = payloadOf(*client, reply);
  return std::string(echoed.begin(), echoed.end());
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

    const auto reference = directCheckout(sandbox.baseUrl);
    std::cout << "checkout verified, reference " << reference << std::endl;

    const std::string message = "سلام, velmora";
    if (echoThroughFramers(message) != message) throw std::runtime_error("the WebSocket echo came back changed");
    std::cout << "websocket echo: " << message << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "velmora-consumer: " << e.what() << std::endl;
    return 1;
  }
}
