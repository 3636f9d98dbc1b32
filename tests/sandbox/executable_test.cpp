/*
 * Runs the velmora-sandbox executable as a child process and checks its command-line behaviour. It
 * announces its port as the first line on standard output, writes its CA certificate where asked,
 * serves HTTPS that verifies against that certificate and exits 0 on SIGTERM or SIGINT. It exits 1
 * without announcing anything when the certificate cannot be written or the seed file is
 * malformed. Child wraps spawning, line reading and stopping; each test reads the first line, gets
 * the port through listeningPort, talks to the server with the shared client helpers, then stops
 * it.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmora/sandbox/seed.hpp>

#include "client.hpp"

extern char** environ;

namespace velmora::sandbox {
namespace {

// The velmora-sandbox program run as a child, its standard output on a pipe.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), VELMORA_SANDBOX_EXECUTABLE);
    // argv points into the strings of `args`, which stay alive until posix_spawn has built the new
    // process.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the pipe's write end becomes standard output and both original descriptors are
    // closed, so its stdout is the only writer left.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // The test's own signal mask must not leak into the child.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The empty mask set above is applied only when POSIX_SPAWN_SETSIGMASK is among the flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that reads see end of file once the child exits; readLine
    // then returns an empty string, which the failure tests rely on.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }

  ~Child() {
    if (pid_ > 0) {
      // A child not stopped through stopWith is killed and reaped here, so a failed assertion does
      // not leave a server running.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }

  bool started() const { return pid_ > 0 && out_ != nullptr; }

  std::string readLine() {
    char buffer[512];
    // fgets keeps the trailing newline, which listeningPort's pattern expects; a line longer than
    // 511 bytes comes back in pieces.
    if (fgets(buffer, sizeof buffer, out_) == nullptr) return "";
    return buffer;
  }

  // Exit status after `signal`, or -1 when it did not exit normally.
  int stopWith(int signal) {
    // With signal 0 nothing is delivered, so waitpid simply waits for the child to exit on its
    // own. pid_ is cleared so the destructor does not signal it again, and a child ended by a
    // signal yields -1.
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

int listeningPort(const std::string& line) {
  static const std::regex pattern(R"(listening on https://127\.0\.0\.1:(\d+)\n)");
  std::smatch match;
  return std::regex_match(line, match, pattern) ? std::stoi(match[1]) : -1;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back; the socket
  // is then closed so the child can bind that port.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class SandboxExecutable : public ::testing::TestWithParam<int> {};

TEST_P(SandboxExecutable, AnnouncesItsAddressServesWithTheWrittenCaAndStopsCleanly) {
  const auto certFile = std::filesystem::temp_directory_path() /
                        ("velmora-sandbox-ca-" + std::to_string(getpid()) + ".pem");
  std::filesystem::remove(certFile);
  Child child({"--cert-out", certFile.string()});
  ASSERT_TRUE(child.started());

  const std::string first = child.readLine();
  const int port = listeningPort(first);
  ASSERT_GT(port, 0) << first;

  const std::string ca = readFile(certFile);
  std::filesystem::remove(certFile);
  ASSERT_EQ(ca.rfind("-----BEGIN CERTIFICATE-----", 0), 0U) << ca;

  auto http = tests::clientFor("localhost", port, ca);
  http->set_keep_alive(true);  // left open: stopping must not wait for it
  ASSERT_TRUE(http->Post("/x", "{}", "application/json"));
  const auto listed = http->Get("/sandbox/requests");
  ASSERT_TRUE(listed);
  // Only the POST is listed; the listing request itself is not among the exchanges returned.
  EXPECT_EQ(nlohmann::json::parse(listed->body).size(), 1U);

  EXPECT_EQ(child.stopWith(GetParam()), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, SandboxExecutable, ::testing::Values(SIGTERM, SIGINT));

TEST(SandboxExecutableOptions, ListensOnTheRequestedPort) {
  const int wanted = freePort();
  Child child({"--port", std::to_string(wanted)});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(listeningPort(child.readLine()), wanted);
  EXPECT_EQ(child.stopWith(SIGTERM), 0);
}

TEST(SandboxExecutableOptions, FailsWhenTheCertificateCannotBeWritten) {
  Child child({"--cert-out", "/nonexistent-dir/ca.pem"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.readLine(), "");  // never claims to listen
  // stopWith(0) only waits, and the child is expected to end by itself with status 1.
  EXPECT_EQ(child.stopWith(0), 1);
}

TEST(SandboxExecutableOptions, ServesTheGatewayFromASeedFileAndRefusesABadOne) {
  const auto seedFile = std::filesystem::temp_directory_path() /
                        ("velmora-sandbox-seed-" + std::to_string(getpid()) + ".json");
  auto seed = Seed::builtIn().toJson();
  const std::string merchant = "11111111-2222-3333-4444-555555555555";
  seed["merchant"]["id"] = merchant;
  std::ofstream(seedFile) << seed.dump();
  const auto certFile = std::filesystem::temp_directory_path() /
                        ("velmora-sandbox-seed-ca-" + std::to_string(getpid()) + ".pem");
  {
    Child child({"--seed", seedFile.string(), "--cert-out", certFile.string()});
    ASSERT_TRUE(child.started());
    const int port = listeningPort(child.readLine());
    ASSERT_GT(port, 0);
    auto http = tests::clientFor("127.0.0.1", port, readFile(certFile));
    const auto request = [&](const std::string& id) {
      const auto result = http->Post("/pg/rest/WebGate/PaymentRequest.json",
                                     nlohmann::json{{"MerchantID", id}, {"Amount", 1000}, {"CallbackURL", "x"},
                                                    {"Description", "d"}}.dump(),
                                     "application/json");
      return result ? nlohmann::json::parse(result->body).at("Status").get<int>() : 0;
    };
    EXPECT_EQ(request(merchant), 100);
    // With the seed's merchant replaced, the built-in merchant id is answered -11, the same code
    // the gateway test expects for an unknown merchant.
    EXPECT_EQ(request(Seed::builtIn().merchant.id), -11);
    EXPECT_EQ(child.stopWith(SIGTERM), 0);
  }

  // A fresh ofstream truncates the file, leaving a seed whose merchant id is a number.
  std::ofstream(seedFile) << R"({"merchant": {"id": 5}})";
  Child refused({"--seed", seedFile.string()});
  ASSERT_TRUE(refused.started());
  EXPECT_EQ(refused.readLine(), "");
  EXPECT_EQ(refused.stopWith(0), 1);
  std::filesystem::remove(seedFile);
  std::filesystem::remove(certFile);
}

}  // namespace
}  // namespace velmora::sandbox
