#pragma once

#include <velmora/platform/serial_queue.hpp>
#include <velmora/websocket/foundation_http_server_handler.hpp>
#include <velmora/websocket/frame_collector.hpp>
#include <velmora/websocket/framer.hpp>
#include <velmora/websocket/transport.hpp>
#include <velmora/websocket/ws_error.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora {

class Connection;
class ServerConnection;
// What a server's connections count for its stats (defined with the server).
struct ServerConnectionTally;

// What the server tells its application about one of its connections. Every case names the
// connection, so that the application can answer on it.
struct ServerEvent {
  // The upgrade succeeded: the 101 answer is on its way and frames may be written.
  struct Connected {
    std::shared_ptr<Connection> connection;
    // The request's header fields as the client sent them; repeated fields joined by ", ".
    HTTPHeaders requestHeaders;
  };
  // The connection is over. `code` is the client's close code (1000 for an empty close), the
  // code of the protocol failure the server closed with, or 1006 when the connection ended
  // without a close handshake (a drop, or no answer to our close in time).
  struct Disconnected {
    std::shared_ptr<Connection> connection;
    std::string reason;
    std::uint16_t code = 0;
  };
  // A whole text message (valid UTF-8).
  struct Text {
    std::shared_ptr<Connection> connection;
    std::string text;
  };
  // A whole binary message.
  struct Binary {
    std::shared_ptr<Connection> connection;
    Bytes data;
  };
  // A pong from the client (answering our ping, or unsolicited).
  struct Pong {
    std::shared_ptr<Connection> connection;
    std::optional<Bytes> data;
  };
  // A ping from the client; the server answers it itself unless told not to.
  struct Ping {
    std::shared_ptr<Connection> connection;
    std::optional<Bytes> data;
  };
  // The event itself.
  std::variant<Connected, Disconnected, Text, Binary, Pong, Ping> value;
};

// What one connection tells whoever follows it through ServerConnection::setOnEvent. The cases
// are those of ServerEvent without the connection, plus the errors: a refused upgrade request
// (HTTPUpgradeError::invalidData) and protocol failures of the client (WSError).
struct ConnectionEvent {
  // The upgrade succeeded.
  struct Connected {
    // The request's header fields.
    HTTPHeaders headers;
  };
  // The connection is over (see ServerEvent::Disconnected).
  struct Disconnected {
    // The client's close reason, or empty.
    std::string reason;
    // The close code.
    std::uint16_t code = 0;
  };
  // A whole text message.
  struct Text {
    // The text.
    std::string text;
  };
  // A whole binary message.
  struct Binary {
    // The bytes.
    Bytes data;
  };
  // A pong from the client.
  struct Pong {
    // Its payload.
    std::optional<Bytes> data;
  };
  // A ping from the client.
  struct Ping {
    // Its payload.
    std::optional<Bytes> data;
  };
  // The request was refused, or the client broke the protocol (the connection is then closed).
  struct Error {
    // The failure.
    std::exception_ptr error;
  };
  // The event itself.
  std::variant<Connected, Disconnected, Text, Binary, Pong, Ping, Error> value;
};

// What became of one write on a connection (Connection::send, write, sendText).
enum class SendResult {
  // The frame is queued; bufferedAmount() counts it until the socket has taken it.
  queued,
  // Nothing was queued: the connection is not upgraded yet, or a close was sent or received
  // (or is under way: after `closing`, every further write gets notOpen).
  notOpen,
  // Nothing was queued: `continueFrame` or `unknown`, a ping or pong payload above 125 bytes, or
  // text that is not UTF-8.
  invalid,
  // Nothing was queued: the frame would take the queue past ServerOptions::maxBufferedBytes and
  // the policy is OverflowPolicy::refuse. The connection goes on; try again once
  // bufferedAmount() has fallen.
  overLimit,
  // Nothing was queued: the frame would take the queue past ServerOptions::maxBufferedBytes and
  // the policy is OverflowPolicy::close. The connection is being closed with 1008.
  closing,
};

