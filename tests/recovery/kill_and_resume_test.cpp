// A payment survives the app being killed: a host process running a checkout is killed (SIGKILL)
// while each step of it is under way, then started again to resume; every case ends with exactly
// one outcome, the true one, and the gateway's record agrees. The journal it left never holds card
// data.
#include "support/card_data_check.hpp"
#include "support/child_process.hpp"
#include "support/sandbox_fixture.hpp"

#include <velmora/gateway/purchase.hpp>
#include <velmora/sandbox/fault.hpp>
#include <velmora/sdk/payment_view_model.hpp>

#include <gmock/gmock.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Where the child is when it is killed: waiting for the answer to one of its requests (`path`, a
// regular expression over the whole path), which the gateway either served before holding the
// answer back or holds without serving; or, with no request, at the success alert it shows.
struct KillPoint {
  std::string name;
  std::string method;
  std::string path;
  bool served;
  // The truth afterwards.
  std::string outcome;
  bool charged;
  bool verified;
};

const std::vector<KillPoint> kKillPoints = {
    {"pay-by-card", "POST", R"(/pg/v4/checkout/payByCard\.json)", true, "cancelled", false, false},
    {"payment details", "GET", R"(/card/token/[^/]+\.json)", true, "cancelled", false, false},
    {"dynamic password", "POST", R"(/harim/otp\.json)", true, "cancelled", false, false},
    // Killed after the payment was written down but before the gateway took it: not charged.
    {"pay, before the gateway takes it", "POST", R"(/card/pay\.json)", false, "failed", false, false},
    // Charged, the answer never arrived: the verification it needs is not to be had.
    {"pay, charged, its answer on the way", "POST", R"(/card/pay\.json)", true, "unknown", true, false},
    {"verify, before the gateway takes it", "POST", R"(/pg/v4/checkout/VerificationOrv\.json)", false, "completed",
     true, true},
    {"verify, verified, its answer on the way", "POST", R"(/pg/v4/checkout/VerificationOrv\.json)", true, "completed",
     true, true},
    {"the success alert, not yet confirmed", "", "", true, "completed", true, true},
};

struct Heard {
  std::string authority;
  std::string kind;
  std::string refId;
  std::string description;
};

std::vector<Heard> outcomesIn(const std::vector<std::string>& lines) {
  std::vector<Heard> heard;
  for (const auto& line : lines) {
    if (!line.starts_with("outcome\t")) continue;
    std::vector<std::string> parts;
    std::stringstream in(line);
    for (std::string part; std::getline(in, part, '\t');) parts.push_back(part);
    if (parts.size() == 5) heard.push_back({parts[1], parts[2], parts[3], parts[4]});
  }
  return heard;
}

