/*
 * Builds WebSocket clients from command-line options and runs an echo benchmark with them.
 * makeClient parses the URL and headers and gathers extra trust anchors and a proxy into stream
 * settings. It then picks an engine and, for the own engine, a transport and optional key pinning,
 * before wrapping everything in a WebSocket. runBench makes one client per connection and gives
 * each a delegate whose lambdas send, check echoes and finish, then waits on a shared condition
 * variable until every connection has finished or the timeout passes. One mutex guards the
 * finished count and the first-send and last-echo times; per-connection counters are summed after
 * waiting for each socket to go idle.
 */
#include "client_session.hpp"

#include <velmora/websocket/foundation_transport.hpp>
#include <velmora/websocket/native_engine.hpp>
#include <velmora/websocket/public_key_pinning.hpp>
#include <velmora/websocket/tcp_transport.hpp>
#include <velmora/websocket/ws_compression.hpp>
#include <velmora/websocket/ws_engine.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iomanip>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace velmora::tool {

std::shared_ptr<WebSocket> makeClient(const ClientOptions& options, std::ostream& warnings) {
  // A URL without a host is rejected before any network work starts.
  auto url = platform::URL::parse(options.url);
  if (!url || !url->host()) throw std::runtime_error("not a WebSocket URL: " + options.url);
  platform::URLRequest request(url);
  for (const auto& header : options.headers) {
    const auto colon = header.find(':');
    // Splits on the first colon, so a value may itself contain colons, and an empty name such as
    // ":x" is refused. Leading spaces of the value are dropped, so "X-Id:  7" adds the name "X-Id"
    // with the value "7".
    if (colon == std::string::npos || colon == 0) throw std::runtime_error("a header is NAME:VALUE, not " + header);
    std::string value = header.substr(colon + 1);
    // For a value of only spaces, find_first_not_of gives npos and erase clears the whole value.
    value.erase(0, value.find_first_not_of(' '));
    request.addValue(header.substr(0, colon), value);
  }

  StreamSettings settings;
  for (const auto& file : options.caFiles) {
    // Anchors from every --ca file are appended, so several files add up.
    auto anchors = TLSOptions::loadPEM(file);
    settings.tls.extraAnchors.insert(settings.tls.extraAnchors.end(), anchors.begin(), anchors.end());
  }
  if (options.proxy) {
    // rfind keeps any colons in the host, as in an IPv6 literal; only the text after the last
    // colon is the port. std::stoi throws if that text does not start with a number.
    const auto colon = options.proxy->rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("a proxy is HOST:PORT, not " + *options.proxy);
    ProxyConfiguration proxy;
    proxy.host = options.proxy->substr(0, colon);
    const int port = std::stoi(options.proxy->substr(colon + 1));
    if (port < 1 || port > 65535) throw std::runtime_error("bad proxy port in " + *options.proxy);
    proxy.port = static_cast<std::uint16_t>(port);
    settings.proxy = proxy;
  }

  std::shared_ptr<Engine> engine;
  if (options.engine == "native") {
    if (options.deflate) warnings << "warning: the native engine has no compression; --deflate is ignored\n";
    if (!options.pins.empty()) warnings << "warning: the native engine takes no pins; --pin is ignored\n";
    // The native engine receives only the shared settings (anchors and proxy), which is why
    // deflate and pins are reported as ignored.
    engine = NativeEngine::create(settings);
  } else if (options.engine == "own") {
    std::shared_ptr<Transport> transport;
    if (options.transport == "stream") {
      // The settings are captured by value, so the configure callback stays valid after this
      // function returns.
      transport = FoundationTransport::create([settings](StreamSettings& s) { s = settings; });
    } else if (options.transport == "tcp") {
      auto tcp = TCPTransport::create();
      tcp->setStreamSettings(settings);
      transport = tcp;
    } else {
      throw std::runtime_error("--transport is tcp or stream");
    }
    std::shared_ptr<CertificatePinning> pinner;
    // Duplicate pins collapse in the set. With no pins the pinner stays null and the engine is
    // built without one.
    if (!options.pins.empty()) pinner = std::make_shared<PublicKeyPinning>(std::set(options.pins.begin(), options.pins.end()));
    engine = WSEngine::create(transport, nullptr, nullptr, options.deflate ? std::make_shared<WSCompression>() : nullptr,
                              pinner);
  } else {
    throw std::runtime_error("--engine is own or native");
  }
  auto socket = WebSocket::create(std::move(request), std::move(engine));
  socket->setCallbackQueue(CallbackQueue::inlineDelivery());
  // Left unset, the socket keeps its own default limit.
  if (options.maxMessageSize) socket->setMaxMessageSize(*options.maxMessageSize);
  return socket;
}

