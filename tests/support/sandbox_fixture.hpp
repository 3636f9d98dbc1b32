#pragma once

#include "support/log_capture.hpp"

#include <velmora/sandbox/gateway.hpp>
#include <velmora/sandbox/server.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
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

// The value of a recorded request's header (name compared without regard to case); a header sent
// twice fails the test.
std::optional<std::string> header(const sandbox::Exchange& exchange, const std::string& name);

// Points the payment journal at a new, empty folder of this test process (made on first use) and
// returns it. Every SandboxTest starts with one.
std::filesystem::path freshJournalFolder();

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

}  // namespace velmora::testing
