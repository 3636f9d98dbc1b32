#pragma once

#include <velmora/sdk/payment_delegate.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// Writes down every delegate call in order, and checks on the way that each checkout's didFinish
// comes once, right after the call that ended it (didReceive or didClose).
class RecordingDelegate final : public PaymentDelegate {
public:
  void didReceive(std::optional<nlohmann::json> r, std::optional<std::string> text) override {
    record("didReceive");
    receipt = std::move(r);
    raw = std::move(text);
  }
  void didException(const PaymentException& e) override {
    record("didException");
    exceptions.push_back(e);
  }
  void didClose() override { record("didClose"); }
  void didFinish(const PaymentOutcome& outcome) override {
    EXPECT_TRUE(!calls.empty() && (calls.back() == "didReceive" || calls.back() == "didClose"))
        << "didFinish did not follow the call that ended its checkout";
    calls.push_back("didFinish");
    outcomes.push_back(outcome);
  }

  // The cases of the outcomes heard, in order ("completed", "declined", ...).
  std::vector<std::string> outcomeKinds() const {
    std::vector<std::string> kinds;
    for (const auto& o : outcomes) kinds.emplace_back(toString(o.kind()));
    return kinds;
  }

  std::vector<std::string> events;  // the three calls every host implements
  std::vector<std::string> calls;   // those and didFinish
  std::vector<PaymentException> exceptions;
  std::vector<PaymentOutcome> outcomes;
  std::optional<nlohmann::json> receipt;
  std::optional<std::string> raw;

private:
  void record(const std::string& call) {
    // A checkout that ended must have said how before anything else is heard.
    EXPECT_TRUE(calls.empty() || (calls.back() != "didReceive" && calls.back() != "didClose"))
        << call << " after " << calls.back() << " without didFinish between";
    events.push_back(call);
    calls.push_back(call);
  }
};

}  // namespace velmora::testing
