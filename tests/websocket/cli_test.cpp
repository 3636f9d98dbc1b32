// velmora-ws as a user runs it, against a Python `websockets` echo server.

#include "ws_net_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

namespace velmora {
namespace {

using namespace testing_net;

// status stays -1 when the tool could not be started or did not exit normally.
struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs the tool with a shell command line; stdout is captured, stderr dropped.
ToolRun tool(const std::string& arguments) {
  ToolRun run;
  // The arguments go through the shell unquoted, and stderr is sent to /dev/null so out holds only
  // what the tool prints on stdout.
  FILE* pipe = ::popen((std::string(VELMORA_WS_EXECUTABLE) + " " + arguments + " 2>/dev/null").c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  // A tool killed by a signal has no exit code, so it counts as -1 and fails any equality check on
  // status.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class Tool : public ::testing::Test {
protected:
  // Each test gets a fresh Python echo server with deflate enabled; a port of 0 means it never
  // started.
  void SetUp() override {
    peer = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(VELMORA_PEERS_DIR) + "/py_echo_server.py", "--deflate"});
    ASSERT_NE(peer->port(), 0);
    base = "ws://127.0.0.1:" + std::to_string(peer->port());
  }
  std::unique_ptr<PeerProcess> peer;
  std::string base;
};

TEST_F(Tool, EchoClientExitsZeroOnceAnOpenedSessionEndsAndNonZeroIfItNeverOpened) {
  for (const char* engine : {"own", "native"}) {
    SCOPED_TRACE(engine);
    // Both close codes count as success, because the session opened before the server ended it.
    EXPECT_EQ(tool("echo-client " + base + "/close/4001 --deflate --engine " + std::string(engine)).status, 0);
    EXPECT_EQ(tool("echo-client " + base + "/close/1000 --engine " + std::string(engine)).status, 0);
  }
  // Binding to port 0 gets a free port from the system; the acceptor is closed when the block
  // ends, so nothing listens there when the tool connects.
  std::uint16_t closedPort;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = probe.local_endpoint().port();
  }
  EXPECT_NE(tool("echo-client ws://127.0.0.1:" + std::to_string(closedPort) + "/").status, 0);
  // An argument that is no URL fails before any connection is tried.
  EXPECT_NE(tool("echo-client not-a-url").status, 0);
}

TEST_F(Tool, BenchPrintsOneJSONLine) {
  const ToolRun run = tool("bench " + base + "/ --size 1000 --count 200 --connections 3 --deflate");
  EXPECT_EQ(run.status, 0);
  ASSERT_FALSE(run.out.empty());
  // The only newline is the last character, so the output is exactly one line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  // rfind with position 0 matches only at the start, so this checks that the line begins with the
  // msgs_per_s field.
  EXPECT_EQ(run.out.rfind("{\"msgs_per_s\":", 0), 0u) << run.out;
  EXPECT_NE(run.out.find(",\"errors\":0,\"p50_us\":"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(",\"p99_us\":"), std::string::npos) << run.out;

  // Nothing listens on port 1, so every connection and message fails; bench still exits 0 and
  // reports the failures in its JSON.
  const ToolRun failed = tool("bench ws://127.0.0.1:1/ --size 10 --count 5 --binary");
  EXPECT_EQ(failed.status, 0);
  EXPECT_NE(failed.out.find("\"errors\":6"), std::string::npos) << failed.out;  // 5 messages + 1 connection
  // Without --size, the tool refuses to run and exits non-zero.
  EXPECT_NE(tool("bench " + base + "/ --count 5").status, 0) << "--size is required";
}

}  // namespace
}  // namespace velmora
