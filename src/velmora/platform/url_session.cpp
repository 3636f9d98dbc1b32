#include <velmora/platform/url_session.hpp>

#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/openssl_handles.hpp>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace velmora::platform {
namespace {

// libcurl's global state, made before any handle and kept until after the last one. libcurl's
// start-up opens the file that SSLKEYLOGFILE names and would write every TLS session's secrets
// to it; the variable is hidden from it while it starts.
struct CurlGlobal {
  CurlGlobal() {
    std::optional<std::string> keyLog;
    if (const char* value = std::getenv("SSLKEYLOGFILE")) {
      keyLog = value;
      unsetenv("SSLKEYLOGFILE");
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (keyLog) setenv("SSLKEYLOGFILE", keyLog->c_str(), 1);
  }
  ~CurlGlobal() { curl_global_cleanup(); }
};

CurlGlobal& curlGlobal() {
  static CurlGlobal global;
  return global;
}

// Started while the program loads, before it has threads that could read the environment while
// the variable is hidden.
[[maybe_unused]] const CurlGlobal& startedAtLoad = curlGlobal();

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Easy handles kept for reuse: setting one up again costs far less than making a new one.
constexpr std::size_t kIdleHandles = 8;

}  // namespace

struct URLSession::Impl {
  // An easy handle with the options every request shares already set, and the settings
  // generation it was set up for: setting a handle up again from nothing for every request costs
  // more than the request's own work on a kept-alive connection.
  struct Handle {
    CURL* easy = nullptr;
    std::uint64_t generation = 0;
  };

  struct Transfer {
    Handle handle;
    std::string url;
    std::string origin;  // scheme, host and port: what a kept connection serves
    std::string method;
    std::optional<std::vector<std::uint8_t>> body;
    curl_slist* headers = nullptr;
    long timeoutMs = 60000;
    std::vector<std::uint8_t> received;
    std::size_t maximumBytes = kMaxResponseBytes;  // the request's own cap, when lower
    bool tooLarge = false;
    // Anything but a GET or HEAD goes out once: see onPrerequest.
    bool sendOnce = false;
    int attempts = 0;
    bool resendRefused = false;
    HTTPURLResponse response;
    Completion completion;
    char errorText[CURL_ERROR_SIZE] = {};

    ~Transfer() {
      // Request bodies carry card fields; no copy of them outlives the transfer.
      if (body) OPENSSL_cleanse(body->data(), body->size());
      if (headers) curl_slist_free_all(headers);
    }
  };

  using Clock = std::chrono::steady_clock;

  Impl();
  ~Impl();

  void start(std::unique_ptr<Transfer> transfer);
  void run();
  // Launches the transfers handed over to the worker, then this one (if any), and lets libcurl
  // run what is due. With `driving` held.
  void startNow(std::unique_ptr<Transfer> transfer);
  // Runs libcurl's due timers (a transfer just added is due at once) and hands finished
  // transfers on. With `driving` held.
  void runDue();
  // When libcurl next wants to run a timer; absent when it has none. With `driving` held.
  std::optional<Clock::time_point> nextDue() const;
  void wakeWorker();
  // Readies the transfer's handle and adds it to the session; false (with the error) when
  // libcurl refuses.
  std::optional<URLError> launch(Transfer& t);
  // Sets the options that stay the same from request to request.
  void configure(CURL* e, bool http, const std::string& proxyNow);
  void complete(CURL* easy, CURLcode result);
  void finish(std::unique_ptr<Transfer> t, std::optional<URLError> error);
  void recycle(Handle handle);
  bool takeInjected(FailureStep step);

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
  static int onPrerequest(void* user, char*, char*, int, int);
  static CURLcode onSslContext(CURL*, void* sslContext, void* user);
  static int onSocket(CURL*, curl_socket_t socket, int what, void* user, void* watched);