// One client's connection as the application sees it. Safe to use from any thread; frames leave
// in the order of the calls.
//
// Every write reports what became of it. A client that does not read cannot make the server
// hold more than ServerOptions::maxBufferedBytes for it: a write that would go past that is
// refused (overLimit) or ends the connection (closing), as the server's OverflowPolicy says.
// For example, a push that may skip a slow reader:
//
//   if (connection->sendText(state) == SendResult::overLimit) markStale(connection);
class Connection {
public:
  virtual ~Connection() = default;
  // Sends one message or control frame; see SendResult for what is refused. `connectionClose`
  // starts a close with the code the payload's first two bytes carry (1000 without them), as
  // close() does, and reports queued when a close can still be sent.
  // The buffer is handed over: a long payload goes to the socket as it is, without a copy
  // (unless deflate compresses it).
  virtual SendResult write(Bytes data, FrameOpCode opcode) { return send(data, opcode); }
  // The same as write() without handing over a buffer: the payload is copied into the outgoing
  // frame at once.
  virtual SendResult send(std::span<const std::uint8_t> payload, FrameOpCode opcode) = 0;
  // A text message (`text` must be UTF-8).
  SendResult sendText(std::string_view text) {
    return send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), FrameOpCode::textFrame);
  }
  // Starts the close handshake: a close frame with `code` (made sendable as the client does)
  // and `reason` when that is valid UTF-8 of at most 123 bytes (else the code goes alone). The
  // connection ends when the client answers, drops, or the close timeout passes, with a
  // Disconnected event.
  virtual void close(std::uint16_t code, std::string reason) = 0;
  // Bytes written and not yet taken by the socket (frames as sent, so compressed when deflate
  // is on). At most ServerOptions::maxBufferedBytes, or writeHighWaterMark + 64 KiB if that is
  // more: the server's own pongs to one read of pings are not held to the cap.
  virtual std::size_t bufferedAmount() const = 0;
  // The connection's identity: a random (version 4) UUID in upper case, fixed at creation.
  virtual const std::string& uuid() const = 0;
};

// Receives the events of every connection of a server.
class ConnectionDelegate {
public:
  virtual ~ConnectionDelegate() = default;
  // One event of one connection.
  virtual void didReceive(ServerEvent event) = 0;
};

// A listener for WebSocket clients.
class Server {
public:
  virtual ~Server() = default;
  // Listens on `address` (a numeric address or a host name; the first address it resolves to)
  // and `port` (0 picks a free one). None on success, else a serverError WSError with the
  // message "unable to start the listener at: <address>:<port>" and code 0.
  virtual std::optional<WSError> start(const std::string& address, std::uint16_t port) = 0;
};

// A PEM certificate chain (the server's certificate first) and its private key, for wss.
struct ServerTLSFiles {
  // Path of the PEM certificate chain.
  std::string certificateChainFile;
  // Path of the PEM private key (unencrypted).
  std::string privateKeyFile;
};

// An answer to a plain HTTP request (see ServerOptions::serveHttp). The server adds
// "Content-Length" and "Connection: close" and closes the connection once it is sent.
struct HTTPResponse {
  // The status code.
  int status = 200;
  // The reason phrase.
  std::string reason = "OK";
  // Further header fields, such as Content-Type.
  HTTPHeaders headers;
  // The body.
  std::string body;
};

// What a connection does with a write that would take its unsent bytes past
// ServerOptions::maxBufferedBytes.
enum class OverflowPolicy {
  // Refuse the write (SendResult::overLimit); the connection goes on.
  refuse,
  // Refuse the write (SendResult::closing) and close the connection with 1008: frames still
  // queued are dropped, the close frame follows the write already in progress, and the
  // application gets Disconnected (1008, "send queue full") at once.
  close,
};

// The limit of a server's message size unless its options say otherwise.
inline constexpr std::uint64_t kDefaultServerMaxMessageSize = 16ULL * 1024 * 1024;

