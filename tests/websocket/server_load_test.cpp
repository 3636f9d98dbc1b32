// A thousand concurrent clients of one server in one process: each upgrades, echoes, and closes;
// nothing is lost, every connection is forgotten, and every descriptor is given back.

#include "ws_server_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora {
namespace {

using namespace testing_server;

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ServerLoad, ThousandConcurrentConnectionsEchoAndClose) {
  { EchoRig warmUp; }  // the shared I/O threads and their descriptors exist from here on
  const std::size_t before = openDescriptors();
  constexpr int kClients = 1000;
  {
    EchoRig rig;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<RawClient>(rig.port, 30s));
      ASSERT_TRUE(clients.back()->handshake()) << "client " << i;
    }
    ASSERT_TRUE(rig.log->waitCount<ServerEvent::Connected>(kClients, 60s));
    EXPECT_EQ(rig.server->connectionCount(), static_cast<std::size_t>(kClients));
    // Every client has a message in flight at once.
    for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i]->send(clientFrame(0x81, "message " + std::to_string(i))));
    for (int i = 0; i < kClients; ++i) {
      const auto echo = clients[i]->readFrame();
      ASSERT_EQ(echo.opcode, 1) << i;
      ASSERT_EQ(echo.payload, "message " + std::to_string(i));
    }
    for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i]->send(clientFrame(0x88, closeBody(1000))));
    for (int i = 0; i < kClients; ++i) {
      const auto close = clients[i]->readFrame();
      ASSERT_EQ(close.opcode, 8) << i;
      ASSERT_EQ(close.closeCode(), 1000);
      ASSERT_TRUE(clients[i]->waitClosed()) << i;
    }
    ASSERT_TRUE(rig.log->waitCount<ServerEvent::Disconnected>(kClients, 60s));
    EXPECT_EQ(rig.log->all<ServerEvent::Text>().size(), static_cast<std::size_t>(kClients));
    for (const auto& d : rig.log->all<ServerEvent::Disconnected>()) EXPECT_EQ(d.code, 1000);
    clients.clear();
    EXPECT_TRUE(rig.waitConnections(0, 30s));
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace velmora
