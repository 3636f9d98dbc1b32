#pragma once

#include "card_payer.hpp"
#include "support/log_capture.hpp"
#include "support/recording_delegate.hpp"
#include "support/sandbox_fixture.hpp"

#include <velmora/platform/main_loop.hpp>
#include <velmora/sdk/payment_delegate.hpp>
#include <velmora/ui/window.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// A host window and a payer at the card screen, against the in-process sandbox.
class CardScreenTest : public SandboxTest {
protected:
  void SetUp() override;
  void TearDown() override;

  const sandbox::Seed& seed() { return gateway().seed(); }
  // A payer at `window` whose phone is the sandbox's outbox.
  void seatPayer();
  demo::CardInput card(const std::string& label);
  std::string directAuthority(std::int64_t amount = 120'000);
  // Opens the card screen for a fresh authority and waits until the form is usable.
  std::shared_ptr<ShaparakMobilePaymentViewController> openLoaded(std::int64_t amount = 120'000);
  std::size_t requestsTo(const std::string& path);
  std::optional<std::string> alertMessage() const { return payer->alertMessage(); }
  template <class T>
  std::shared_ptr<T> find(const std::string& id) {
    return window->find<T>(id);
  }
  std::string text(const std::string& fieldId);
  bool drainUntil(const std::function<bool()>& done) { return runMainLoopUntil(done); }

  std::shared_ptr<ui::Window> window;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::unique_ptr<demo::CardPayer> payer;
  std::shared_ptr<ShaparakMobilePaymentViewController> screen;
  LogCapture console;
};

}  // namespace velmora::testing
