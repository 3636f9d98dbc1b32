// The journal of payments in flight, in one process: each step is written down before its request
// goes out, never with card data; resumePayments reports what it finds once, leaves running
// checkouts alone, and survives entries that cannot be read. (Killing a real process at each step
// is tests/recovery.)
#include "support/card_data_check.hpp"
#include "support/card_screen_support.hpp"

#include <velmora/payloads/json_extension.hpp>
#include <velmora/sandbox/fault.hpp>
#include <velmora/sandbox/redaction.hpp>
#include <velmora/sdk/payment_journal.hpp>

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Kinds = std::vector<std::string>;

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every file in the folder, by name.
std::map<std::string, std::string> filesIn(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ignored;
  for (const auto& file : fs::directory_iterator(folder, ignored)) {
    files[file.path().filename().string()] = contentsOf(file.path());
  }
  return files;
}

// The one entry of the folder, parsed.
nlohmann::json theEntry(const fs::path& folder) {
  std::vector<nlohmann::json> entries;
  for (const auto& [name, text] : filesIn(folder)) {
    if (name.ends_with(".json")) entries.push_back(nlohmann::json::parse(text));
  }
  EXPECT_EQ(entries.size(), 1u);
  return entries.empty() ? nlohmann::json() : entries[0];
}

class PaymentJournal : public CardScreenTest {
protected:
  std::vector<std::string> outcomesOfResume(const std::shared_ptr<RecordingDelegate>& heard) {
    std::optional<std::size_t> reported;
    resumePayments(heard, [&](std::size_t n) { reported = n; });
    EXPECT_FALSE(reported) << "nothing is told from inside the call";
    EXPECT_TRUE(drainUntil([&] { return reported.has_value(); }));
    EXPECT_EQ(reported.value_or(0), heard->outcomes.size());
    return heard->outcomeKinds();
  }
  // An entry left behind as by a process that stopped at `record`'s step.
  void leaveEntry(const JournalRecord& record) {
    auto entry = JournalEntry::begin(record.authority);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->write(record));
  }
};