  CURLM* multi = nullptr;
  // The sockets libcurl asks to watch, and the wake-up descriptor; the worker waits on it.
  int epollFd = -1;
  // Wakes the worker for work it must do: an eventfd, the cheapest wake-up there is.
  int wakeFd = -1;
  // Whoever holds it drives libcurl: the worker, or a thread that starts a request while the
  // worker waits. Guards multi, running, idle, warm and workerWakesBy. Taken before `mutex`.
  std::mutex driving;
  // When the waiting worker looks at libcurl again by itself; Clock::time_point::min() while it
  // is not waiting.
  Clock::time_point workerWakesBy = Clock::time_point::min();
  // Origins whose last request went through, so a kept connection most likely waits for the
  // next one; a request to any other starts on the worker (under `driving`).
  std::unordered_set<std::string> warm;
  std::uint64_t warmGeneration = 1;  // a new proxy, say, keeps no connection
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<openssl::CertPtr> trusted;
  std::string proxy;
  std::atomic<std::uint64_t> generation{1};  // moves (under `mutex`) whenever a shared option changes
  int failCreate = 0;
  int failAdd = 0;
  std::atomic<double> timeoutSeconds{60.0};
  std::atomic<bool> allowHttp{false};
  bool stopping = false;
  // Transfers under way and handles kept for reuse (under `driving`).
  std::vector<std::unique_ptr<Transfer>> running;
  std::vector<Handle> idle;
  std::thread worker;
};

URLSession::Impl::Impl() {
  curlGlobal();
  multi = curl_multi_init();
  if (!multi) throw std::runtime_error("cannot create the HTTP session");
  wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = wakeFd;
  if (wakeFd < 0 || epollFd < 0 || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wake) != 0) {
    if (wakeFd >= 0) ::close(wakeFd);
    if (epollFd >= 0) ::close(epollFd);
    curl_multi_cleanup(multi);
    throw std::runtime_error("cannot create the HTTP session's wake-up descriptors");
  }
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  worker = std::thread([this] { run(); });
}

URLSession::Impl::~Impl() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wakeWorker();
  worker.join();
  for (auto& t : running) {
    curl_multi_remove_handle(multi, t->handle.easy);
    curl_easy_cleanup(t->handle.easy);
  }
  running.clear();
  incoming.clear();
  for (const Handle& h : idle) curl_easy_cleanup(h.easy);
  curl_multi_cleanup(multi);
  ::close(epollFd);
  ::close(wakeFd);
}

std::size_t URLSession::Impl::onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t->maximumBytes - t->received.size()) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  t->received.insert(t->received.end(), data, data + n);
  return n;
}

