#pragma once

#include <velmora/ui/window.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora::web {

/// A person's view of a window in a web browser: the checkout's screens, drawn by a page that this
/// object serves, and the person's typing and taps sent back into the window.
///
/// It listens on a loopback address only. The page lives at a random per-run address
/// (`http://127.0.0.1:PORT/checkout/TOKEN/`) and connects back over WebSocket to the same address
/// followed by `ws`; a request for any other address, from another origin or for another host name
/// is refused, so no other program or web page on the machine can read or drive the checkout
/// without the address. The page is served from memory and fetches nothing else.
///
/// What the page receives is the window as the renderer shows it (see describe()): secure fields as
/// bullets, the card number masked, so what a person typed into them never travels back. Actions
/// from the page are performed on the main loop (see perform()); one the window cannot take answers
/// the page with an error and changes nothing. The window is sent whenever it changes, checked
/// after every action and every `refreshInterval` on the main loop.
///
/// Threads: create, start and stop it on the main loop's thread; the main loop must run for pages
/// to see anything.
class BrowserCheckout {
public:
  /// Where to listen and how often to look for changes.
  struct Options {
    /// A loopback address (127.0.0.1 or ::1); anything else is refused by start().
    std::string host = "127.0.0.1";
    /// 0 picks a free port.
    std::uint16_t port = 0;
    /// How often the window is compared with what the pages last received.
    std::chrono::milliseconds refreshInterval{100};
  };

  /// Serves `window` once started.
  explicit BrowserCheckout(std::shared_ptr<ui::Window> window);
  BrowserCheckout(std::shared_ptr<ui::Window> window, Options options);
  /// Stops.
  ~BrowserCheckout();
  BrowserCheckout(const BrowserCheckout&) = delete;
  BrowserCheckout& operator=(const BrowserCheckout&) = delete;

  /// Starts listening. Throws std::invalid_argument for an address that is not loopback and
  /// std::runtime_error when it cannot listen.
  void start();
  /// Closes every page's connection and stops listening. Safe to call twice.
  void stop();
  /// The page's address, with its token; empty before start().
  std::string url() const;
  /// Pages connected now.
  std::size_t pageCount() const;

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::web