TEST_F(PaymentJournal, EachStepIsWrittenBeforeItsRequestGoesOutAndNeverWithCardData) {
  const auto folder = paymentJournalFolder();
  const auto c = card("approved");
  std::vector<std::string> seen;
  const auto look = [&] {
    for (const auto& [name, text] : filesIn(folder)) seen.push_back(text);
  };

  const auto authority = directAuthority();
  screen = payer->open(authority, delegate);
  ASSERT_TRUE(payer->waitForForm());
  auto entry = theEntry(folder);
  EXPECT_EQ(entry["version"], 1);
  EXPECT_EQ(entry["authority"], authority);
  EXPECT_EQ(entry["step"], "open");
  look();

  // The payment's answer is held back: by then the entry says a payment is under way.
  sandbox().injectFault("POST", R"(/card/pay\.json)", {sandbox::FaultKind::delay, 1, std::chrono::milliseconds(1500)});
  sandbox().injectFault("POST", R"(/pg/v4/checkout/VerificationOrv\.json)",
                        {sandbox::FaultKind::delay, 1, std::chrono::milliseconds(1500)});
  window->type("textFieldCardNumber", c.pan);
  window->type("textFieldCCV2", c.cvv2);
  window->tap("btnHarimOutlet");
  ASSERT_TRUE(drainUntil([&] { return screen->indicatorHarim->hidden; }));
  payer->chooseExpiry(c.year, c.month);
  const auto password = gateway().latestPasswordForAuthority(authority, c.pan);
  window->type("textFieldPassword", password);
  window->tap("btnPayOutlet");
  ASSERT_TRUE(drainUntil([&] { return requestsTo("/card/pay.json") == 1; }));
  entry = theEntry(folder);
  EXPECT_EQ(entry["step"], "paying");
  EXPECT_EQ(entry["amount"], 120'000);
  EXPECT_FALSE(entry.contains("session_id") || entry.contains("token"));
  look();

  // Charged: the verification's session and token are written before it is asked.
  ASSERT_TRUE(drainUntil([&] { return requestsTo("/pg/v4/checkout/VerificationOrv.json") == 1; }));
  entry = theEntry(folder);
  EXPECT_EQ(entry["step"], "paid");
  const auto paid = parseJson(sandbox().requests().at(sandbox().requests().size() - 1).body);
  EXPECT_EQ(entry["session_id"], paid["session_id"]);
  EXPECT_EQ(entry["token"], paid["token"]);
  EXPECT_EQ(entry["amount"], paid["amount"]);
  look();

  ASSERT_TRUE(drainUntil([&] { return alertMessage() == CardScreenText::successMessage; }));
  EXPECT_EQ(theEntry(folder)["step"], "paid");  // not told yet: still there
  payer->confirmAlert();
  EXPECT_EQ(delegate->outcomeKinds(), Kinds{"completed"});
  EXPECT_THAT(filesIn(folder), IsEmpty()) << "a told outcome leaves nothing behind";

  ASSERT_GE(seen.size(), 6u);  // each step's entry and its lock
  for (const auto& text : seen) expectNoCardData(text, c, password);
}

TEST_F(PaymentJournal, ResumeReportsEachEntryOnceAndLeavesRunningCheckoutsAlone) {
  const auto folder = paymentJournalFolder();
  // A checkout running in this process: its entry is locked.
  openLoaded();
  ASSERT_EQ(theEntry(folder)["step"], "open");

  // Left behind by a process that stopped: one that never paid, one whose last attempt was
  // declined.
  JournalRecord neverPaid;
  neverPaid.authority = "A-never-paid";
  leaveEntry(neverPaid);
  JournalRecord declined;
  declined.authority = "A-declined";
  declined.amount = 5000;
  declined.lastAttempt = PaymentOutcome::Declined{51, "موجودی حساب کافی نیست.", 77};
  leaveEntry(declined);
  // A write cut short, beside an entry, and a lock with no entry at all.
  JournalRecord cutShort;
  cutShort.authority = "A-cut-short";
  leaveEntry(cutShort);
  std::string cutName;
  for (const auto& [name, text] : filesIn(folder)) {
    if (text.find("A-cut-short") != std::string::npos) cutName = name;
  }
  writeFile(folder / (cutName + ".tmp"), "{\"version\":1,\"auth");
  writeFile(folder / "payment-0123456789abcdef.lock", "");

  auto heard = std::make_shared<RecordingDelegate>();
  auto kinds = outcomesOfResume(heard);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (Kinds{"cancelled", "cancelled", "declined"}));
  std::map<std::string, PaymentOutcome> byAuthority;
  for (const auto& o : heard->outcomes) byAuthority.emplace(o.authority(), o);
  ASSERT_TRUE(byAuthority.contains("A-declined"));
  EXPECT_EQ(byAuthority.at("A-declined").declined()->switchCode, 51);
  EXPECT_EQ(byAuthority.at("A-declined").declined()->rrn, 77);
  EXPECT_TRUE(byAuthority.contains("A-never-paid") && byAuthority.contains("A-cut-short"));
  EXPECT_TRUE(console.contains("an unfinished write of " + cutName.substr(0, cutName.size() - 5) + " was dropped"));
  // What the host heard, it hears once: only the running checkout's entry is left.
  const auto left = filesIn(folder);
  EXPECT_EQ(left.size(), 2u);  // its entry and its lock
  EXPECT_EQ(theEntry(folder)["step"], "open");
  EXPECT_THAT(outcomesOfResume(std::make_shared<RecordingDelegate>()), IsEmpty());
  EXPECT_TRUE(delegate->calls.empty()) << "the running checkout's own delegate heard nothing";

  // Once the running checkout ends, it is reported by itself, not resumed.
  window->tap("btnCancel");
  EXPECT_EQ(delegate->outcomeKinds(), Kinds{"cancelled"});
  EXPECT_THAT(filesIn(folder), IsEmpty());
}