std::size_t URLSession::Impl::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 100 answer, say) starts a new header block.
    t->response.headerFields.clear();
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    t->response.headerFields.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// libcurl sends a request again, on its own and without telling, when a connection kept from
// earlier requests closes before a byte of the answer. For a POST that would run a payment or a
// payment request twice at the gateway while the caller saw one answer, so such a request may
// start only once: a second start fails the transfer, and the caller decides. A GET may still be
// re-sent.
int URLSession::Impl::onPrerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->attempts++ > 0 && t->sendOnce) {
    t->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

CURLcode URLSession::Impl::onSslContext(CURL*, void* sslContext, void* user) {
  auto* impl = static_cast<Impl*>(user);
  auto* context = static_cast<SSL_CTX*>(sslContext);
  // Should libcurl have been started by someone else with a key log file, no secrets go to it.
  SSL_CTX_set_keylog_callback(context, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  std::lock_guard lock(impl->mutex);
  for (const auto& cert : impl->trusted) {
    X509_STORE_add_cert(store, cert.get());  // already present is fine
  }
  ERR_clear_error();
  return CURLE_OK;
}

bool URLSession::Impl::takeInjected(FailureStep step) {
  std::lock_guard lock(mutex);
  int& left = step == FailureStep::createTransfer ? failCreate : failAdd;
  if (left == 0) return false;
  --left;
  return true;
}

int URLSession::Impl::onSocket(CURL*, curl_socket_t socket, int what, void* user, void* watched) {
  auto* impl = static_cast<Impl*>(user);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(impl->epollFd, EPOLL_CTL_DEL, socket, nullptr);
    return 0;  // libcurl forgets the socket's mark with it
  }
  epoll_event event{};
  event.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  event.data.fd = socket;
  // libcurl keeps a mark for each socket it asked about: set, the socket is in the wait set.
  if (watched) {
    if (::epoll_ctl(impl->epollFd, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT) {
      ::epoll_ctl(impl->epollFd, EPOLL_CTL_ADD, socket, &event);
    }
  } else {
    if (::epoll_ctl(impl->epollFd, EPOLL_CTL_ADD, socket, &event) != 0 && errno == EEXIST) {
      ::epoll_ctl(impl->epollFd, EPOLL_CTL_MOD, socket, &event);
    }
    curl_multi_assign(impl->multi, socket, impl);
  }
  return 0;
}

// Asked after every turn rather than told by a timer callback: libcurl does not report a timer
// that went away during a turn the application asked for, and a stale "due now" would keep the
// worker turning without end.
std::optional<URLSession::Impl::Clock::time_point> URLSession::Impl::nextDue() const {
  long ms = -1;
  if (curl_multi_timeout(multi, &ms) != CURLM_OK || ms < 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(ms);
}

void URLSession::Impl::wakeWorker() {
  const std::uint64_t one = 1;
  // Only fails when the counter is saturated, and then the worker is woken anyway.
  [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
}

// A request to an origin with a kept connection starts on the calling thread when the worker is
// waiting: the thread adds it to libcurl, which sends it (one non-blocking write), and the worker,
// whose wait already covers every socket libcurl watches, takes it from there when the answer
// comes. Waking the worker to start each request cost one thread hand-off more per request than
// raw libcurl pays: on a machine whose cores sleep when idle, the dearest part of a request on a
// kept connection. A request that needs a new connection (its TLS handshake, the first load of
// the trusted certificates) starts on the worker, and so does any request while the worker is
// busy: the caller never waits for the worker.
void URLSession::Impl::start(std::unique_ptr<Transfer> transfer) {
  std::unique_lock drive(driving, std::try_to_lock);
  if (drive && warmGeneration != generation) {
    warm.clear();
    warmGeneration = generation;
  }
  if (drive && warm.contains(transfer->origin)) {
    startNow(std::move(transfer));
    // The worker sleeps until its own deadline; libcurl may want it back sooner.
    if (const auto due = nextDue(); due && *due < workerWakesBy) wakeWorker();
    return;
  }
  if (drive) drive.unlock();
  {
    std::lock_guard lock(mutex);
    incoming.push_back(std::move(transfer));
  }
  wakeWorker();
}

void URLSession::Impl::startNow(std::unique_ptr<Transfer> transfer) {
  std::vector<std::unique_ptr<Transfer>> arrived;
  {
    std::lock_guard lock(mutex);
    arrived.swap(incoming);
  }
  if (transfer) arrived.push_back(std::move(transfer));
  for (auto& t : arrived) {
    if (auto error = launch(*t)) {
      recycle(std::exchange(t->handle, {}));
      finish(std::move(t), std::move(error));
    } else {
      running.push_back(std::move(t));
    }
  }
  runDue();
}

void URLSession::Impl::runDue() {
  // A transfer just added is due at once, and running it may make something else due at once:
  // a few rounds, then whatever is still due is the worker's.
  for (int round = 0; round < 4; ++round) {
    long ms = -1;
    if (curl_multi_timeout(multi, &ms) != CURLM_OK || ms != 0) break;
    int active = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &active);
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
  }
}

void URLSession::Impl::configure(CURL* e, bool http, const std::string& proxyNow) {
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::onPrerequest);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::onSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  // The address was checked before; libcurl refuses other schemes on its own as well.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, http ? "http,https" : "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy (and an empty no-proxy list) keeps libcurl from reading the proxy variables.
  curl_easy_setopt(e, CURLOPT_PROXY, proxyNow.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
}

std::optional<URLError> URLSession::Impl::launch(Transfer& t) {
  if (takeInjected(FailureStep::createTransfer)) {
    // as if curl_easy_init had failed
  } else if (!idle.empty()) {
    t.handle = idle.back();
    idle.pop_back();
  } else {
    t.handle = {curl_easy_init(), 0};
  }
  if (!t.handle.easy) return URLError{CURLE_FAILED_INIT, "the HTTP transfer could not be created"};

  CURL* e = t.handle.easy;
  {
    std::unique_lock lock(mutex);
    if (t.handle.generation != generation) {
      const std::string proxyNow = proxy;
      const bool http = allowHttp;
      const bool used = t.handle.generation != 0;
      t.handle.generation = generation;
      lock.unlock();
      if (used) curl_easy_reset(e);
      configure(e, http, proxyNow);
    }
  }
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.maximumBytes));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, t.timeoutMs);

  // The handle may have carried any method before: each branch sets the method from nothing.
  const bool get = t.method == "GET";
  t.sendOnce = !get && t.method != "HEAD";
  if (t.body || t.method == "POST") {
    // The body goes out with the header block, in one write: a body sent from a read callback
    // leaves in a write (and a TLS record) of its own, which costs both ends more than the
    // request's own work. The handle reads it from the transfer, which outlives the request.
    // (A null body would make libcurl read it from standard input.)
    const bool empty = !t.body || t.body->empty();
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(empty ? 0 : t.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, empty ? "" : reinterpret_cast<const char*>(t.body->data()));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method == "POST" ? nullptr : t.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, get ? nullptr : t.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

  const CURLMcode added = takeInjected(FailureStep::addToSession) ? CURLM_OUT_OF_MEMORY : curl_multi_add_handle(multi, e);
  if (added != CURLM_OK) {
    return URLError{CURLE_FAILED_INIT, std::string("the HTTP transfer could not be started: ") + curl_multi_strerror(added)};
  }
  return std::nullopt;
}

void URLSession::Impl::recycle(Handle handle) {
  if (!handle.easy) return;
  if (idle.size() < kIdleHandles) {
    idle.push_back(handle);
  } else {
    curl_easy_cleanup(handle.easy);
  }
}

void URLSession::Impl::complete(CURL* easy, CURLcode result) {
  void* user = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &user);
  curl_multi_remove_handle(multi, easy);
  auto it = std::find_if(running.begin(), running.end(), [&](const auto& t) { return t.get() == user; });
  if (it == running.end()) return;
  std::unique_ptr<Transfer> t = std::move(*it);
  running.erase(it);
  // At most a few dozen origins are remembered; forgetting one costs a hand-off, nothing more.
  if (result == CURLE_OK) {
    if (warm.size() >= 64) warm.clear();
    warm.insert(t->origin);
  } else {
    warm.erase(t->origin);
  }
  std::optional<URLError> error;
  if (result != CURLE_OK) {
    if (t->tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
      error = URLError{CURLE_FILESIZE_EXCEEDED,
                       t->maximumBytes == kMaxResponseBytes
                           ? "the answer is larger than the " + std::to_string(kMaxResponseBytes >> 20) + " MiB allowed"
                           : "the answer is larger than the " + std::to_string(t->maximumBytes) + " bytes allowed"};
    } else if (t->resendRefused) {
      error = URLError{CURLE_GOT_NOTHING,
                       "the connection closed before the server answered; the request is not sent again, since the "
                       "server may have acted on it"};
    } else {
      error = URLError{static_cast<int>(result), t->errorText[0] ? std::string(t->errorText) : curl_easy_strerror(result)};
    }
  } else {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    t->response.statusCode = static_cast<int>(status);
    if (effective) t->response.url = effective;
  }
  recycle(std::exchange(t->handle, {}));
  finish(std::move(t), std::move(error));
}

