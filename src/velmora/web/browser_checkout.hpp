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
/// without the address. The page is served from memory and fetches nothing else; its script and
/// style run only because the Content-Security-Policy names their hashes.
///
/// What the page receives is the window as the renderer shows it (see describe()): secure fields as
/// bullets, the card number as maskCardNumberAsTyped() shows it, so what a person typed into them
/// never travels back. Actions from the page are performed on the main loop (see perform()); one
/// the window cannot take answers the page with an error and changes nothing.
///
/// Bounds, whatever a page does (each page, each a WebSocket connection):
/// - at most Options::maxPages pages at once; one more is closed at once with 1008;
/// - at most Options::maxWaitingActions of a page's actions wait for the main loop; a page that
///   sends more while they wait is closed with 1008, and each action is at most 16 KiB;
/// - at most one message waits for a page that has not taken the last one: the window (with the
///   last error) is sent again only once the page has taken what it was sent, and a page that takes
///   nothing for Options::stallTimeout is closed with 1008.
/// So a page holds at most, in this process: maxWaitingActions x 16 KiB of actions waiting, the
/// WebSocket server's read buffer (64 KiB) and the action being received (3 x 16 KiB), and one
/// window's JSON being written (some tens of KiB with the bank's logo; the server's cap on unsent
/// bytes, 1 MiB, is never reached). With the defaults that is under 0.5 MiB a page and 2 MiB for
/// the four pages; sockets are capped at 2 x maxPages + 2.
///
/// The window is sent when it changes: after every action, and when the main loop has run other
/// work (a network answer, a countdown), checked every `refreshInterval`. A change the host makes
/// outside the main loop's work is sent with the next work the loop runs.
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
    /// How often the main loop is checked for work that may have changed the window.
    std::chrono::milliseconds refreshInterval{100};
    /// Pages connected at once.
    std::size_t maxPages = 4;
    /// A page's actions waiting to be performed on the main loop.
    std::size_t maxWaitingActions = 16;
    /// How long a page may leave the last message unread while a newer window waits for it.
    std::chrono::milliseconds stallTimeout{30000};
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
  /// Actions of all pages waiting for the main loop now.
  std::size_t waitingActions() const;
  /// Bytes sent to all pages that their sockets have not taken yet.
  std::size_t unsentBytes() const;

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::web