// Rethrowing is how the exception inside an exception_ptr is reached. WSError is tried first, so
// its message is followed by its numeric code.
std::string describe(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const WSError& e) {
    return e.message + " (code " + std::to_string(e.code) + ")";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// Hands each event over as a value the handler may take apart (an echoed message's bytes can be
// sent again without a copy).
struct BenchDelegate : WebSocketDelegate {
  // Set by runBench before the delegate is attached to its socket.
  std::function<void(WebSocketEvent&)> handle;
  void didReceive(WebSocketEvent event, WebSocket&) override { handle(event); }
};

// One benchmark connection; its events run on its engine's queue.
struct BenchConnection {
  std::shared_ptr<WebSocket> socket;
  std::shared_ptr<BenchDelegate> delegate = std::make_shared<BenchDelegate>();
  // This connection's share of the total message count.
  std::size_t quota = 0;
  std::size_t sent = 0;
  std::size_t echoed = 0;
  // Mismatched echoes, plus one and every unechoed message when the connection fails or times out.
  std::uint64_t errors = 0;
  // Set once by finish; after that, received ignores further messages and finish ignores further
  // calls.
  bool finished = false;
  // Send times oldest first. Each echo is matched with the front entry, so the timings rely on
  // echoes arriving in sending order.
  std::deque<Clock::time_point> inFlight;
  std::vector<double> roundTrips;  // microseconds
};

}  // namespace

