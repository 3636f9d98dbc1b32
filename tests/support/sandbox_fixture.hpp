#pragma once

#include <velmora/sandbox/gateway.hpp>
#include <velmora/sandbox/server.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::testing {

// The sandbox of this test process, started on first use. The gateway's four hosts point at it and
// the shared HTTP session trusts its CA (verification stays on).
sandbox::Server& sandbox();

// The gateway that the sandbox serves (scripted answers still come first).
sandbox::Gateway& gateway();

// The sandbox's "127.0.0.1:PORT".
std::string sandboxHost();

// Drives the main loop until the predicate holds; false when the timeout passes first.
bool runMainLoopUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A test against the sandbox: starts with no recorded requests, no scripted answers and the
// gateway back at its seed.
class SandboxTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
};

// Collects the console lines written while it lives.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some line contains the text.
  bool contains(const std::string& text) const;

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::testing