// The settings of a WebSocketServer, fixed when it is created. The defaults suit a server that
// anyone may reach; see WebSocketServer for the memory they bound.
struct ServerOptions {
  // From the accepted socket to a complete request (the TLS handshake included); a client that
  // takes longer is closed without an answer.
  double handshakeTimeoutSeconds = 10.0;
  // Largest message accepted (on the wire and inflated); a bigger one closes with 1009, as soon
  // as its frame headers announce it or its inflated bytes pass it.
  std::uint64_t maxMessageSize = kDefaultServerMaxMessageSize;
  // Answer every ping with a pong of the same payload (RFC 6455 requires it).
  bool respondToPingWithPong = true;
  // How long a close the server sent waits for the client's answer, and how long a closing
  // connection waits for the client to end the TCP connection, before the socket is dropped.
  double closeTimeoutSeconds = 5.0;
  // Bytes waiting to be sent above which the server stops reading a connection; reading
  // resumes once they fall to half of it. Keeps a client that sends but does not read from
  // growing its queue with the answers it provokes. Keep it below maxBufferedBytes.
  std::size_t writeHighWaterMark = 4 * 1024 * 1024;
  // Sockets the server holds at once, from accept until closed (the handshake and the close
  // included). A client beyond it is answered "503 Service Unavailable" with Retry-After and
  // closed; over TLS it is closed before the TLS handshake. Out of descriptors, the listener
  // accepts and closes waiting clients with a descriptor it keeps in reserve, so that it never
  // stalls.
  std::size_t maxConnections = 1024;
  // The Retry-After of that 503, in seconds.
  std::uint32_t retryAfterSeconds = 5;
  // After the upgrade, a connection from which nothing arrives for this long (no data, ping,
  // pong or close) is closed with 1011 "idle timeout". 0: never.
  double idleTimeoutSeconds = 60.0;
  // A connection from which nothing has arrived for this long gets a ping (empty payload); 0: no
  // keepalive pings.
  double pingIntervalSeconds = 30.0;
  // When nothing arrives within this long of a keepalive ping, the connection is closed with
  // 1011 "pong timeout"; 0: a ping is not waited for (the idle timeout alone applies).
  double pongTimeoutSeconds = 15.0;
  // Most bytes one connection may have written and not yet taken by the socket (see
  // Connection::bufferedAmount). A write that would go past it is handled by overflowPolicy;
  // the server's own pongs and close frames are not held to it. A server that echoes messages
  // of up to maxMessageSize needs at least maxMessageSize + writeHighWaterMark.
  std::size_t maxBufferedBytes = 32 * 1024 * 1024;
  // What a write past maxBufferedBytes does.
  OverflowPolicy overflowPolicy = OverflowPolicy::close;
  // Accept permessage-deflate (RFC 7692) when a client offers it.
  bool perMessageDeflate = false;
  // With permessage-deflate, the inflated bytes one connection may cause per second, averaged: a
  // client that goes over is not read until its budget (at most one second's worth) is out of
  // debt, so that one client cannot keep a core inflating. One read (64 KiB on the wire) is
  // handled whole, so a burst may pass the budget by what that read inflates to, and is then
  // paid for by a longer pause. 0: no limit.
  std::uint64_t maxInflateBytesPerSecond = 64 * 1024 * 1024;
  // Serve wss: TLS 1.2 or later with this certificate and key. Plain TCP when absent.
  std::optional<ServerTLSFiles> tls;
  // Picks one of the subprotocols a client offers (Sec-WebSocket-Protocol), or none. Without
  // it no subprotocol is selected.
  std::function<std::optional<std::string>(const std::vector<std::string>& offered)> selectSubprotocol;
  // Judges a request that passed the RFC 6455 checks (its target, Origin, ...); false answers
  // 403. Without it every such request is accepted.
  std::function<bool(const UpgradeRequest& request)> acceptRequest;
  // Answers a GET request that asks for no upgrade (no Upgrade field), such as the page that
  // opens the WebSocket; none, or no handler, answers as any other request that fails the
  // RFC 6455 checks. The answer is the last thing sent on that connection.
  std::function<std::optional<HTTPResponse>(const UpgradeRequest& request)> serveHttp;
};

// What one WebSocketServer::broadcast did, receiver by receiver.
struct BroadcastResult {
  // Receivers that have the message queued.
  std::size_t queued = 0;
  // Receivers whose queue was full under OverflowPolicy::refuse: they do not get this message.
  std::size_t overLimit = 0;
  // Receivers whose queue was full under OverflowPolicy::close: they are being closed with 1008.
  std::size_t closing = 0;
  // Receivers not open for messages (still in the handshake, or closing).
  std::size_t notOpen = 0;
  // Whether the message was invalid (see SendResult::invalid); then nobody got it.
  bool invalid = false;
};