BenchResult runBench(const BenchOptions& options, std::ostream& log) {
  // Zero connections or a zero pipeline is treated as one.
  const std::size_t connections = std::max<std::size_t>(1, options.connections);
  const std::size_t pipeline = std::max<std::size_t>(1, options.pipeline);
  std::string text(options.size, 'a');
  // The filler steps through the alphabet by 7 ('a', 'h', 'o', 'v', 'c', ...), so a shifted or cut
  // echo is unlikely to compare equal.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  // binary holds the same bytes as text, so one memcmp checks echoes of either kind.
  const Bytes binary(text.begin(), text.end());

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t finished = 0;
  std::optional<Clock::time_point> firstSend;
  Clock::time_point lastEcho{};

  std::vector<std::unique_ptr<BenchConnection>> conns;
  for (std::size_t i = 0; i < connections; ++i) {
    auto c = std::make_unique<BenchConnection>();
    // The count is split as evenly as possible, the first count % connections connections taking
    // one extra: 10 over 3 gives 4, 3 and 3.
    c->quota = options.count / connections + (i < options.count % connections ? 1 : 0);
    c->socket = makeClient(options.client, log);
    conns.push_back(std::move(c));
  }

  for (auto& owned : conns) {
    BenchConnection* c = owned.get();
    // `reuse`, when given, holds the bytes of the message (an echo just checked against them), so
    // that a long message is not copied anew for every send, as a client that sends one buffer
    // over and over would not.
    auto sendOne = [c, &options, &text, &binary, &mutex, &firstSend](Bytes* reuse) {
      // firstSend is set under the mutex because several connections may send at once. The send
      // time is queued before the write so it pairs with that message's echo.
      const auto now = Clock::now();
      {
        std::lock_guard lock(mutex);
        if (!firstSend) firstSend = now;
      }
      c->inFlight.push_back(now);
      ++c->sent;
      if (options.binary) {
        // A reused buffer is moved into the write and left moved-from; otherwise the shared binary
        // buffer is passed as an lvalue.
        c->socket->write(reuse ? std::move(*reuse) : binary);
      } else {
        c->socket->write(text);
      }
    };
    auto finish = [c, &mutex, &changed, &finished](std::uint64_t extraErrors) {
      if (c->finished) return;
      c->finished = true;
      c->errors += extraErrors;
      std::lock_guard lock(mutex);
      ++finished;
      changed.notify_all();
    };
    auto received = [c, sendOne, finish, &options, &binary, &mutex, &lastEcho](const std::uint8_t* data, std::size_t size,
                                                                             bool isText, Bytes* echoed) {
      // A message arriving after finish, or with nothing in flight, is ignored and takes no
      // round-trip time.
      if (c->finished || c->inFlight.empty()) return;
      const auto now = Clock::now();
      c->roundTrips.push_back(std::chrono::duration<double, std::micro>(now - c->inFlight.front()).count());
      c->inFlight.pop_front();
      ++c->echoed;
      // An intact echo has the frame kind of the mode (text in text mode, binary in binary mode),
      // the same size and the same bytes. The size-0 branch keeps memcmp away from empty buffers.
      const bool intact = isText != options.binary && size == binary.size() &&
                          (size == 0 || std::memcmp(data, binary.data(), size) == 0);
      if (!intact) ++c->errors;
      {
        std::lock_guard lock(mutex);
        lastEcho = now;
      }
      // Each echo triggers the next send until the quota is sent, keeping up to pipeline messages
      // in flight. Only an intact binary echo's buffer is reused; text echoes pass nullptr.
      if (c->sent < c->quota) sendOne(intact ? echoed : nullptr);
      // Once every quota message has come back, the connection closes and finishes cleanly. The
      // Disconnected event that follows finds finished set and adds no errors.
      if (c->echoed == c->quota) {
        c->socket->disconnect();
        finish(0);
      }
    };
    c->delegate->handle = [c, sendOne, finish, received, pipeline, &log](WebSocketEvent& event) {
      if (auto* t = std::get_if<WebSocketEvent::Text>(&event.value)) {
        received(reinterpret_cast<const std::uint8_t*>(t->text.data()), t->text.size(), true, nullptr);
      } else if (auto* b = std::get_if<WebSocketEvent::Binary>(&event.value)) {
        received(b->data.data(), b->data.size(), false, &b->data);
      } else if (std::holds_alternative<WebSocketEvent::Connected>(event.value)) {
        // A connection with an empty quota (fewer messages than connections) finishes at once.
        // Otherwise up to pipeline messages go out before any echo.
        if (c->quota == 0) {
          c->socket->disconnect();
          return finish(0);
        }
        while (c->sent < c->quota && c->sent < pipeline) sendOne(nullptr);
      } else if (auto* e = std::get_if<WebSocketEvent::Error>(&event.value)) {
        if (!c->finished) log << "connection error: " << describe(e->error) << "\n";
        // A failure counts as one error plus every unechoed message: a quota of 100 with 40 echoed
        // adds 61. Since finish acts once, an Error followed by Disconnected is counted only once.
        finish(1 + (c->quota - c->echoed));
      } else if (std::holds_alternative<WebSocketEvent::Disconnected>(event.value) ||
                 std::holds_alternative<WebSocketEvent::Cancelled>(event.value)) {
        finish(1 + (c->quota - c->echoed));
      }
    };
    c->socket->setDelegate(c->delegate);
  }
  // Every delegate is set before any connect, so no connection's early events meet an empty
  // handler.
  for (auto& c : conns) c->socket->connect();
  {
    std::unique_lock lock(mutex);
    // The predicate guards against spurious wakeups; false means the timeout passed first.
    const bool allDone = changed.wait_for(lock, std::chrono::duration<double>(options.timeoutSeconds),
                                          [&] { return finished == connections; });
    if (!allDone) log << "timed out waiting for echoes\n";
  }

  BenchResult result;
  std::vector<double> trips;
  for (auto& c : conns) {
    // Every socket is forced closed, finished or not, so none keeps sending while the results are
    // summed.
    c->socket->forceDisconnect();
    std::lock_guard lock(mutex);
    // A connection still running at the timeout counts what it never echoed.
    if (!c->finished) {
      c->finished = true;
      // A connection cut off by the timeout is charged like a failure: one plus every message it
      // never got back.
      c->errors += 1 + (c->quota - c->echoed);
    }
  }
  // Let each connection's queue settle before its state is read from this thread.
  for (auto& c : conns) {
    // Waits at most about one second (200 × 5 ms) per socket.
    for (int i = 0; i < 200 && !c->socket->isIdle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Dropping the delegate keeps later events away from the BenchConnection, which is destroyed
    // with conns on return.
    c->socket->setDelegate({});
    result.errors += c->errors;
    result.echoed += c->echoed;
    trips.insert(trips.end(), c->roundTrips.begin(), c->roundTrips.end());
  }
  std::lock_guard lock(mutex);
  if (firstSend && result.echoed > 0) {
    // Throughput runs from the first send on any connection to the last echo on any, so connection
    // setup is not counted: 1000 echoes over 0.5 s gives 2000.
    const double seconds = std::chrono::duration<double>(lastEcho - *firstSend).count();
    result.msgsPerSecond = seconds > 0 ? static_cast<double>(result.echoed) / seconds : 0;
  }
  if (!trips.empty()) {
    std::sort(trips.begin(), trips.end());
    // Nearest rank on the sorted times: index floor(q·n), capped at n−1. With 10 round trips, p50
    // is trips[5] and p99 is trips[9].
    auto at = [&](double q) { return trips[std::min(trips.size() - 1, static_cast<std::size_t>(q * trips.size()))]; };
    result.p50us = at(0.50);
    result.p99us = at(0.99);
  }
  return result;
}

std::string toJSON(const BenchResult& result) {
  std::ostringstream out;
  // Fixed notation with one decimal for the three rates and times; the echoed count is not
  // written.
  out << std::fixed << std::setprecision(1) << "{\"msgs_per_s\":" << result.msgsPerSecond
      << ",\"errors\":" << result.errors << ",\"p50_us\":" << result.p50us << ",\"p99_us\":" << result.p99us << "}";
  return out.str();
}

}  // namespace velmora::tool
