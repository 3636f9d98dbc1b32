// What a gateway request costs through NetworkClient compared with raw libcurl, side by side in one
// process: sequential POSTs of the same JSON body to one scripted sandbox route over a kept-alive
// TLS connection (verification on, the sandbox's CA trusted), each library request awaited on the
// main loop, each raw one performed on a reused easy handle on the same thread. Process CPU (the
// in-process sandbox's included, in both) and wall time per request; the ratios are library / raw.
//
// The machine may be shared: rounds of each kind alternate, in turn-about order (raw first, then
// library first), so that a change of load falls on both; cpu_ratio and wall_ratio divide the
// totals, the _median counters are the middle of the rounds' own ratios, and the spread of the
// rounds is printed. On a busy machine the library's extra work (a second thread's wake-ups) is
// partly hidden by the wait for a core, so the ratios there read lower than on a quiet one.
#include <velmora/gateway/network_client.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/platform/url_session.hpp>
#include <velmora/sandbox/server.hpp>

#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequests = 500;  // per batch
constexpr int kRounds = 20;     // batches of each kind, interleaved

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Cost {
  double cpu = 0;   // seconds
  double wall = 0;  // seconds
};

template <class F>
Cost measure(F&& batch) {
  const double cpu0 = processCpuSeconds();
  const auto wall0 = Clock::now();
  batch();
  return {processCpuSeconds() - cpu0, std::chrono::duration<double>(Clock::now() - wall0).count()};
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_RequestOverheadAgainstRawLibcurl(benchmark::State& state) {
  velmora::sandbox::Server server;
  server.start();
  const std::string path = "/pg/v4/checkout/VerificationOrv.json";
  server.script("POST", path, {.status = 200, .body = R"({"data":{"status":"OK","code":100,"ref_id":12345}})"});
  const std::string url = server.baseUrl() + path;
  const std::string ca = server.caCertificatePem();
  velmora::platform::URLSession::shared().addTrustedCertificate(ca);
  auto& loop = velmora::platform::MainLoop::main();

  const nlohmann::json parameters = {{"session_id", "S1"}, {"token", "V1"}, {"amount", 1000}, {"status", "OK"}};
  const std::string body = parameters.dump();

  CURL* raw = curl_easy_init();
  std::string received;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_blob caBlob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  curl_easy_setopt(raw, CURLOPT_URL, url.c_str());
  curl_easy_setopt(raw, CURLOPT_CAINFO_BLOB, &caBlob);
  curl_easy_setopt(raw, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(raw, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(raw, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(raw, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(raw, CURLOPT_WRITEDATA, &received);

  bool failed = false;
  auto rawBatch = [&] {
    for (int i = 0; i < kRequests; ++i) {
      received.clear();
      long status = 0;
      if (curl_easy_perform(raw) != CURLE_OK || (curl_easy_getinfo(raw, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
        failed = true;
      }
    }
  };
  auto libraryBatch = [&] {
    for (int i = 0; i < kRequests; ++i) {
      bool done = false;
      velmora::NetworkClient client(velmora::HTTPMethod::post, url, parameters);
      client.execute([&](auto answer, auto, int code) {
        done = true;
        if (code != 200 || !answer) failed = true;
      });
      loop.runUntil([&] { return done; }, std::chrono::seconds(30));
    }
  };

  // Warm up both paths: one TLS connection each, kept from then on.
  rawBatch();
  libraryBatch();
  const auto handshakes0 = server.tlsHandshakes();

  Cost rawTotal, libraryTotal;
  std::vector<double> cpuRatios, wallRatios;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Cost r, l;
      if (round % 2 == 0) {
        r = measure(rawBatch);
        l = measure(libraryBatch);
      } else {
        l = measure(libraryBatch);
        r = measure(rawBatch);
      }
      rawTotal.cpu += r.cpu, rawTotal.wall += r.wall;
      libraryTotal.cpu += l.cpu, libraryTotal.wall += l.wall;
      cpuRatios.push_back(l.cpu / r.cpu);
      wallRatios.push_back(l.wall / r.wall);
    }
  }
  if (failed) state.SkipWithError("a request failed");

  const double n = static_cast<double>(kRequests) * kRounds;
  const double cpuRatio = libraryTotal.cpu / rawTotal.cpu;
  const double wallRatio = libraryTotal.wall / rawTotal.wall;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  auto spread = [](const std::vector<double>& v) {
    const auto [low, high] = std::minmax_element(v.begin(), v.end());
    char text[32];
    std::snprintf(text, sizeof text, "%.2f-%.2f", *low, *high);
    return std::string(text);
  };
  const auto handshakes = static_cast<long long>(server.tlsHandshakes() - handshakes0);
  std::printf(
      "per request: raw libcurl %.1f us CPU, %.1f us wall; NetworkClient %.1f us CPU, %.1f us wall\n"
      "ratios NetworkClient/raw: CPU %.2fx (median of rounds %.2fx, rounds %s), wall %.2fx (median %.2fx, rounds %s); "
      "TLS handshakes while measuring: %lld\n",
      rawTotal.cpu / n * 1e6, rawTotal.wall / n * 1e6, libraryTotal.cpu / n * 1e6, libraryTotal.wall / n * 1e6,
      cpuRatio, median(cpuRatios), spread(cpuRatios).c_str(), wallRatio, median(wallRatios), spread(wallRatios).c_str(),
      handshakes);
  state.counters["cpu_ratio"] = cpuRatio;
  state.counters["wall_ratio"] = wallRatio;
  state.counters["cpu_ratio_median"] = median(cpuRatios);
  state.counters["wall_ratio_median"] = median(wallRatios);
  state.counters["tls_handshakes"] = static_cast<double>(handshakes);
  state.counters["raw_us_cpu"] = rawTotal.cpu / n * 1e6;
  state.counters["lib_us_cpu"] = libraryTotal.cpu / n * 1e6;
  state.counters["raw_us_wall"] = rawTotal.wall / n * 1e6;
  state.counters["lib_us_wall"] = libraryTotal.wall / n * 1e6;

  curl_easy_cleanup(raw);
  curl_slist_free_all(headers);
  server.stop();
}
BENCHMARK(BM_RequestOverheadAgainstRawLibcurl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