// Counts of what a server is doing and has refused, for monitoring and tests.
struct ServerStats {
  // Sockets of clients held now, from accept until closed (what maxConnections bounds).
  std::size_t openSockets = 0;
  // Clients over maxConnections since start: answered 503 or, over TLS or when too many such
  // answers are already under way, closed at once.
  std::uint64_t refusedOverCapacity = 0;
  // Clients accepted and closed at once because the process was out of descriptors.
  std::uint64_t refusedOutOfDescriptors = 0;
  // Connections closed for silence (idle or pong timeout) since start.
  std::uint64_t timedOut = 0;
  // Connections closed by OverflowPolicy::close since start.
  std::uint64_t closedForOverflow = 0;
  // Times a connection was left unread for a while to hold it to maxInflateBytesPerSecond.
  std::uint64_t inflatePauses = 0;
};

// A WebSocket server (RFC 6455, with optional permessage-deflate and TLS). Create it with
// create(), set onEvent, then start() it.
//
// Each accepted client first sends its upgrade request (at most 64 KiB of header, else 431;
// within the handshake timeout, else it is closed). A request that fails the RFC 6455 checks
// gets 400, 405 or 426 with "Connection: close", an Error event on the connection, and is
// closed; otherwise the server answers 101 and reports Connected. Then every message, ping and
// pong is an event; pings are answered; a client close is echoed and the server ends the TCP
// connection. A client that breaks the protocol (an unmasked frame, a reserved bit or opcode,
// bad fragmentation, text that is not UTF-8, a message above the size limit, corrupt deflate
// data) gets a close frame with the matching code (1002, 1007 or 1009), and its connection ends.
//
// Threads: the listener runs on the server's queue. Each connection runs on a serial queue of
// its own, where its socket, its frames and its events are handled; onEvent is therefore called
// concurrently for different connections and serially, in wire order, for one connection.
// Handlers must not block for long: they hold up their connection.
//
// Limits, each in ServerOptions: at most maxConnections sockets (503 beyond); a silent client is
// pinged after pingIntervalSeconds and closed (1011) after pongTimeoutSeconds more, or after
// idleTimeoutSeconds of silence, whichever comes first; its socket is then kept at most
// min(closeTimeoutSeconds, the timeout that ended it) longer for the close to go out. With only
// idleTimeoutSeconds = S set (and the ping settings S/2 each, as `velmora-ws echo-server
// --idle-timeout` does) a client from which nothing arrives is gone within 2S at most. Writes
// are held to maxBufferedBytes per connection (see Connection and OverflowPolicy).
//
// Memory. What the server holds for its clients is bounded by its options. With
// N = maxConnections, M = maxMessageSize, B = maxBufferedBytes:
//
//   total <= N * (64 KiB + k * M + 2 * B + z) + 64 * 4 KiB + L * 4 MiB
//
// where 64 KiB is a connection's read buffer; k * M the message being received: k = 3 (the
// message so far and the frame being read, with room for their growth, and the copy handed to
// onEvent), k = 5 with permessage-deflate (the compressed frames besides the inflated message);
// 2 * B the outgoing queue and the write in progress (with writeHighWaterMark + 64 KiB <= B, as
// by default; see Connection::bufferedAmount); z the zlib state of a deflate connection
// (about 300 KiB, else 0); 64 * 4 KiB the 503 answers under way; and L * 4 MiB the long-message
// buffers the L I/O lanes keep while traffic flows (platform/lane_buffers.hpp). With the defaults (1024,
// 16 MiB, 32 MiB, no deflate) that is about 112 MiB per connection and 112 GiB in all: size N,
// M and B to the memory the server may use (10,000 clients of small messages: M = 64 KiB,
// B = 256 KiB, about 7.3 GiB). A client that does not read is held to far less: the server
// stops reading it once writeHighWaterMark bytes wait for it.
//
// Console lines: a connection whose socket fails writes "server connection error: <what>", and
// one the client ends without a close handshake writes "server connection cancelled!".
class WebSocketServer : public Server,
                        public ConnectionDelegate,
                        public std::enable_shared_from_this<WebSocketServer> {
public:
  // Called with every event of every connection. The handler may take the event apart: an echo,
  // say, moves a message's bytes into Connection::write and sends them back without a copy. A
  // handler that takes `const ServerEvent&` fits too.
  using EventHandler = std::function<void(ServerEvent& event)>;

  // A server with these settings; it listens once start() succeeds.
  static std::shared_ptr<WebSocketServer> create(ServerOptions options = {});
  // Stops silently: no events, sockets closed.
  ~WebSocketServer() override;

  // See Server::start. Starting a server that is already listening is a serverError too.
  std::optional<WSError> start(const std::string& address, std::uint16_t port) override;
  // Stops listening, sends every open connection a close 1001 ("going away"), and waits until
  // each has ended (at most the close timeout and a little more); each gets its Disconnected
  // event. Afterwards no connection is left. Called from one of the server's own event handlers
  // it does not wait. The server may be started again.
  void stop();
  // The port the server listens on (useful after start with port 0); 0 when not listening.
  std::uint16_t localPort() const;

  // The handler of every event; safe to set from any thread at any time.
  void setOnEvent(EventHandler handler);
  // Connections that are upgraded or being upgraded, by uuid.
  std::size_t connectionCount() const;
  // A copy of the current connections.
  std::vector<std::shared_ptr<ServerConnection>> connectionsSnapshot() const;
  // Sends one message to every upgraded connection, each held to its own maxBufferedBytes under
  // the server's OverflowPolicy (a slow receiver is skipped or closed; the others get the
  // message). With permessage-deflate each receiver compresses it in its own context.
  BroadcastResult broadcast(std::span<const std::uint8_t> payload, FrameOpCode opcode);
  // broadcast() of a UTF-8 text message.
  BroadcastResult broadcastText(std::string_view text);
  // What the server holds and has refused so far.
  ServerStats stats() const;

  // ConnectionDelegate: passes the event to onEvent; a Disconnected connection is dropped.
  void didReceive(ServerEvent event) override;

  // The options the server was created with.
  const ServerOptions& options() const { return options_; }

  // Use create().
  explicit WebSocketServer(ServerOptions options);

private:
  void accept();
  void admit(boost::asio::ip::tcp::socket socket);
  void refuseOverCapacity(boost::asio::ip::tcp::socket socket);
  void shedWaitingClients();
  void connectionEnded(const std::string& id);
  void closeListener();

  const ServerOptions options_;
  std::shared_ptr<const EventHandler> onEvent_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, std::shared_ptr<ServerConnection>> connections_;
  std::size_t openSockets_ = 0;
  // Touched on queue_ only: 503 answers under way, and a descriptor kept in reserve so that the
  // listener can accept (and close) clients when the process has none left.
  std::size_t refusing_ = 0;
  int spareDescriptor_ = -1;
  // Guarded by mutex_.
  ServerStats counts_;
  const std::shared_ptr<ServerConnectionTally> tally_;
  std::optional<boost::asio::ip::tcp::acceptor> listener_;
  std::shared_ptr<boost::asio::ssl::context> tlsContext_;
  std::uint16_t port_ = 0;
  std::uint64_t generation_ = 0;
  platform::SerialQueue queue_{"com.tarnel.wirelark.server.networkstream"};
};

