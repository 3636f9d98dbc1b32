#pragma once

// The socket layer under every WebSocket connection, client or server: one TCP socket, TLS over
// it or not, and the ways to read, write and end it. Library-internal.

#include <velmora/websocket/asio_connector.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmora::detail {

// The longest header a frame can have. Read buffers hold this much beyond a round size, so that a
// message of that size (64 KiB, say) arrives in one read with its header, not in two.
constexpr std::size_t kLargestFrameHeader = 14;

// Marks a handler as the continuation of the handler that starts its operation. When the
// operation completes at once (a write the socket takes whole, a read of bytes already there),
// asio then queues the handler on this thread instead of waking another pool thread for it: a
// thread hand-off less per message.
template <class Handler>
struct Continued {
  Handler handler;
  template <class... Args>
  void operator()(Args&&... args) {
    handler(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Continued*) { return true; }
};

template <class Handler>
Continued<std::decay_t<Handler>> continued(Handler&& handler) {
  return {std::forward<Handler>(handler)};
}

// The socket of one connection and the buffers its pending operations use. Every pending
// operation holds it, so releasing its owner never frees memory an operation still uses. All of
// its operations run on the executor of its socket; at most one read and one write at a time.
struct SocketStream {
  SocketStream(Executor executor, std::shared_ptr<asio::ssl::context> tlsContext) : context(std::move(tlsContext)) {
    if (context) {
      secure = std::make_unique<asio::ssl::stream<tcp::socket>>(executor, *context);
    } else {
      plain.emplace(executor);
    }
  }
  SocketStream(tcp::socket socket, std::shared_ptr<asio::ssl::context> tlsContext) : context(std::move(tlsContext)) {
    if (context) {
      secure = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *context);
    } else {
      plain.emplace(std::move(socket));
    }
  }

  // A socket a listener accepted, moved onto `executor` where all of its work then runs; TLS as
  // the server when a context is given (the handshake is left to acceptHandshake). Null when the
  // socket cannot be moved (the client went already).
  static std::shared_ptr<SocketStream> adopt(tcp::socket accepted, Executor executor,
                                             std::shared_ptr<asio::ssl::context> serverContext) {
    boost::system::error_code ec;
    const auto protocol = accepted.local_endpoint(ec).protocol();
    if (ec) return nullptr;
    tcp::socket mine(executor);
    mine.assign(protocol, accepted.release(ec), ec);
    if (ec) return nullptr;
    mine.set_option(tcp::no_delay(true), ec);
    return std::make_shared<SocketStream>(std::move(mine), std::move(serverContext));
  }

  tcp::socket& socket() { return secure ? secure->next_layer() : *plain; }
  bool isTLS() const { return secure != nullptr; }

  template <class Handler>
  void acceptHandshake(Handler&& handler) {
    secure->async_handshake(asio::ssl::stream_base::server, std::forward<Handler>(handler));
  }

  // Reads what is there into `into`, at least one byte, or the error.
  template <class Handler>
  void readSome(std::span<std::uint8_t> into, Handler&& handler) {
    auto buffer = asio::buffer(into.data(), into.size());
    if (secure) {
      secure->async_read_some(buffer, continued(std::forward<Handler>(handler)));
    } else {
      plain->async_read_some(buffer, continued(std::forward<Handler>(handler)));
    }
  }

  // As above, into `readBuffer`, sized `size`.
  template <class Handler>
  void readSome(std::size_t size, Handler&& handler) {
    if (readBuffer.size() != size) readBuffer.resize(size);
    readSome(std::span(readBuffer), std::forward<Handler>(handler));
  }

  // Writes every byte of `buffers` (a sequence of const buffers that stays valid until the
  // handler runs). Plain TCP sends the sequence as one gathered write. A TLS stream would make
  // records of each buffer on its own, so small buffers are joined first, and a large one tops up
  // the record before it: a frame's header and its payload, or several small frames, then share
  // records instead of taking one each. At most a record's worth of each buffer is copied.
  template <class Buffers, class Handler>
  void write(const Buffers& buffers, Handler&& handler) {
    if (!secure) {
      asio::async_write(*plain, buffers, continued(std::forward<Handler>(handler)));
      return;
    }
    std::size_t joinedMost = 0;
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer buffer(*it);
      if (buffer.size() == 0) continue;
      ++count;
      joinedMost += std::min(buffer.size(), kRecordSize);
    }
    if (count <= 1) {
      asio::async_write(*secure, buffers, continued(std::forward<Handler>(handler)));
      return;
    }
    // Reserved up front: the buffers below point into it.
    joined.clear();
    joined.reserve(joinedMost);
    records.clear();
    std::size_t runStart = 0;
    auto endRun = [&] {
      if (joined.size() > runStart) records.emplace_back(joined.data() + runStart, joined.size() - runStart);
      runStart = joined.size();
    };
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer buffer(*it);
      if (buffer.size() == 0) continue;
      const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
      if (buffer.size() < kRecordSize) {
        joined.insert(joined.end(), bytes, bytes + buffer.size());
        if (joined.size() - runStart >= kRecordSize) endRun();
        continue;
      }
      std::size_t topUp = 0;
      if (joined.size() > runStart) {
        topUp = kRecordSize - (joined.size() - runStart);
        joined.insert(joined.end(), bytes, bytes + topUp);
        endRun();
      }
      records.emplace_back(bytes + topUp, buffer.size() - topUp);
    }
    endRun();
    asio::async_write(*secure, std::span<const asio::const_buffer>(records), continued(std::forward<Handler>(handler)));
  }

  // Ends our sending side while reading goes on. Over TLS nothing is sent here: a close_notify
  // now could cross a read in progress, and the end of the connection sends one anyway.
  void shutdownSend() {
    if (secure) return;
    boost::system::error_code ignored;
    plain->shutdown(tcp::socket::shutdown_send, ignored);
  }

  void closeSocket() {
    boost::system::error_code ignored;
    socket().close(ignored);
  }

  // Ends the connection on the stream's executor. A TLS connection that was open first sends
  // close_notify, bounded so that a peer that never answers cannot hold the socket.
  static void shutDown(const std::shared_ptr<SocketStream>& stream, bool wasOpen) {
    boost::system::error_code ignored;
    if (!stream->secure) {
      stream->plain->shutdown(tcp::socket::shutdown_both, ignored);
      return stream->closeSocket();
    }
    stream->socket().cancel(ignored);
    if (!wasOpen || !stream->socket().is_open()) return stream->closeSocket();
    auto timer = std::make_shared<asio::steady_timer>(stream->socket().get_executor(), kShutdownBound);
    timer->async_wait([stream](const boost::system::error_code&) { stream->closeSocket(); });
    asio::post(stream->socket().get_executor(), [stream, timer] {
      if (!stream->socket().is_open()) return;
      stream->secure->async_shutdown([stream, timer](const boost::system::error_code&) {
        timer->cancel();
        stream->closeSocket();
      });
    });
  }

  static constexpr std::chrono::milliseconds kShutdownBound{500};
  // The most plaintext one TLS record carries.
  static constexpr std::size_t kRecordSize = 16 * 1024;

  std::shared_ptr<asio::ssl::context> context;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> secure;
  std::optional<tcp::socket> plain;
  Bytes readBuffer;
  // A TLS write in progress: the bytes it joined and the buffers it writes, a record's worth or
  // more each.
  Bytes joined;
  std::vector<asio::const_buffer> records;
};

}  // namespace velmora::detail
