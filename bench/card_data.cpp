// Cost of preparing card fields for the card payment: the two-stage encryption of one secret
// field and the card-number check that runs before it.
#include <velmora/gateway/apis.hpp>
#include <velmora/payment/validation_checker.hpp>
#include <velmora/platform/encryption.hpp>

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

namespace {

// A per-payment secret as the card-payment host hands it out: 32 characters, so AES-256.
const std::string kSecret = "s3cr3tK3yF0rTh1sPaym3ntOnlyXyZ12";

void TwoStageFieldEncryption(benchmark::State& state) {
  const std::string cvv2 = "123";
  for (auto _ : state) {
    std::optional<std::string> inner = velmora::aesEncrypt(cvv2, velmora::Config::key);
    std::optional<std::string> outer = velmora::aesEncrypt(*inner, kSecret);
    benchmark::DoNotOptimize(outer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TwoStageFieldEncryption);

void CardNumberChecker(benchmark::State& state) {
  const velmora::ValidationChecker checker;
  const std::optional<std::string> valid = "6037991234567893";
  const std::optional<std::string> persian = "۶۰۳۷۹۹۱۲۳۴۵۶۷۸۹۳";  // takes the grapheme path
  const bool ascii = state.range(0) == 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(checker.cardNumberChecker(ascii ? valid : persian));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(ascii ? "ASCII digits" : "Persian digits");
}
BENCHMARK(CardNumberChecker)->Arg(0)->Arg(1);

}  // namespace