// Polls: what the test waits for happens in another process.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// What a child printed, for the message of a failed check.
std::string said(const ChildProcess& process) {
  std::string text = "\nthe child said:";
  for (const auto& line : process.lines()) text += "\n  " + line;
  return text;
}

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class KillAndResume : public SandboxTest {
protected:
  void SetUp() override {
    SandboxTest::SetUp();
    folder_ = fs::temp_directory_path() / ("velmora-kill-test-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    ca_ = folder_ / "ca.pem";
    std::ofstream(ca_) << sandbox().caCertificatePem();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    SandboxTest::TearDown();
  }

  std::vector<std::string> child(const fs::path& journal, std::vector<std::string> arguments) {
    std::vector<std::string> argv = {VELMORA_CHECKOUT_CHILD, sandbox().baseUrl(), ca_.string(), journal.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }

  std::string directAuthority(std::int64_t amount) {
    const auto purchase = Purchase::newBuilder()
                              .asPaymentRequest(gateway().seed().merchant.id, amount, "https://shop.ir/cb", "kill test")
                              .build();
    std::optional<std::string> authority;
    PaymentViewModel model;
    model.getAuthority(*purchase, [&](std::string a) { authority = a; });
    EXPECT_TRUE(runMainLoopUntil([&] { return authority.has_value(); }));
    return authority.value_or("");
  }

  std::size_t served(const KillPoint& point) {
    const std::regex path(point.path);
    const auto all = sandbox().requests();
    return std::count_if(all.begin(), all.end(),
                         [&](const auto& e) { return e.method == point.method && std::regex_match(e.path, path); });
  }

  fs::path folder_;
  fs::path ca_;
};

TEST_F(KillAndResume, AHostKilledAtAnyStepHearsTheTrueOutcomeOnceOnItsNextStart) {
  const auto& seeded = gateway().seed().card("approved");
  const demo::CardInput card{seeded.pan, seeded.cvv2, seeded.expire_year, seeded.expire_month};
  constexpr std::int64_t kAmount = 64'000;
  int point = 0;
  for (const auto& kill : kKillPoints) {
    SCOPED_TRACE(kill.name);
    const auto journal = folder_ / ("journal-" + std::to_string(++point));
    sandbox().reset();
    sandbox().clearFaults();
    sandbox().clearScripts();
    const auto authority = directAuthority(kAmount);
    const auto balanceBefore = gateway().balance(card.pan).value();

    // The step's answer is held back for longer than the test takes: the child waits in it.
    if (kill.served && !kill.path.empty()) {
      sandbox().injectFault(kill.method, kill.path, {sandbox::FaultKind::delay, 1, milliseconds(120'000)});
    } else if (!kill.path.empty()) {
      const auto exact = std::regex_replace(kill.path, std::regex(R"(\\)"), "");
      sandbox().script(kill.method, exact, {.delay = milliseconds(120'000), .closeWithoutAnswer = true});
    }

    {
      ChildProcess host(child(journal, {"pay", authority, "approved"}));
      if (kill.path.empty()) {
        const auto alert = host.waitForLine([](const std::string& l) { return l.starts_with("alert\t"); }, seconds(120));
        ASSERT_EQ(alert, "alert\tsuccess") << said(host);
      } else {
        ASSERT_TRUE(eventually([&] { return served(kill) == 1; }, seconds(120)))
            << "the child never reached the step" << said(host);
      }
      // Its request is in; whatever the gateway did with it is done. Now the system kills it.
      ASSERT_TRUE(host.kill()) << "it ended before it was killed" << said(host);
      EXPECT_TRUE(outcomesIn(host.lines()).empty()) << "it died before it could tell anything";
    }
    sandbox().clearFaults();
    sandbox().clearScripts();
    std::string password;  // the one the payer typed, used or not
    for (const auto& sent : gateway().outbox(card.pan)) {
      if (sent.authority == authority) password = sent.password;
    }

    // What it left: one entry (and its lock), and not a trace of the card.
    std::size_t entries = 0;
    for (const auto& file : fs::directory_iterator(journal)) {
      entries += file.path().extension() == ".json";
      expectNoCardData(contentsOf(file.path()), card, password);
    }
    EXPECT_EQ(entries, 1u);

    // The next start.
    ChildProcess restarted(child(journal, {"resume"}));
    ASSERT_EQ(restarted.waitForExit(seconds(120)), 0) << said(restarted);
    const auto heard = outcomesIn(restarted.lines());
    ASSERT_EQ(heard.size(), 1u) << "exactly one outcome" << said(restarted);
    EXPECT_EQ(heard[0].authority, authority);
    EXPECT_EQ(heard[0].kind, kill.outcome) << heard[0].description;
    EXPECT_THAT(restarted.lines(), ::testing::Contains("resumed\t1"));

    // The gateway's record agrees: charged once or not at all, verified when the host heard so,
    // with the receipt it heard.
    const auto record = gateway().authorityStatus(authority);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->paid, kill.charged);
    EXPECT_EQ(record->charges, kill.charged ? 1 : 0);
    EXPECT_EQ(record->verified, kill.verified);
    EXPECT_EQ(gateway().balance(card.pan).value(), balanceBefore - (kill.charged ? kAmount : 0));
    if (kill.verified) {
      EXPECT_EQ(heard[0].refId, std::to_string(record->refId.value_or(-1)));
    }
    if (kill.outcome == "unknown") {
      EXPECT_THAT(heard[0].description, ::testing::HasSubstr("was charged"));
    }

    // Told once: nothing is left, and a second start hears nothing.
    EXPECT_TRUE(fs::is_empty(journal)) << "the journal keeps what was reported";
    ChildProcess again(child(journal, {"resume"}));
    ASSERT_EQ(again.waitForExit(seconds(120)), 0) << said(again);
    EXPECT_TRUE(outcomesIn(again.lines()).empty());
  }
}

}  // namespace
}  // namespace velmora::testing
