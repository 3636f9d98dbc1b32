/*
 * Runs one client connection, plain or TLS, over a Boost.Asio socket, with all connection state
 * handled on the executor of one serial queue. Public calls post or dispatch work onto that queue.
 * openOnQueue starts an opening job and a deadline timer. opened then starts a read loop that
 * hands each chunk to the delegate as a Receive event. Writes wait in a FIFO deque that pumpWrites
 * drains, first straight into a plain socket and otherwise through one gathered asynchronous
 * write. A generation counter, raised whenever a connection ends or is replaced, lets handlers of
 * an older connection find they are stale and return.
 */
#include <velmora/websocket/asio_transport.hpp>

#include <velmora/platform/log.hpp>
#include <velmora/websocket/asio_connector.hpp>
#include <velmora/websocket/http_handler.hpp>
#include <velmora/websocket/socket_stream.hpp>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cmath>

namespace velmora {


using detail::SocketStream;
namespace asio = boost::asio;

AsioTransport::AsioTransport(std::string label, std::size_t readSize) : queue_(std::move(label)), readSize_(readSize) {}

AsioTransport::~AsioTransport() {
  // Nothing of ours can run any more (handlers hold us weakly); the socket is closed on its own
  // strand so that no operation of it races the close.
  if (!stream_ && !job_ && !timer_) return;
  asio::post(queue_.executor(), [stream = stream_, job = job_, timer = timer_, wasOpen = open_] {
    if (job) job->cancel();
    if (timer) timer->cancel();
    if (stream) SocketStream::shutDown(stream, wasOpen);
  });
}

void AsioTransport::registerDelegate(std::weak_ptr<TransportEventClient> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<TransportEventClient> AsioTransport::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

// The delegate is locked for the whole call so it cannot be released mid-event; a missing or
// expired delegate drops the event without notice.
void AsioTransport::emit(ConnectionState event) {
  auto target = delegate();
  if (!target) return;
  try {
    target->connectionChanged(std::move(event));
  } catch (...) {
    // A delegate that throws cannot be told about it; the pool thread must survive.
  }
}

// Only posts, so nothing is reported from inside connect(); if the transport is gone when the task
// runs, the request is dropped.
void AsioTransport::connect(const platform::URL& url, double timeoutSeconds,
                            std::shared_ptr<CertificatePinning> certPinner) {
  asio::post(queue_.executor(), [weak = weak_from_this(), url, timeoutSeconds, pinner = std::move(certPinner)] {
    if (auto self = weak.lock()) self->openOnQueue(url, timeoutSeconds, pinner);
  });
}

// openOnQueue copies settings_ at its start, so new settings never touch an attempt already under
// way.
void AsioTransport::setStreamSettings(StreamSettings settings) {
  asio::post(queue_.executor(), [weak = weak_from_this(), settings = std::move(settings)]() mutable {
    if (auto self = weak.lock()) self->settings_ = std::move(settings);
  });
}

void AsioTransport::disconnect() {
  asio::post(queue_.executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->closeOnQueue(true);
  });
}

void AsioTransport::write(Bytes data, std::function<void(std::exception_ptr)> completion) {
  enqueue({FrameHeader{}, std::move(data), std::move(completion)});
}

void AsioTransport::writeFrame(const FrameHeader& header, Bytes payload,
                               std::function<void(std::exception_ptr)> completion) {
  enqueue({header, std::move(payload), std::move(completion)});
}

void AsioTransport::enqueue(PendingWrite write) {
  const std::size_t size = write.header.size + write.data.size();
  // Counted on the calling thread, so pendingWriteBytes() includes the write at once; each path
  // below takes the bytes back out when the write ends or is refused.
  pendingBytes_ += size;
  // Started on the calling thread when the queue allows it (a write from a handler of this
  // connection, typically), saving a thread hand-off per message. Completions still run later,
  // never inside write().
  asio::dispatch(queue_.executor(), [weak = weak_from_this(), write = std::move(write), size]() mutable {
    auto self = weak.lock();
    if (!self) return;
    // A write while not open, or an empty one, is never queued: its completion is posted with a
    // not-connected error, or with no error when the write had no bytes.
    if (!self->open_ || size == 0) {
      self->pendingBytes_ -= size;
      if (write.completion) {
        asio::post(self->queue_.executor(),
                   [completion = std::move(write.completion),
                    error = size == 0 ? nullptr : self->errorFor(Failure::notConnected, {})] { completion(error); });
      }
      return;
    }
    self->writes_.push_back(std::move(write));
    self->pumpWrites();
  });
}

void AsioTransport::openOnQueue(platform::URL url, double timeoutSeconds, std::shared_ptr<CertificatePinning> pinner) {
  // A second connect replaces the first connection without a word about the old one.
  if (active_ || stream_) closeOnQueue(false);
  // Every handler of this attempt captures this value and gives up once a later close or connect
  // has moved generation_ past it.
  const std::uint64_t generation = ++generation_;

  const auto parts = getParts(url);
  // For example, port 0 or 70000 fails here with invalidRequest before any socket exists.
  if (!parts || parts->port < 1 || parts->port > 65535 || parts->host.empty()) {
    emit({ConnectionState::Failed{errorFor(Failure::invalidRequest, {})}});
    return;
  }
  isTLS_ = parts->isTLS;
  // prepare() edits this copy, so its changes apply to this connection only and settings_ stays as
  // the caller set it.
  StreamSettings settings = settings_;
  try {
    prepare(settings);
  } catch (...) {
    emit({ConnectionState::Failed{std::current_exception()}});
    return;
  }

  std::shared_ptr<asio::ssl::context> context;
  try {
    if (parts->isTLS) context = detail::makeClientTLSContext(settings.tls);
    stream_ = std::make_shared<SocketStream>(queue_.executor(), context);
  } catch (...) {
    emit({ConnectionState::Failed{errorFor(Failure::invalidRequest, {})}});
    return;
  }
  active_ = true;
  open_ = false;

  const double seconds = effectiveTimeout(timeoutSeconds);
  timer_ = std::make_shared<asio::steady_timer>(queue_.executor());
  // A fractional timeout such as 2.5 seconds is converted to the steady clock's own duration.
  timer_->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
  timer_->async_wait([weak = weak_from_this(), generation](const boost::system::error_code& ec) {
    auto self = weak.lock();
    // A cancelled timer, a replaced attempt or one that already opened ends here; only a
    // still-pending opening times out.
    if (ec || !self || self->generation_ != generation || !self->active_ || self->open_) return;
    self->terminate({ConnectionState::Failed{self->errorFor(Failure::timeout, asio::error::timed_out)}});
  });

  std::optional<detail::TLSLayer> tls;
  if (stream_->secure) {
    // The handshake is handed to the job as a step; the lambda holds the stream so it stays alive
    // while the job runs.
    tls = detail::TLSLayer{stream_->secure->native_handle(), [stream = stream_](auto done) {
                             stream->secure->async_handshake(asio::ssl::stream_base::client, std::move(done));
                           }};
  }
  detail::OpenRequest request{detail::bareHost(parts->host), static_cast<std::uint16_t>(parts->port),
                              std::move(settings), std::move(pinner), stream_};
  job_ = detail::OpenJob::start(queue_.executor(), stream_->socket(), std::move(tls), std::move(request),
                                [weak = weak_from_this(), generation](std::exception_ptr error, Bytes leftover) {
                                  if (auto self = weak.lock()) self->opened(generation, std::move(error), std::move(leftover));
                                });
}

void AsioTransport::opened(std::uint64_t generation, std::exception_ptr error, Bytes leftover) {
  // A result for an older or already ended attempt is dropped.
  if (generation != generation_ || !active_) return;
  job_.reset();
  if (timer_) timer_->cancel();
  if (error) return terminate({ConnectionState::Failed{std::move(error)}});
  open_ = true;
  emit({ConnectionState::Connected{}});
  // Each event runs delegate code, so the connection is checked again after it; if it ended or was
  // replaced meanwhile, nothing more is done.
  if (generation != generation_ || !open_) return;
  if (!leftover.empty()) {
    // Bytes the opening job read beyond what it needed are delivered before the read loop starts,
    // keeping the byte order of the stream.
    emit({ConnectionState::Receive{std::move(leftover)}});
    if (generation != generation_ || !open_) return;
  }
  readLoop();
}

void AsioTransport::readLoop() {
  // The handler keeps its own reference, since terminate() resets stream_ while a read may still
  // be pending.
  auto stream = stream_;
  const std::uint64_t generation = generation_;
  stream->readSome(readSize_.load(), [weak = weak_from_this(), stream, generation](const boost::system::error_code& ec,
                                                                                   std::size_t n) {
    auto self = weak.lock();
    if (!self || self->generation_ != generation || !self->open_) return;
    if (ec) {
      // A clean end of stream, or a TLS peer that closed without close_notify, counts as a
      // cancelled connection, not a failure.
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        return self->terminate({ConnectionState::Cancelled{}});
      }
      return self->terminate({ConnectionState::Failed{std::make_exception_ptr(boost::system::system_error(ec))}});
    }
    Bytes data;
    // When at least half the buffer was filled, the buffer itself is handed on and trimmed, and
    // the stream gets an empty one. For a 16384-byte buffer, 9000 bytes are moved out, while 100
    // bytes are copied and the large buffer is kept.
    if (n * 2 >= stream->readBuffer.size()) {
      data = std::move(stream->readBuffer);
      data.resize(n);
      stream->readBuffer = Bytes();
    } else {
      data.assign(stream->readBuffer.begin(), stream->readBuffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // While set, writes that finish at once inside the delegate's handler have their completions
    // held back, and they run just after the event.
    self->inReceive_ = true;
    self->emit({ConnectionState::Receive{std::move(data)}});
    self->inReceive_ = false;
    self->runDeferredCompletions();
    if (self->generation_ == generation && self->open_) self->readLoop();
  });
}

namespace {

// What is left to send of a frame's header and payload once `sent` bytes of them are out.
std::array<asio::const_buffer, 2> unsent(const FrameHeader& header, const Bytes& data, std::size_t sent) {
  // Header bytes go first. With a 10-byte header, 100 data bytes and sent = 14, the header buffer
  // is empty and the data buffer holds the last 96 bytes.
  const std::size_t ofHeader = std::min<std::size_t>(sent, header.size);
  const std::size_t ofData = sent - ofHeader;
  return {asio::buffer(header.bytes.data() + ofHeader, header.size - ofHeader),
          asio::buffer(data.data() + ofData, data.size() - ofData)};
}

}  // namespace

std::size_t AsioTransport::gather(GatherList& out) const {
  std::size_t count = 0;
  out.size = 0;
  for (const auto& write : writes_) {
    if (count == kMostGathered) break;
    for (const auto& buffer : unsent(write.header, write.data, write.sent)) {
      // Empty buffers are skipped, so out.size may be smaller than twice the returned count.
      if (buffer.size() > 0) out.buffers[out.size++] = buffer;
    }
    ++count;
  }
  return count;
}

void AsioTransport::pumpWrites() {
  if (writing_ || writes_.empty() || !open_) return;
  auto stream = stream_;
  if (stream->plain) {
    // Plain TCP offers the queued writes to the socket at once, gathered into one system call:
    // those it takes whole are done without a round through the reactor. The rest of one it
    // takes in part is left to an asynchronous write, and so is one it refuses: that write meets
    // the error again and reports it from its handler, never from inside the caller's write().
    auto& socket = *stream->plain;
    boost::system::error_code ec;
    // A blocking socket would stall the queue thread; non-blocking, write_some returns would_block
    // instead, and that error moves the rest to the asynchronous path.
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    while (!ec && !writes_.empty()) {
      GatherList list;
      gather(list);
      std::size_t wrote = socket.write_some(std::span<const asio::const_buffer>(list.buffers.data(), list.size), ec);
      bool partial = false;
      // Spreads the written count over the queue front. With writes of 30 and 50 bytes and 40
      // written, the first completes and the second is left with sent = 10. A return of zero marks
      // the front as partial at once.
      while (!writes_.empty() && (wrote > 0 || !partial)) {
        PendingWrite& next = writes_.front();
        const std::size_t total = next.header.size + next.data.size();
        const std::size_t left = total - next.sent;
        if (wrote < left) {
          next.sent += wrote;
          partial = true;
          break;
        }
        wrote -= left;
        PendingWrite done = std::move(next);
        writes_.pop_front();
        pendingBytes_ -= total;
        completeWrite(std::move(done.completion));
        if (wrote == 0) break;
      }
      if (partial) break;
    }
    // Everything went out synchronously; otherwise the rest falls through to one asynchronous
    // write.
    if (writes_.empty()) return;
  }
  // Keeps further pumps out until the handler below runs.
  writing_ = true;
  // The bytes belong to the operation, not to us, in case we are released while it runs.
  struct InFlight {
    std::vector<FrameHeader> headers;
    std::vector<Bytes> data;
    GatherList list;
  };
  auto flight = std::make_shared<InFlight>();
  const std::size_t count = std::min(writes_.size(), kMostGathered);
  flight->headers.reserve(count);
  flight->data.reserve(count);
  inFlight_ = 0;
  for (std::size_t i = 0; i < count; ++i) {
    PendingWrite& write = writes_[i];
    inFlight_ += write.header.size + write.data.size();
    flight->headers.push_back(write.header);
    flight->data.push_back(std::move(write.data));
    write.data = Bytes();
    // With data emptied and header size zero, failWrites counts nothing for these writes; their
    // bytes are taken back once, through inFlight_.
    write.header.size = 0;  // counted as in flight from here on
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Only the front write can already be partly sent, by an earlier partial write_some; every
    // later one starts from its first byte.
    for (const auto& buffer : unsent(flight->headers[i], flight->data[i], i == 0 ? writes_.front().sent : 0)) {
      if (buffer.size() > 0) flight->list.buffers[flight->list.size++] = buffer;
    }
  }
  flightCount_ = count;
  const std::uint64_t generation = generation_;
  stream->write(std::span<const asio::const_buffer>(flight->list.buffers.data(), flight->list.size),
                [weak = weak_from_this(), stream, flight, generation](const boost::system::error_code& ec, std::size_t) {
                  auto self = weak.lock();
                  // Once the generation has moved on, failWrites has already reported these
                  // writes, so writes_ is left alone.
                  if (!self || self->generation_ != generation) return;
                  self->writing_ = false;
                  std::vector<std::function<void(std::exception_ptr)>> completions;
                  completions.reserve(self->flightCount_);
                  // New writes are only pushed at the back, so the first flightCount_ entries are
                  // still the ones put in flight.
                  for (std::size_t i = 0; i < self->flightCount_; ++i) {
                    completions.push_back(std::move(self->writes_.front().completion));
                    self->writes_.pop_front();
                  }
                  self->flightCount_ = 0;
                  self->pendingBytes_ -= self->inFlight_;
                  self->inFlight_ = 0;
                  const std::exception_ptr error = ec ? self->errorFor(Failure::writeFailed, ec) : nullptr;
                  for (auto& completion : completions) {
                    if (completion) completion(error);
                  }
                  // Completions may have closed or replaced the connection, so that is checked
                  // before terminating or pumping again.
                  if (self->generation_ != generation) return;
                  if (ec) {
                    return self->terminate(
                        {ConnectionState::Failed{std::make_exception_ptr(boost::system::system_error(ec))}});
                  }
                  self->pumpWrites();
                });
}

void AsioTransport::completeWrite(std::function<void(std::exception_ptr)> completion) {
  if (!completion) return;
  // Behind completions already posted, so that they all keep the order of the writes.
  if (inReceive_ && postedCompletions_ == 0) {
    deferredCompletions_.push_back(std::move(completion));
    return;
  }
  ++postedCompletions_;
  asio::post(queue_.executor(), [weak = weak_from_this(), completion = std::move(completion)] {
    // The completion runs even after the transport is gone; only the counter needs the transport.
    if (auto self = weak.lock()) --self->postedCompletions_;
    completion(nullptr);
  });
}

void AsioTransport::runDeferredCompletions() {
  if (deferredCompletions_.empty()) return;
  // Moved out first, so the list is not iterated while a completion adds to it; the moved-from
  // vector is then cleared to a known empty state.
  auto completions = std::move(deferredCompletions_);
  deferredCompletions_.clear();
  for (auto& completion : completions) {
    try {
      completion(nullptr);
    } catch (const std::exception& e) {
      platform::log(std::string("WebSocket transport: a write completion threw an exception: ") + e.what());
    } catch (...) {
      platform::log("WebSocket transport: a write completion threw an exception");
    }
  }
}

void AsioTransport::failWrites(std::exception_ptr error) {
  // Writes that went out whole are reported as such, before those that never will.
  runDeferredCompletions();
  writing_ = false;
  // Bytes in flight are taken back here in one step; the in-flight entries below add nothing, as
  // their sizes were zeroed.
  pendingBytes_ -= inFlight_;
  inFlight_ = 0;
  flightCount_ = 0;
  auto pending = std::move(writes_);
  writes_.clear();
  for (auto& w : pending) {
    pendingBytes_ -= w.header.size + w.data.size();
    // Unlike completeWrite, these completions run synchronously, on the queue.
    if (w.completion) w.completion(error);
  }
}

void AsioTransport::terminate(ConnectionState event) {
  // An attempt sends a single terminal event; later calls find active_ false and return.
  if (!active_) return;
  const bool wasOpen = open_;
  ++generation_;
  active_ = false;
  open_ = false;
  if (job_) job_->cancel();
  job_.reset();
  if (timer_) timer_->cancel();
  // Shutdown is graceful only for an open connection that ends as Cancelled; failures and timeouts
  // close abruptly.
  if (stream_) SocketStream::shutDown(stream_, wasOpen && std::holds_alternative<ConnectionState::Cancelled>(event.value));
  stream_.reset();
  failWrites(errorFor(Failure::writeAborted, asio::error::operation_aborted));
  // Writes are failed before the event, so the delegate sees their errors first.
  emit(std::move(event));
}

void AsioTransport::closeOnQueue(bool announce) {
  if (active_) {
    // Without an announcement the connection closes silently and no terminal event is sent, though
    // pending writes are still failed.
    if (announce && announcesDisconnect()) return terminate({ConnectionState::Cancelled{}});
    const bool wasOpen = open_;
    ++generation_;
    active_ = false;
    open_ = false;
    if (job_) job_->cancel();
    if (timer_) timer_->cancel();
    if (stream_) SocketStream::shutDown(stream_, wasOpen);
  }
  // These resets sit outside the check, so objects left from an attempt that already ended are
  // dropped as well.
  job_.reset();
  stream_.reset();
  failWrites(errorFor(Failure::writeAborted, asio::error::operation_aborted));
}

}  // namespace velmora
