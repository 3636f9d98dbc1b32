#pragma once

#include <velmora/sdk/payment_delegate.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// Writes down every delegate call in order.
class RecordingDelegate final : public PaymentDelegate {
public:
  void didReceive(std::optional<nlohmann::json> r, std::optional<std::string> text) override {
    events.push_back("didReceive");
    receipt = std::move(r);
    raw = std::move(text);
  }
  void didException(const PaymentException& e) override {
    events.push_back("didException");
    EXPECT_FALSE(e.name);
    EXPECT_FALSE(e.reason);
  }
  void didClose() override { events.push_back("didClose"); }

  std::vector<std::string> events;
  std::optional<nlohmann::json> receipt;
  std::optional<std::string> raw;
};

}  // namespace velmora::testing
