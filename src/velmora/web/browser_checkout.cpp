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
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace velmora::web {
namespace {

// Actions are small; a page that sends more is not our page.
constexpr std::uint64_t kMaxActionBytes = 16 * 1024;
// A window with the bank's logo is some tens of KiB.
constexpr std::size_t kMaxUnsentBytes = 1024 * 1024;

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One open page.
struct PageLink {
  explicit PageLink(std::shared_ptr<Connection> c) : connection(std::move(c)) {}
  const std::shared_ptr<Connection> connection;
  // Actions posted to the main loop and not yet performed.
  std::atomic<std::size_t> waitingActions{0};

  // Main loop only.
  std::uint64_t sentVersion = 0;
  std::optional<std::string> pendingError;
  std::optional<platform::Clock::time_point> behindSince;
  bool closing = false;

  void close(const char* reason) {
    if (closing) return;
    closing = true;
    connection->close(1008, reason);
  }
};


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

  // Main loop only: the window as last described, and how many different windows there were.
  std::string lastState;
  std::uint64_t stateVersion = 0;
  std::uint64_t itemsSeen = 0;

  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<PageLink>> pages;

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
    answer.headers.emplace("Content-Security-Policy", pagePolicy("ws://" + authority));
    answer.body = std::string(checkoutPage());
    return answer;
  }

  std::shared_ptr<PageLink> page(const std::string& id) const {
    std::lock_guard lock(mutex);
    const auto found = pages.find(id);
    return found == pages.end() ? nullptr : found->second;
  }

  // On the connection's queue.
  void onEvent(const ServerEvent& event) {
    std::visit(
        [this](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ServerEvent::Connected>) {
            opened(e.connection);
          } else if constexpr (std::is_same_v<E, ServerEvent::Disconnected>) {
            std::lock_guard lock(mutex);
            pages.erase(e.connection->uuid());
          } else if constexpr (std::is_same_v<E, ServerEvent::Text>) {
            received(e.connection, e.text);
          } else if constexpr (std::is_same_v<E, ServerEvent::Binary>) {
            e.connection->close(1003, "actions are text");
          }
        },
        event.value);
  }

  void opened(const std::shared_ptr<Connection>& connection) {
    auto link = std::make_shared<PageLink>(connection);
    {
      std::lock_guard lock(mutex);
      if (pages.size() >= options.maxPages) {
        link.reset();
      } else {
        pages[connection->uuid()] = link;
      }
    }
    if (!link) return connection->close(1008, "too many pages are open for this checkout");
    onMain([](Impl& self) { self.publish(); });
  }

  // An action waits for the main loop; a page cannot make more of them wait than the limit.
  void received(const std::shared_ptr<Connection>& connection, const std::string& text) {
    auto link = page(connection->uuid());
    if (!link) return;
    if (link->waitingActions.fetch_add(1) >= options.maxWaitingActions) {
      link->waitingActions.fetch_sub(1);
      connection->close(1008, "too many actions are waiting; send one when the page has been redrawn");
      return;
    }
    onMain([link, text](Impl& self) {
      link->waitingActions.fetch_sub(1);
      if (!link->closing) self.act(*link, text);
    });
  }

  void onMain(std::function<void(Impl&)> work) {
    platform::MainLoop::main().post([weak = weak_from_this(), work = std::move(work)] {
      if (auto self = weak.lock()) work(*self);
    });
  }

  void act(PageLink& link, const std::string& text) {
    const auto action = nlohmann::json::parse(text, nullptr, false);
    try {
      if (action.is_discarded()) throw BadAction("an action is JSON");
      perform(*window, action);
    } catch (const std::exception& failure) {
      // The message names a view or what was wrong with the request, never what was typed.
      link.pendingError = failure.what();
    }
    publish();
  }

  std::string state() const {
    return describe(*window).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  // Describes the window again and sends each page what it lacks.
  void publish() {
    itemsSeen = platform::MainLoop::main().itemsRun();
    auto now = state();
    if (now != lastState) {
      lastState = std::move(now);
      ++stateVersion;
    }
    flushAll();
  }

  // Between actions: the window is described again only when the loop ran work other than these
  // checks since the last look; pages that were behind are served either way.
  void tick() {
    if (platform::MainLoop::main().itemsRun() > itemsSeen + 1) return publish();
    itemsSeen = platform::MainLoop::main().itemsRun();
    flushAll();
  }

  void flushAll() {
    std::vector<std::shared_ptr<PageLink>> all;
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, link] : pages) all.push_back(link);
    }
    for (const auto& link : all) flush(*link);
  }

  // At most one message waits for a page: a page that has not taken the last one gets the newest
  // window once it has, and is closed if it never does.
  void flush(PageLink& link) {
    if (link.closing) return;
    if (link.sentVersion == stateVersion && !link.pendingError) {
      link.behindSince.reset();
      return;
    }
    const auto now = platform::MainLoop::main().clock()->now();
    if (link.connection->bufferedAmount() > 0) {
      if (!link.behindSince) link.behindSince = now;
      if (now - *link.behindSince >= options.stallTimeout) link.close("the page does not read what it is sent");
      return;
    }
    link.behindSince.reset();
    link.sentVersion = stateVersion;
    if (!link.pendingError) {
      link.connection->sendText(lastState);
      return;
    }
    auto message = nlohmann::json::parse(lastState);
    message["error"] = *link.pendingError;
    link.pendingError.reset();
    link.connection->sendText(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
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
  // Sockets: the pages, their loads of the page itself, and room to refuse one more page politely.
  serverOptions.maxConnections = impl_->options.maxPages * 2 + 2;
  // A page is sent one window at a time (see flush), so anything near this is not our page.
  serverOptions.maxBufferedBytes = kMaxUnsentBytes;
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
    if (auto self = weak.lock()) self->tick();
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

std::size_t BrowserCheckout::waitingActions() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t waiting = 0;
  for (const auto& [id, link] : impl_->pages) waiting += link->waitingActions.load();
  return waiting;
}

std::size_t BrowserCheckout::unsentBytes() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t bytes = 0;
  for (const auto& [id, link] : impl_->pages) bytes += link->connection->bufferedAmount();
  return bytes;
}

}  // namespace velmora::web
