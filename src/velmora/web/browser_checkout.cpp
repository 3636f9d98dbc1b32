#include <velmora/web/browser_checkout.hpp>

#include <velmora/platform/crypto.hpp>
#include <velmora/platform/log.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/web/page.hpp>
#include <velmora/web/screen_state.hpp>
#include <velmora/websocket/http_headers.hpp>
#include <velmora/websocket/server.hpp>

#include <boost/asio/ip/address.hpp>
#include <openssl/crypto.h>

#include <array>
#include <map>
#include <mutex>
#include <stdexcept>

namespace velmora::web {
namespace {

// Actions are small; a page that sends more is not our page.
constexpr std::uint64_t kMaxActionBytes = 16 * 1024;

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

struct BrowserCheckout::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::shared_ptr<ui::Window> w, Options o) : window(std::move(w)), options(std::move(o)) {
    std::array<std::uint8_t, 16> random{};
    platform::crypto::randomBytes(random);
    token = platform::crypto::hexLower(random);
    OPENSSL_cleanse(random.data(), random.size());
  }

  std::shared_ptr<ui::Window> window;
  const Options options;
  std::string token;
  std::shared_ptr<WebSocketServer> server;
  platform::Timer refresh;
  std::string authority;  // HOST:PORT as the page's address names it

  // Main loop only.
  std::string lastSent;

  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<Connection>> pages;

  std::string pagePath() const { return "/checkout/" + token + "/"; }

  // The address bar's host must be ours: a page of another site that resolves its own name to
  // 127.0.0.1 cannot reach us through the browser.
  bool fromOurHost(const UpgradeRequest& request) const {
    const auto* host = findHeader(request.headers, "Host");
    return host != nullptr && *host == authority;
  }

  bool acceptSocket(const UpgradeRequest& request) const {
    const auto* origin = findHeader(request.headers, "Origin");
    return fromOurHost(request) && origin != nullptr && *origin == "http://" + authority &&
           sameSecret(request.target, pagePath() + "ws");
  }

  // The page, for its own address on our host; any other plain request learns nothing but 404.
  HTTPResponse servePage(const UpgradeRequest& request) const {
    const auto path = pagePath();
    const bool ours = fromOurHost(request) &&
                      (sameSecret(request.target, path) || sameSecret(request.target, path.substr(0, path.size() - 1)));
    HTTPResponse answer;
    answer.headers = {{"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}, {"X-Content-Type-Options", "nosniff"}};
    if (!ours) {
      answer.status = 404;
      answer.reason = "Not Found";
      return answer;
    }
    answer.headers.emplace("Content-Type", "text/html; charset=utf-8");
    answer.headers.emplace("Content-Security-Policy",
                           "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
                           "connect-src ws://" + authority + "; frame-ancestors 'none'");
    answer.body = std::string(checkoutPage());
    return answer;
  }

  void onEvent(const ServerEvent& event) {
    std::visit(
        [this](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ServerEvent::Connected>) {
            {
              std::lock_guard lock(mutex);
              pages[e.connection->uuid()] = e.connection;
            }
            onMain([connection = e.connection](Impl& self) { self.sendState(connection); });
          } else if constexpr (std::is_same_v<E, ServerEvent::Disconnected>) {
            std::lock_guard lock(mutex);
            pages.erase(e.connection->uuid());
          } else if constexpr (std::is_same_v<E, ServerEvent::Text>) {
            onMain([connection = e.connection, text = e.text](Impl& self) { self.act(*connection, text); });
          } else if constexpr (std::is_same_v<E, ServerEvent::Binary>) {
            e.connection->close(1003, "actions are text");
          }
        },
        event.value);
  }

  void onMain(std::function<void(Impl&)> work) {
    platform::MainLoop::main().post([weak = weak_from_this(), work = std::move(work)] {
      if (auto self = weak.lock()) work(*self);
    });
  }

  void act(Connection& page, const std::string& text) {
    const auto action = nlohmann::json::parse(text, nullptr, false);
    try {
      if (action.is_discarded()) throw BadAction("an action is JSON");
      perform(*window, action);
    } catch (const std::exception& failure) {
      // The message names a view or what was wrong with the request, never what was typed.
      sendText(page, nlohmann::json{{"error", failure.what()}}.dump());
    }
    publish();
  }

  static void sendText(Connection& page, const std::string& text) {
    page.send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), FrameOpCode::textFrame);
  }

  std::string state() const {
    return describe(*window).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  void sendState(const std::shared_ptr<Connection>& page) {
    lastSent = state();
    sendText(*page, lastSent);
  }

  // Sends the window to every page when it differs from what they last received.
  void publish() {
    auto now = state();
    if (now == lastSent) return;
    lastSent = std::move(now);
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, page] : pages) all.push_back(page);
    }
    for (const auto& page : all) sendText(*page, lastSent);
  }
};

BrowserCheckout::BrowserCheckout(std::shared_ptr<ui::Window> window) : BrowserCheckout(std::move(window), Options{}) {}

BrowserCheckout::BrowserCheckout(std::shared_ptr<ui::Window> window, Options options)
    : impl_(std::make_shared<Impl>(std::move(window), std::move(options))) {
  if (!impl_->window) throw std::invalid_argument("BrowserCheckout needs a window");
}

BrowserCheckout::~BrowserCheckout() { stop(); }

void BrowserCheckout::start() {
  if (impl_->server) return;
  boost::system::error_code parsed;
  const auto address = boost::asio::ip::make_address(impl_->options.host, parsed);
  if (parsed || !address.is_loopback()) {
    throw std::invalid_argument("the checkout page is served on a loopback address only, not " + impl_->options.host);
  }
  ServerOptions serverOptions;
  serverOptions.maxMessageSize = kMaxActionBytes;
  std::weak_ptr<Impl> weak = impl_;
  serverOptions.acceptRequest = [weak](const UpgradeRequest& request) {
    auto self = weak.lock();
    return self && self->acceptSocket(request);
  };
  serverOptions.serveHttp = [weak](const UpgradeRequest& request) -> std::optional<HTTPResponse> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->servePage(request);
  };
  auto server = WebSocketServer::create(std::move(serverOptions));
  server->setOnEvent([weak](const ServerEvent& event) {
    if (auto self = weak.lock()) self->onEvent(event);
  });
  if (auto failure = server->start(impl_->options.host, impl_->options.port)) {
    throw std::runtime_error("the checkout page cannot listen: " + std::string(failure->what()));
  }
  const auto host = address.is_v6() ? "[" + impl_->options.host + "]" : impl_->options.host;
  impl_->authority = host + ":" + std::to_string(server->localPort());
  impl_->server = std::move(server);
  impl_->refresh = platform::MainLoop::main().scheduleRepeating(impl_->options.refreshInterval, [weak] {
    if (auto self = weak.lock()) self->publish();
  });
}

void BrowserCheckout::stop() {
  if (!impl_ || !impl_->server) return;
  impl_->refresh.invalidate();
  impl_->server->stop();
  impl_->server.reset();
  std::lock_guard lock(impl_->mutex);
  impl_->pages.clear();
}

std::string BrowserCheckout::url() const {
  return impl_->server ? "http://" + impl_->authority + impl_->pagePath() : std::string();
}

std::size_t BrowserCheckout::pageCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pages.size();
}

}  // namespace velmora::web