TEST_F(PaymentJournal, ATornOrCorruptEntryIsReportedAndNeverStopsTheHost) {
  const auto folder = paymentJournalFolder();
  JournalRecord good;
  good.authority = "A-good";
  leaveEntry(good);
  const auto whole = JournalRecord{"A-torn", 9000, JournalRecord::Step::paid, "S1", "T1", std::nullopt}.toJson().dump();
  struct Bad {
    std::string what;
    std::string text;
    std::string authority;  // what can still be read of it
  };
  const std::vector<Bad> bad = {
      {"torn in half", whole.substr(0, whole.size() / 2 + 12), "A-torn"},
      {"not JSON", "\x01\x02 not a journal \xff", ""},
      {"no authority", R"({"version":1,"step":"open"})", ""},
      {"another version", R"({"version":7,"authority":"A-v7","step":"open"})", "A-v7"},
      {"an unknown step", R"({"version":1,"authority":"A-step","step":"refunding"})", "A-step"},
      {"paid without its token", R"({"version":1,"authority":"A-paid","step":"paid","session_id":"S","amount":5})", "A-paid"},
      {"far too long", std::string(70'000, ' ') + R"({"version":1,"authority":"A-long","step":"open"})", ""},
      {"nested too deep", std::string(100'000 / 2, '['), ""},
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    writeFile(folder / ("payment-00000000000000" + std::to_string(10 + i) + ".json"), bad[i].text);
  }

  auto heard = std::make_shared<RecordingDelegate>();
  const auto kinds = outcomesOfResume(heard);
  ASSERT_EQ(kinds.size(), bad.size() + 1);
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].what);
    const auto name = "payment-00000000000000" + std::to_string(10 + i);
    const auto it = std::find_if(heard->exceptions.begin(), heard->exceptions.end(), [&](const PaymentException& e) {
      return e.reason && e.reason->find(name + ".json") != std::string::npos;
    });
    ASSERT_NE(it, heard->exceptions.end());
    EXPECT_EQ(it->name, "unknown");
    EXPECT_THAT(*it->reason, HasSubstr("cannot be read"));
    const auto outcome = std::find_if(heard->outcomes.begin(), heard->outcomes.end(), [&](const PaymentOutcome& o) {
      return o.unknown() && o.unknown()->error.message.find(name + ".json") != std::string::npos;
    });
    ASSERT_NE(outcome, heard->outcomes.end());
    EXPECT_EQ(outcome->unknown()->authority, bad[i].authority);
    EXPECT_TRUE(console.contains(name + ".json cannot be read"));
    // Kept aside for whoever looks into it, and never reported again.
    EXPECT_TRUE(fs::exists(folder / (name + ".json.corrupt")));
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "cancelled"), 1);  // the good one, all the same
  EXPECT_THAT(outcomesOfResume(std::make_shared<RecordingDelegate>()), IsEmpty());
}

TEST_F(PaymentJournal, TheJournalLivesWhereTheHostSaysOrInTheUsersStateFolder) {
  struct Environment {
    const char* state;
    const char* home;
    std::string expected;
  };
  const std::vector<Environment> cases = {
      {"/srv/state", "/home/sara", "/srv/state/velmora"},
      {"relative/state", "/home/sara", "/home/sara/.local/state/velmora"},  // not absolute: ignored
      {"", "/home/sara", "/home/sara/.local/state/velmora"},
      {nullptr, "/home/reza", "/home/reza/.local/state/velmora"},
  };
  const auto keep = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto savedState = keep("XDG_STATE_HOME");
  const auto savedHome = keep("HOME");
  for (const auto& c : cases) {
    if (c.state) ::setenv("XDG_STATE_HOME", c.state, 1);
    else ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(defaultPaymentJournalFolder(), fs::path(c.expected)) << (c.state ? c.state : "(unset)");
  }
  const auto restore = [](const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  };
  restore("XDG_STATE_HOME", savedState);
  restore("HOME", savedHome);

  // The host's choice holds; a folder that cannot be made costs the journal, never the payment.
  const auto blocked = paymentJournalFolder() / "a-file";
  fs::create_directories(blocked.parent_path());
  writeFile(blocked, "in the way");
  setPaymentJournalFolder(blocked / "journal");
  EXPECT_EQ(paymentJournalFolder(), blocked / "journal");
  ASSERT_EQ(payer->pay(directAuthority(), delegate, card("approved")), "");
  EXPECT_EQ(delegate->outcomeKinds(), Kinds{"completed"});
  EXPECT_TRUE(console.contains("payment journal: cannot be used, the payment goes on without it"));
}

}  // namespace
}  // namespace velmora::testing
