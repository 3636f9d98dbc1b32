// Sequential gateway requests through NetworkClient against the in-process sandbox: the shared
// session must keep its TLS connection, so handshakes stay far below requests.
#include <velmora/gateway/network_client.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/url_session.hpp>
#include <velmora/sandbox/server.hpp>

#include <benchmark/benchmark.h>

namespace {

// Runs a single iteration of 1000 sequential POSTs, each through a new NetworkClient that is
// awaited before the next one starts, then reports the request rate, the request count and the TLS
// handshakes made.
void BM_SequentialPosts(benchmark::State& state) {
  velmora::sandbox::Server server;
  server.start();
  velmora::platform::URLSession::shared().addTrustedCertificate(server.caCertificatePem());
  // The route answers every POST with status 200 and a small JSON body, so a request fails only if
  // the transport does.
  server.script("POST", "/pg/v4/checkout/VerificationOrv.json", {.status = 200, .body = R"({"data":{"status":"OK"}})"});
  const std::string url = server.baseUrl() + "/pg/v4/checkout/VerificationOrv.json";
  auto& loop = velmora::platform::MainLoop::main();

  // Taking the difference at the end counts only the handshakes made by the measured requests.
  const auto handshakesBefore = server.tlsHandshakes();
  std::int64_t requests = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      bool done = false;
      velmora::NetworkClient client(velmora::HTTPMethod::post, url,
                                    {{"session_id", "S1"}, {"token", "V1"}, {"amount", 1000}, {"status", "OK"}});
      // The callback marks completion and fails the benchmark on any status other than 200 or on
      // an empty body.
      client.execute([&](auto body, auto, int code) {
        done = true;
        if (code != 200 || !body) state.SkipWithError("request failed");
      });
      // Waits for the callback, for at most 30 seconds, so no two requests overlap.
      loop.runUntil([&] { return done; }, std::chrono::seconds(30));
      ++requests;
    }
  }
  // kIsRate divides the count by elapsed time, which is wall time because of UseRealTime.
  state.counters["requests_per_second"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["tls_handshakes"] = static_cast<double>(server.tlsHandshakes() - handshakesBefore);
  server.stop();
}
// Iterations(1) fixes the total at exactly 1000 requests.
BENCHMARK(BM_SequentialPosts)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
