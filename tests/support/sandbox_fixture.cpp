#include "sandbox_fixture.hpp"

#include <velmora/gateway/apis.hpp>
#include <velmora/platform/log.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/url_session.hpp>

#include <algorithm>
#include <memory>

namespace velmora::testing {

namespace {

struct World {
  sandbox::Server server;
  sandbox::Gateway gateway{server};
};

World& world() {
  static std::unique_ptr<World> w = [] {
    auto made = std::make_unique<World>();
    auto* s = &made->server;
    s->start();
    const auto host = "127.0.0.1:" + std::to_string(s->port());
    APIs::setHosts({host, host, host, host});
    platform::URLSession::shared().addTrustedCertificate(s->caCertificatePem());
    return made;
  }();
  return *w;
}

}  // namespace

sandbox::Server& sandbox() { return world().server; }

sandbox::Gateway& gateway() { return world().gateway; }

std::string sandboxHost() { return "127.0.0.1:" + std::to_string(sandbox().port()); }

void SandboxTest::SetUp() {
  sandbox().reset();
  sandbox().clearScripts();
  gateway().reset();
}

void SandboxTest::TearDown() {
  // Completions still in flight belong to this test, not to the next one.
  platform::MainLoop::main().drainPending();
}

bool runMainLoopUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  return platform::MainLoop::main().runUntil(predicate, timeout);
}

LogCapture::LogCapture() {
  platform::setLogSink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { platform::setLogSink({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::contains(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
}

}  // namespace velmora::testing
