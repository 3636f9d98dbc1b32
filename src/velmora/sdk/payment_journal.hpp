#pragma once

#include <velmora/platform/durable_file.hpp>
#include <velmora/sdk/payment_delegate.hpp>
#include <velmora/sdk/payment_outcome.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

// ---- The journal of payments in flight
//
// Every card checkout writes down, durably, where its payment stands: before each request that
// moves money and after its answer. A host that is killed mid-payment finds out on its next start
// what became of it by calling resumePayments. The journal holds no card data: only the authority,
// the amount, the step, and once the card was charged the verification's session id and token.
// Its format and folder are described in docs/payment-journal.md.

// $XDG_STATE_HOME/velmora when XDG_STATE_HOME names an absolute folder, else ~/.local/state/velmora
// (the home folder from $HOME, or the user database); empty when no home folder is known.
std::filesystem::path defaultPaymentJournalFolder();
// The folder the host chose: its checkouts are journalled there from the next one on, and
// resumePayments looks there. An empty path turns the journal off (not recommended: a payment
// under way when the host is killed is then never finished). Call on the main loop.
void setPaymentJournalFolder(std::filesystem::path folder);
// The folder in use: the host's choice, or else the default.
std::filesystem::path paymentJournalFolder();

// Finishes the payments that the journal holds and reports each one's outcome to `delegate`
// exactly once, as a checkout does (didReceive, or didException and didClose, or didClose; then
// didFinish, whose outcome carries the authority): a payment whose card was charged is verified
// now (retried under gatewayRetryPolicy() while answers are lost), one whose payment request got
// no answer is asked after, and one that never reached the payment ends as it stood (cancelled, or
// declined). Entries are removed once reported; checkouts still running, in this process or
// another, are left alone. An entry that cannot be read is reported as unknown (didException names
// the file and what of it could be read) and put aside as <name>.corrupt; it never stops the
// others. Call it on the main loop once the gateway's hosts are set, typically at start; nothing is
// told from inside the call. `done`, if given, runs afterwards with the number of payments reported.
// Throws std::invalid_argument for a null delegate.
void resumePayments(std::shared_ptr<PaymentDelegate> delegate, std::function<void(std::size_t reported)> done = {});

// One checkout's entry, as it is written.
struct JournalRecord {
  enum class Step {
    open,    // no payment request under way; no card charged
    paying,  // a payment request went out and its answer has not been taken in
    paid,    // the card was charged; the payment waits for (or is under) verification
  };
  std::string authority;
  std::optional<std::int64_t> amount;
  Step step = Step::open;
  std::string sessionId;  // paid: the verification's session id
  std::string token;      // paid: the verification's token
  // open: how the last payment attempt ended (declined, or failed at pay), when one was made.
  std::optional<PaymentOutcome> lastAttempt;

  static constexpr int version = 1;
  nlohmann::json toJson() const;
  // Nothing, and `why` says so, for a document that is not a whole entry of this version.
  static std::optional<JournalRecord> fromJson(const nlohmann::json& document, std::string& why);
};

const char* toString(JournalRecord::Step step);

// The entry of one running checkout: made when the checkout gets its authority, rewritten at every
// step, removed once the delegate has heard the outcome. While it lives, this process holds the
// entry's lock, so resumePayments (here or in another process) leaves it alone. Main loop only.
class JournalEntry {
public:
  // A new entry, written as `open`; null when the journal is off or its folder cannot be used (one
  // console line then says why, and the checkout goes on without it).
  static std::unique_ptr<JournalEntry> begin(const std::string& authority);
  ~JournalEntry();  // lets go of the entry; it stays for resumePayments unless finished
  JournalEntry(const JournalEntry&) = delete;
  JournalEntry& operator=(const JournalEntry&) = delete;

  // Writes the record durably before returning; false (with one console line) when it could not.
  bool write(JournalRecord record);
  const JournalRecord& record() const { return record_; }
  // The outcome was told: the entry goes.
  void finish();
  const std::filesystem::path& file() const { return file_; }

private:
  JournalEntry(std::filesystem::path file, platform::FileLock lock, JournalRecord record);
  std::filesystem::path file_;
  std::optional<platform::FileLock> lock_;
  JournalRecord record_;
};

}  // namespace velmora
