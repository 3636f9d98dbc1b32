// velmora-sandbox: the local stand-in for the payment gateway, in the foreground.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include <velmora/sandbox/gateway.hpp>
#include <velmora/sandbox/server.hpp>

namespace {

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Local HTTPS stand-in for the Velmora payment gateway", "velmora-sandbox"};
  unsigned port = 0;
  std::string certOut;
  std::string seedFile;
  bool bare = false;
  bool dumpSeed = false;
  app.add_option("--port", port, "port on 127.0.0.1 (0: any free port)")
      ->check(CLI::Range(0U, 65535U));
  app.add_option("--cert-out", certOut, "write the CA certificate (PEM) to this file");
  app.add_option("--seed", seedFile, "the gateway's starting state (JSON; see --dump-seed for the shape)");
  app.add_flag("--bare", bare, "serve only the control endpoints and scripted answers, no gateway");
  app.add_flag("--dump-seed", dumpSeed, "print the built-in seed as JSON and exit");
  CLI11_PARSE(app, argc, argv);

  if (dumpSeed) {
    std::cout << velmora::sandbox::Seed::builtIn().toJson().dump(2) << std::endl;
    return 0;
  }

  // The server's threads inherit this mask, so the termination signals wait for sigwait below
  // instead of interrupting a request half-way.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const velmora::sandbox::Server::Options options{static_cast<std::uint16_t>(port)};
  // Room for every connection the server keeps open, so that it makes room by closing the one that
  // waited longest rather than by running out of descriptors.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < options.maxConnections + 64) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, options.maxConnections + 64);
    setrlimit(RLIMIT_NOFILE, &files);
  }

  try {
    velmora::sandbox::Server server(options);
    std::optional<velmora::sandbox::Gateway> gateway;
    if (!bare) {
      gateway.emplace(server, seedFile.empty() ? velmora::sandbox::Seed::builtIn()
                                               : velmora::sandbox::Seed::load(seedFile));
    }
    if (!certOut.empty() && !writeFile(certOut, server.caCertificatePem())) {
      std::cerr << "velmora-sandbox: cannot write " << certOut << '\n';
      return 1;
    }
    server.start();
    std::cout << "listening on " << server.baseUrl() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  } catch (const std::exception& error) {
    std::cerr << "velmora-sandbox: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
