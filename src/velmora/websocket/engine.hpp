#pragma once

#include <velmora/platform/url.hpp>
#include <velmora/websocket/framer.hpp>
#include <velmora/websocket/http_handler.hpp>
#include <velmora/websocket/transport.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace velmora {

// What a WebSocket connection tells its owner, in wire order.
struct WebSocketEvent {
  struct Connected {
    HTTPHeaders headers;
  };
  struct Disconnected {
    std::string reason;
    std::uint16_t code = 0;
  };
  struct Text {
    std::string text;
  };
  struct Binary {
    Bytes data;
  };
  struct Pong {
    std::optional<Bytes> data;
  };
  struct Ping {
    std::optional<Bytes> data;
  };
  struct Error {
    std::exception_ptr error;
  };
  struct ViabilityChanged {
    bool isViable = false;
  };
  struct ReconnectSuggested {
    bool shouldReconnect = false;
  };
  struct Cancelled {};
  std::variant<Connected, Disconnected, Text, Binary, Pong, Ping, Error, ViabilityChanged, ReconnectSuggested,
               Cancelled>
      value;
};

class EngineDelegate {
public:
  virtual ~EngineDelegate() = default;
  virtual void didReceive(WebSocketEvent event) = 0;
};

// Runs when a write has left (or failed to leave); it cannot tell which. A write that is refused
// (not connected, closing, bad opcode or payload) never calls it.
using Completion = std::function<void()>;

// Runs with null once the frame has been handed to the socket, or with the error: the transport's,
// or a WSError when the write was refused. Wrapped so that `{}` and `nullptr` pick Completion.
class WriteResultCompletion {
public:
  explicit WriteResultCompletion(std::function<void(std::exception_ptr)> body) : body_(std::move(body)) {}
  void operator()(std::exception_ptr error) const {
    if (body_) body_(std::move(error));
  }

private:
  std::function<void(std::exception_ptr)> body_;
};

class Engine {
public:
  virtual ~Engine() = default;
  virtual void registerDelegate(std::weak_ptr<EngineDelegate> delegate) = 0;
  virtual void start(platform::URLRequest request) = 0;
  virtual void stop(std::uint16_t closeCode = 1000) = 0;
  virtual void forceStop() = 0;

  void write(Bytes data, FrameOpCode opcode, Completion completion) {
    submit(std::move(data), opcode, wrap(std::move(completion)), false);
  }
  void write(std::string text, Completion completion) {
    submit(Bytes(text.begin(), text.end()), FrameOpCode::textFrame, wrap(std::move(completion)), false);
  }
  void write(Bytes data, FrameOpCode opcode, WriteResultCompletion completion) {
    submit(std::move(data), opcode, [c = std::move(completion)](std::exception_ptr e) { c(std::move(e)); }, true);
  }
  void write(std::string text, WriteResultCompletion completion) {
    submit(Bytes(text.begin(), text.end()), FrameOpCode::textFrame,
           [c = std::move(completion)](std::exception_ptr e) { c(std::move(e)); }, true);
  }

  // Bytes handed to write and not yet written to the socket.
  virtual std::size_t bufferedAmount() const = 0;
  // Largest message accepted from the peer; a bigger one fails the connection with 1009.
  virtual void setMaxMessageSize(std::uint64_t bytes) = 0;
  virtual std::uint64_t maxMessageSize() const = 0;
  // True when no connection exists or is being opened or closed: the engine can start again.
  virtual bool isIdle() const = 0;

protected:
  // `result` gets the outcome; refusals reach it only when `reportRefusal`.
  virtual void submit(Bytes data, FrameOpCode opcode, std::function<void(std::exception_ptr)> result,
                      bool reportRefusal) = 0;

private:
  static std::function<void(std::exception_ptr)> wrap(Completion completion) {
    if (!completion) return nullptr;
    return [c = std::move(completion)](std::exception_ptr) { c(); };
  }
};

// The code a close frame may carry for a requested one: 1005 sends an empty close, 1006 and 1015
// send none (nullopt), codes no endpoint may send become 1000.
std::optional<std::uint16_t> sendableCloseCode(std::uint16_t requested, bool* sendEmpty = nullptr);

}  // namespace velmora