void URLSession::Impl::run() {
  constexpr int kEvents = 16;
  epoll_event events[kEvents];
  // The longest the worker waits without looking at libcurl's timer again.
  constexpr auto kLongestWait = std::chrono::seconds(1);
  std::unique_lock drive(driving);
  while (true) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
    }
    startNow(nullptr);
    const auto now = Clock::now();
    const auto due = nextDue();
    workerWakesBy = due ? std::min(*due, now + kLongestWait) : now + kLongestWait;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(workerWakesBy - now, Clock::duration::zero()));
    drive.unlock();
    const int ready = ::epoll_wait(epollFd, events, kEvents, static_cast<int>(wait.count()));
    drive.lock();
    workerWakesBy = Clock::time_point::min();
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wakeFd) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wakeFd, &count, sizeof count);
        continue;
      }
      const std::uint32_t happened = events[i].events;
      const int flags = ((happened & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((happened & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                        ((happened & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
      int active = 0;
      curl_multi_socket_action(multi, fd, flags, &active);
    }
  }
}

void URLSession::Impl::finish(std::unique_ptr<Transfer> t, std::optional<URLError> error) {
  MainLoop::main().post([t = std::shared_ptr<Transfer>(std::move(t)), error = std::move(error)]() mutable {
    auto completion = std::move(t->completion);
    if (error) {
      completion(std::nullopt, std::nullopt, std::move(error));
    } else {
      completion(std::move(t->received), std::move(t->response), std::nullopt);
    }
  });
}

URLSession& URLSession::shared() {
  static URLSession session;
  return session;
}

URLSession::URLSession() {
  // The main loop must outlive the session, whose worker posts to it until the very end.
  MainLoop::main();
  impl_ = std::make_unique<Impl>();
}

URLSession::~URLSession() = default;

void URLSession::dataTask(URLRequest request, Completion completion) {
  auto refuse = [&](int code, std::string why) {
    if (request.httpBody) OPENSSL_cleanse(request.httpBody->data(), request.httpBody->size());
    MainLoop::main().post([c = std::move(completion), code, why = std::move(why)] {
      c(std::nullopt, std::nullopt, URLError{code, why});
    });
  };
  if (!request.url) {
    refuse(CURLE_URL_MALFORMAT, "unsupported URL");
    return;
  }
  const std::string& scheme = request.url->scheme();
  if (!iequals(scheme, "https") && !(iequals(scheme, "http") && impl_->allowHttp)) {
    refuse(CURLE_UNSUPPORTED_PROTOCOL,
           "refused to send to a " + scheme + " address: only https is allowed");
    return;
  }

  auto t = std::make_unique<Impl::Transfer>();
  t->completion = std::move(completion);
  t->url = request.url->absoluteString();
  const auto authority = t->url.find("://");
  t->origin = t->url.substr(0, authority == std::string::npos ? 0 : t->url.find('/', authority + 3));
  t->method = request.httpMethod;
  t->maximumBytes = std::min(request.maximumResponseBytes.value_or(URLSession::kMaxResponseBytes), URLSession::kMaxResponseBytes);
  const double seconds = request.timeoutInterval.value_or(impl_->timeoutSeconds.load());
  t->timeoutMs = static_cast<long>(std::llround(seconds * 1000.0));
  t->body = std::move(request.httpBody);
  for (const auto& [name, value] : request.headerFields) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  // Sent bodies are small JSON documents: wait for no interim answer, and send no body type
  // other than the one the caller names.
  t->headers = curl_slist_append(t->headers, "Expect:");
  impl_->start(std::move(t));
}

void URLSession::addTrustedCertificate(const std::string& pem) {
  openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<openssl::CertPtr> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  ERR_clear_error();
  if (certs.empty()) throw std::invalid_argument("no PEM certificate in the given text");
  std::lock_guard lock(impl_->mutex);
  for (auto& c : certs) impl_->trusted.push_back(std::move(c));
}

void URLSession::setTimeoutIntervalForRequest(double seconds) { impl_->timeoutSeconds = seconds; }

double URLSession::timeoutIntervalForRequest() const { return impl_->timeoutSeconds; }

void URLSession::setAllowsInsecureHTTP(bool allowed) {
  std::lock_guard lock(impl_->mutex);
  impl_->allowHttp = allowed;
  ++impl_->generation;
}

bool URLSession::allowsInsecureHTTP() const { return impl_->allowHttp; }

void URLSession::setProxy(std::optional<std::string> proxy) {
  std::lock_guard lock(impl_->mutex);
  impl_->proxy = proxy.value_or("");
  ++impl_->generation;
}

void URLSession::injectFailureForTesting(FailureStep step, int count) {
  std::lock_guard lock(impl_->mutex);
  (step == FailureStep::createTransfer ? impl_->failCreate : impl_->failAdd) += count;
}

}  // namespace velmora::platform