// One client of a WebSocketServer (see there for its behaviour). Created by the server for each
// accepted socket; events hold it, so it stays valid as long as the application keeps it.
class ServerConnection : public Connection,
                         public HTTPServerDelegate,
                         public FramerEventClient,
                         public FrameCollectorDelegate,
                         public std::enable_shared_from_this<ServerConnection> {
public:
  // Called with every event of this connection.
  using EventHandler = std::function<void(const ConnectionEvent& event)>;

  ~ServerConnection() override;

  using Connection::send;
  SendResult send(std::span<const std::uint8_t> payload, FrameOpCode opcode) override;
  SendResult write(Bytes data, FrameOpCode opcode) override;
  void close(std::uint16_t code, std::string reason) override;
  std::size_t bufferedAmount() const override;
  const std::string& uuid() const override { return id_; }

  // This connection's events (each after the server has seen it); safe to set from any thread.
  void setOnEvent(EventHandler handler);
  // Receives the connection's events first, as ServerEvent; the server registers itself.
  void registerDelegate(std::weak_ptr<ConnectionDelegate> delegate);
  // The request target (path and query) of the upgrade request; empty until it was accepted.
  std::string target() const;
  // Whether the client's upgrade was accepted.
  bool didUpgrade() const;

  // Handshake handler callback (the connection's own parser reports here).
  void didReceive(HTTPEvent event) override;
  // Framer callback.
  void frameProcessed(FrameEvent event) override;
  // Collector callback.
  void didForm(FrameCollector::Event event) override;
  // Collector callback: inflates a compressed message when deflate was negotiated.
  std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data, bool isFinal) override;
  // Collector callback: inflates in place when deflate was negotiated.
  bool decompressInto(std::span<const std::uint8_t> data, bool isFinal, std::vector<std::uint8_t>& message,
                      std::uint64_t maxSize) override;

  // The state behind the connection (sockets, buffers, timers); defined with the server.
  struct Io;
  // Use the server.
  ServerConnection(std::unique_ptr<Io> io, const ServerOptions& options,
                   std::shared_ptr<ServerConnectionTally> tally = nullptr);

private:
  friend class WebSocketServer;
  enum class Phase { handshake, open, closing, closed };

  void begin();
  void readLoop();
  void received(std::size_t n, bool direct);
  void upgrade(const UpgradeRequest& request);
  void refuse(int status, std::string reason, HTTPHeaders extra = {});
  void answerAndClose(std::span<const std::uint8_t> answer);
  void fail(std::exception_ptr error);
  void startClose(std::uint16_t code, const std::string& reason);
  // Checks a write of the application's and queues it; `owned`, when given, holds `payload` and
  // may be taken over.
  SendResult submit(std::span<const std::uint8_t> payload, FrameOpCode opcode, Bytes* owned);
  SendResult enqueue(std::span<const std::uint8_t> payload, FrameOpCode opcode, int gate, Bytes* owned = nullptr);
  void overflowed();
  void abandon(std::uint16_t code, const std::string& reason, double grace);
  void heard();
  void armKeepalive();
  void keepaliveDue();
  void sendKeepalivePing();
  void throttleInflate();
  void flush();
  void afterWrites();
  void linger();
  void finish(bool announce1006, const char* consoleLine, std::string detail);
  void closeSocket();
  void armTimer(double seconds, int purpose);
  void emitConnectionOnly(ConnectionEvent event);
  void disconnected(std::string reason, std::uint16_t code);
  std::shared_ptr<ConnectionDelegate> delegate();
  std::shared_ptr<const EventHandler> handler();

  const std::string id_;
  const ServerOptions options_;
  std::unique_ptr<Io> io_;
  // Runs once, when the socket has been closed.
  std::function<void()> ended_;
  const std::shared_ptr<ServerConnectionTally> tally_;

  std::mutex handlerMutex_;
  std::shared_ptr<const EventHandler> onEvent_;
  std::weak_ptr<ConnectionDelegate> delegate_;

  // Guarded by sendMutex_: what may be sent, and the frames waiting for the socket.
  mutable std::mutex sendMutex_;
  bool upgraded_ = false;
  bool closeQueued_ = false;
  bool closeWritten_ = false;
  bool stopSending_ = false;
  bool receivedClose_ = false;
  bool writeActive_ = false;
  bool deflate_ = false;
  // A write found the queue full under OverflowPolicy::close: the connection is being closed.
  bool overflowed_ = false;
  std::string target_;

  // Touched on the connection's queue only.
  Phase phase_ = Phase::handshake;
  bool failed_ = false;
  bool discarding_ = false;
  bool disconnectedSent_ = false;
  bool readPaused_ = false;
  bool reading_ = false;
  bool initiatedClose_ = false;
  bool halfClosed_ = false;
  bool opened_ = false;
  // While a read is being handled, frames written on the queue are sent once it is done, all
  // in one write, without a trip through the scheduler first.
  bool handlingRead_ = false;
  bool flushAfterRead_ = false;
  // Keepalive: when the client was last heard from (anything read after the upgrade, or the
  // socket taking our bytes while its reading is paused), and the keepalive ping in flight.
  std::chrono::steady_clock::time_point lastHeard_{};
  std::optional<std::chrono::steady_clock::time_point> pingSentAt_;
  // Inflate budget (bytes; negative while in debt) and when it was last topped up; reading is
  // held while `throttled_`.
  double inflateCredit_ = 0;
  std::chrono::steady_clock::time_point creditAt_{};
  bool throttled_ = false;
};

}  // namespace velmora
