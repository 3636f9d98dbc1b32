/*
 * Keeps one small file per card checkout, so that a payment cut short by a killed process can be
 * finished on the next start. JournalEntry::begin takes a lock file under a fresh random name and
 * writes an `open` record. write durably replaces that record at each later step, and finish
 * deletes both files once the delegate has been told. resumePayments lists the names in the folder
 * and loads each one whose lock it can take. Resuming::next then works through them one at a time
 * on the main loop: settle turns each record into an outcome, which is told to the delegate before
 * the entry's files are removed.
 */
#include <velmora/sdk/payment_journal.hpp>

#include <velmora/gateway/network_client.hpp>
#include <velmora/gateway/payment_repository.hpp>
#include <velmora/payloads/json_extension.hpp>
#include <velmora/platform/crypto.hpp>
#include <velmora/platform/log.hpp>
#include <velmora/platform/main_loop.hpp>
#include <velmora/sdk/payment_recovery.hpp>

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Entry files: payment-<16 hex digits>.json, with .lock beside it and, while a write is under way
// (or after one was cut short), .json.tmp.
constexpr std::string_view kPrefix = "payment-";
constexpr std::string_view kEntry = ".json";
constexpr std::string_view kLock = ".lock";
constexpr std::string_view kTemporary = ".json.tmp";
// ".json.corrupt" is not one of the suffixes entryNames looks for, so an entry put aside under
// this name is never resumed again.
constexpr std::string_view kCorrupt = ".json.corrupt";
// A real entry is a few hundred bytes; anything this large is not one.
constexpr std::uintmax_t kMaxEntryBytes = 64 * 1024;

// The host's choice; absent: the default. Main loop only.
std::optional<fs::path>& chosenFolder() {
  // Absent means the host never chose, so the default is used. A chosen empty path means the
  // journal is off, and begin returns null without a console line.
  static std::optional<fs::path> folder;
  return folder;
}

void logJournal(const std::string& line) { platform::log("payment journal: " + line); }

std::string homeFolder() {
  // $HOME is used only when it is an absolute path; otherwise the user database is asked for the
  // current uid's home.
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  // If the 4096-byte buffer is too small or no record is found, the call fails and the result is
  // empty, which turns the default folder off.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

// 8 random bytes give 16 lowercase hex digits, so a name is "payment-" followed by 16 characters.
std::string newEntryName() {
  std::array<std::uint8_t, 8> id{};
  platform::crypto::randomBytes(id);
  return std::string(kPrefix) + platform::crypto::hexLower(id);
}

fs::path withSuffix(const fs::path& folder, const std::string& name, std::string_view suffix) {
  return folder / (name + std::string(suffix));
}

std::string stepText(JournalRecord::Step step) { return toString(step); }

// The inverse of toString for the three steps; any other text, such as "?", gives nothing.
std::optional<JournalRecord::Step> stepNamed(const std::string& text) {
  for (auto step : {JournalRecord::Step::open, JournalRecord::Step::paying, JournalRecord::Step::paid}) {
    if (text == toString(step)) return step;
  }
  return std::nullopt;
}

// A member that is a string; null when it is missing or something else.
const std::string* stringAt(const json& document, const char* key) {
  const auto it = document.find(key);
  // The pointer points into `document` and is valid only while that JSON value lives and is not
  // changed.
  return it != document.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Only integer JSON numbers count: 12.0 or "12" gives nothing.
std::optional<std::int64_t> integerAt(const json& document, const char* key) {
  const auto it = document.find(key);
  if (it == document.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// errorFrom needs all four of these members back, so a change here must be matched there.
json errorJson(const GatewayError& error) {
  return {{"kind", toString(error.kind)}, {"code", error.code}, {"message", error.message}, {"http_status", error.httpStatus}};
}

std::optional<GatewayError> errorFrom(const json& document) {
  // Nothing for any kind other than the three, or when code, message or http_status is missing or
  // has the wrong type.
  if (!document.is_object()) return std::nullopt;
  GatewayError error;
  const auto* named = stringAt(document, "kind");
  const std::string kind = named ? *named : "";
  if (kind == "transport") error.kind = GatewayError::Kind::transport;
  else if (kind == "status") error.kind = GatewayError::Kind::status;
  else if (kind == "decode") error.kind = GatewayError::Kind::decode;
  else return std::nullopt;
  const auto code = integerAt(document, "code");
  const auto* message = stringAt(document, "message");
  const auto status = integerAt(document, "http_status");
  if (!code || !message || !status) return std::nullopt;
  error.code = static_cast<int>(*code);
  error.message = *message;
  error.httpStatus = static_cast<int>(*status);
  return error;
}

// Only declined and failed outcomes are stored; any other kind gives null, which toJson leaves
// out.
json attemptJson(const PaymentOutcome& outcome) {
  if (const auto* refused = outcome.declined()) {
    return {{"outcome", "declined"}, {"switch_code", refused->switchCode}, {"message", refused->message}, {"rrn", refused->rrn}};
  }
  if (const auto* failed = outcome.failed()) return {{"outcome", "failed"}, {"error", errorJson(failed->error)}};
  return nullptr;
}

// The step of a failure is not stored, so a failed attempt always comes back as failed at `pay`.
// The rrn must be an integer.
std::optional<PaymentOutcome> attemptFrom(const json& document) {
  if (!document.is_object()) return std::nullopt;
  const auto* named = stringAt(document, "outcome");
  const std::string kind = named ? *named : "";
  if (kind == "declined") {
    const auto code = integerAt(document, "switch_code");
    const auto* message = stringAt(document, "message");
    const auto rrn = integerAt(document, "rrn");
    if (!code || !message || !rrn) return std::nullopt;
    return PaymentOutcome::Declined{*code, *message, *rrn};
  }
  if (kind == "failed") {
    const auto error = document.find("error");
    if (error == document.end()) return std::nullopt;
    auto parsed = errorFrom(*error);
    if (!parsed) return std::nullopt;
    return PaymentOutcome::Failed{std::move(*parsed), PaymentOutcome::Failed::Step::pay};
  }
  return std::nullopt;
}

// Stored as "updated" at every write.
std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- resuming

// The answer of a payment request that was lost because the app stopped while it was on its way.
GatewayError appStopped(const std::string& what) {
  // Stands in for the answer of a request that was on its way when the app stopped: a transport
  // error with kNoAnswer and HTTP status 0.
  return {GatewayError::Kind::transport, NetworkClient::kNoAnswer, "the app stopped before " + what, 0};
}

// What a record comes to, found out from the gateway when it has to be. Completes on the main loop.
void settle(const JournalRecord& record, std::function<void(PaymentOutcome)> done) {
  // Every outcome, of any step, gets the record's authority stamped on before `done` sees it.
  const auto finish = [authority = record.authority, done](PaymentOutcome outcome) {
    outcome.setAuthority(authority);
    done(std::move(outcome));
  };
  switch (record.step) {
    case JournalRecord::Step::open: {
      // Never told from inside resumePayments.
      PaymentOutcome outcome = record.lastAttempt ? *record.lastAttempt : PaymentOutcome(PaymentOutcome::Cancelled{});
      // Posting delays `done` until after the current main-loop task has returned.
      platform::MainLoop::main().post([finish, outcome] { finish(outcome); });
      return;
    }
    case JournalRecord::Step::paying:
      // notCharged ends as failed at `pay`, with the gateway's answer appended to the message.
      // charged ends as unknown with charged = true. unknown ends as unknown with charged = false,
      // carrying the gateway's own error when it gave one and the app-stopped error otherwise.
      askWhetherCharged(record.authority, [finish, authority = record.authority](ChargeAnswer answer) {
        const auto lost = appStopped("the payment's answer came");
        switch (answer.state) {
          case ChargeAnswer::State::notCharged: {
            auto error = lost;
            error.message += "; the gateway says the card was not charged";
            return finish(PaymentOutcome::Failed{error, PaymentOutcome::Failed::Step::pay});
          }
          case ChargeAnswer::State::charged: return finish(PaymentOutcome::Unknown{authority, lost, true});
          case ChargeAnswer::State::unknown: break;
        }
        finish(PaymentOutcome::Unknown{authority, answer.error.value_or(lost), false});
      });
      return;
    case JournalRecord::Step::paid: {
      // The shared pointer keeps the repository alive for as long as the retried request is
      // outstanding, because every attempt's lambda holds a copy.
      auto repository = std::make_shared<PaymentRepository>();
      retryWhileLost<Receipt>(
          "the verification of payment " + record.authority,
          [repository, record](std::function<void(GatewayResult<Receipt>)> answered) {
            // fromJson refuses a paid record without an amount, so the 0 fallback is not reached
            // for loaded records.
            repository->verifyOrError(record.sessionId, record.amount.value_or(0), record.token, std::move(answered));
          },
          [finish, authority = record.authority](GatewayResult<Receipt> result) {
            if (result) return finish(PaymentOutcome::Completed{*result, result->toRaw().value_or("")});
            // Answers still lost after the retries leave the payment unknown but charged; any
            // other error is a verification failure.
            if (answerLost(result.error())) return finish(PaymentOutcome::Unknown{authority, result.error(), true});
            finish(PaymentOutcome::Failed{result.error(), PaymentOutcome::Failed::Step::verify});
          });
      return;
    }
  }
}

// One entry found by resumePayments, its lock held until it is reported.
struct Found {
  std::string name;
  platform::FileLock lock;
  std::optional<JournalRecord> record;  // absent: the entry cannot be read
  std::string why;                      // why not
  std::string salvagedAuthority;        // what could be read of the authority of one that cannot
};

// Shared by every callback of one resumePayments run. The callbacks hold `self`, which keeps the
// run alive until `done` has been called.
struct Resuming {
  std::shared_ptr<PaymentDelegate> delegate;
  std::function<void(std::size_t)> done;
  fs::path folder;
  std::deque<Found> entries;
  std::size_t reported = 0;

  // Entries are settled strictly one after another: the next is only taken up from the previous
  // one's `tell`. When the queue is empty, `done` gets the count, which may be 0.
  static void next(const std::shared_ptr<Resuming>& self) {
    if (self->entries.empty()) {
      if (self->done) self->done(self->reported);
      return;
    }
    // Moved into a shared pointer so that the lock survives for as long as settle's callbacks need
    // it.
    auto entry = std::make_shared<Found>(std::move(self->entries.front()));
    self->entries.pop_front();
    const auto tell = [self, entry](const PaymentOutcome& outcome) {
      ++self->reported;
      tellDelegate(*self->delegate, outcome);
      // Told: it goes. A host killed inside its own delegate call hears it again next time.
      if (entry->record) {
        // An unreadable entry has already been renamed to .corrupt by load, so only a read entry's
        // file is deleted here.
        if (auto failed = platform::removeFileDurably(withSuffix(self->folder, entry->name, kEntry))) logJournal(*failed);
      }
      entry->lock.removeAndRelease();
      next(self);
    };
    if (!entry->record) {
      // charged = false, and the authority is whatever salvageAuthority found, possibly empty. In
      // that case PaymentException::from speaks of a payment whose authority was lost.
      PaymentOutcome outcome = PaymentOutcome::Unknown{
          entry->salvagedAuthority,
          GatewayError{GatewayError::Kind::decode, 0,
                       "the payment journal's entry " + (self->folder / (entry->name + std::string(kEntry))).string() +
                           " cannot be read (" + entry->why + "); it was kept as " + entry->name + std::string(kCorrupt),
                       0},
          false};
      platform::MainLoop::main().post([tell, outcome] { tell(outcome); });
      return;
    }
    settle(*entry->record, tell);
  }
};

// The size is checked before anything is read, so a huge file costs one stat. On failure `why` is
// set and nothing is returned.
std::optional<std::string> readSmallFile(const fs::path& file, std::string& why) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error) {
    why = error.message();
    return std::nullopt;
  }
  // kMaxEntryBytes is 64 KiB: a file of 70000 bytes is refused with "it is 70000 bytes long".
  if (size > kMaxEntryBytes) {
    why = "it is " + std::to_string(size) + " bytes long";
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) {
    why = "it cannot be read";
    return std::nullopt;
  }
  return text.str();
}

// The authority of an entry that does not parse, if its text still shows one.
std::string salvageAuthority(const std::string& text) {
  // Takes the first quoted "authority" value of 1 to 256 characters with no quote or backslash. An
  // authority that needed escaping is not salvaged.
  static const std::regex pattern(R"re("authority"\s*:\s*"([^"\\]{1,256})")re");
  std::smatch match;
  if (std::regex_search(text, match, pattern)) return match[1].str();
  return {};
}

std::optional<Found> load(const fs::path& folder, const std::string& name) {
  auto lock = platform::FileLock::tryLock(withSuffix(folder, name, kLock));
  // Nothing is reported, and the entry stays for a later resume.
  if (!lock) return std::nullopt;  // its checkout is running, here or in another process
  const auto entry = withSuffix(folder, name, kEntry);
  const auto temporary = withSuffix(folder, name, kTemporary);
  std::error_code ignored;
  if (fs::exists(temporary, ignored)) {
    // A write that was cut short: the step it was about to record had not started, and the entry
    // (when there is one) still holds the step before it.
    logJournal("an unfinished write of " + name + " was dropped");
    if (auto failed = platform::removeFileDurably(temporary)) logJournal(*failed);
  }
  // A lock with no entry beside it, for example left when begin's first write failed or when only
  // a .tmp was left, is cleared without being reported.
  if (!fs::exists(entry, ignored)) {
    lock->removeAndRelease();
    return std::nullopt;
  }
  Found found{name, std::move(*lock), std::nullopt, {}, {}};
  auto text = readSmallFile(entry, found.why);
  if (text) {
    try {
      // parseJson may throw on text that is not JSON; that is turned into a reason rather than
      // stopping the run.
      found.record = JournalRecord::fromJson(parseJson(*text), found.why);
    } catch (const std::exception& e) {
      found.why = std::string("not JSON: ") + e.what();
    }
    if (!found.record) found.salvagedAuthority = salvageAuthority(*text);
  }
  if (!found.record) {
    logJournal("the entry " + entry.string() + " cannot be read (" + found.why + "); it is reported as unknown and kept as " +
               name + std::string(kCorrupt));
    // If the rename fails, the entry is deleted instead, so an unreadable entry is reported at
    // most once either way.
    fs::rename(entry, withSuffix(folder, name, kCorrupt), ignored);
    if (ignored) platform::removeFileDurably(entry);
  }
  return found;
}

// The names of the entries in the folder (each once, whatever files of it are there).
std::vector<std::string> entryNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // A folder that cannot be listed, or that fails partway through, yields whatever names were
  // collected so far, without an error.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with(kPrefix)) continue;
    // A name counts if any of its .json, .json.tmp or .lock files exists, so a lone lock or
    // temporary file is still loaded and cleaned up.
    for (const auto suffix : {kTemporary, kEntry, kLock}) {
      if (file.ends_with(suffix)) {
        auto name = file.substr(0, file.size() - suffix.size());
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
        break;
      }
    }
  }
  // Sorted by name, so entries are reported in the order of their random names and not in the
  // order they were made.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

const char* toString(JournalRecord::Step step) {
  switch (step) {
    case JournalRecord::Step::open: return "open";
    case JournalRecord::Step::paying: return "paying";
    case JournalRecord::Step::paid: return "paid";
  }
  return "?";
}

fs::path defaultPaymentJournalFolder() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') return fs::path(state) / "velmora";
  const auto home = homeFolder();
  if (home.empty()) return {};
  return fs::path(home) / ".local" / "state" / "velmora";
}

void setPaymentJournalFolder(fs::path folder) { chosenFolder() = std::move(folder); }

// A chosen path wins even when it is empty.
fs::path paymentJournalFolder() { return chosenFolder() ? *chosenFolder() : defaultPaymentJournalFolder(); }

json JournalRecord::toJson() const {
  // session_id and token are written only for `paid`, and last_attempt only for `open`, so those
  // secrets leave the file as soon as the step moves on.
  json document = {{"version", version}, {"authority", authority}, {"step", stepText(step)}, {"updated", unixSeconds()}};
  if (amount) document["amount"] = *amount;
  if (step == Step::paid) {
    document["session_id"] = sessionId;
    document["token"] = token;
  }
  if (step == Step::open && lastAttempt) {
    if (auto attempt = attemptJson(*lastAttempt); !attempt.is_null()) document["last_attempt"] = std::move(attempt);
  }
  return document;
}

// Checks run in order, and the first failure sets `why`. A document whose version is missing, not
// an integer or not 1 is refused before anything else is read.
std::optional<JournalRecord> JournalRecord::fromJson(const json& document, std::string& why) {
  const auto text = [&](const char* key) { return stringAt(document, key); };
  if (!document.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  if (integerAt(document, "version") != std::int64_t{version}) {
    why = "not an entry of version " + std::to_string(version);
    return std::nullopt;
  }
  JournalRecord record;
  const auto* authority = text("authority");
  const auto* step = text("step");
  if (!authority || authority->empty()) {
    why = "no authority";
    return std::nullopt;
  }
  record.authority = *authority;
  const auto parsedStep = step ? stepNamed(*step) : std::nullopt;
  if (!parsedStep) {
    why = "no known step";
    return std::nullopt;
  }
  record.step = *parsedStep;
  if (const auto it = document.find("amount"); it != document.end()) {
    if (!it->is_number_integer()) {
      why = "an amount that is not a whole number";
      return std::nullopt;
    }
    record.amount = it->get<std::int64_t>();
  }
  if (record.step == Step::paid) {
    const auto* session = text("session_id");
    const auto* token = text("token");
    // An empty token is accepted, but an empty session id is not.
    if (!session || session->empty() || !token || !record.amount) {
      why = "a paid entry without its session id, token and amount";
      return std::nullopt;
    }
    record.sessionId = *session;
    record.token = *token;
  }
  if (const auto it = document.find("last_attempt"); it != document.end()) {
    // last_attempt is read on any step when present, although toJson only writes it for `open`.
    record.lastAttempt = attemptFrom(*it);
    if (!record.lastAttempt) {
      why = "a last attempt that is not one";
      return std::nullopt;
    }
  }
  return record;
}

JournalEntry::JournalEntry(fs::path file, platform::FileLock lock, JournalRecord record)
    : file_(std::move(file)), lock_(std::move(lock)), record_(std::move(record)) {}

JournalEntry::~JournalEntry() = default;

std::unique_ptr<JournalEntry> JournalEntry::begin(const std::string& authority) {
  const auto folder = paymentJournalFolder();
  if (folder.empty()) {
    if (!chosenFolder()) logJournal("off: no home folder to keep it in; call setPaymentJournalFolder");
    return nullptr;
  }
  if (auto failed = platform::makePrivateFolder(folder)) {
    logJournal("cannot be used, the payment goes on without it: " + *failed);
    return nullptr;
  }
  // A fresh name is free unless a resume elsewhere looked at it in the very same instant: then
  // another name.
  std::string name;
  std::optional<platform::FileLock> lock;
  // Up to three fresh names are tried; a lock can only be busy if a resume happened to try the
  // same random name at that moment.
  for (int tries = 0; tries < 3 && !lock; ++tries) {
    name = newEntryName();
    lock = platform::FileLock::tryLock(withSuffix(folder, name, kLock));
  }
  if (!lock) {
    logJournal("cannot be used, the payment goes on without it: the lock file of " + name + " cannot be taken");
    return nullptr;
  }
  JournalRecord record;
  record.authority = authority;
  std::unique_ptr<JournalEntry> entry(new JournalEntry(withSuffix(folder, name, kEntry), std::move(*lock), record));
  if (!entry->write(record)) {
    // The lock file is removed so that a later resume does not find an entry that was never
    // written.
    entry->lock_->removeAndRelease();
    return nullptr;
  }
  return entry;
}

bool JournalEntry::write(JournalRecord record) {
  // The record is kept even when the write fails, so record() shows the step the checkout reached
  // rather than the last one on disk.
  record_ = std::move(record);
  // Compact JSON; invalid UTF-8 in a string is replaced instead of throwing.
  const auto text = record_.toJson().dump(-1, ' ', false, json::error_handler_t::replace);
  if (auto failed = platform::replaceFileDurably(file_, text)) {
    logJournal("the step " + stepText(record_.step) + " of payment " + record_.authority + " was not written: " + *failed);
    return false;
  }
  return true;
}

void JournalEntry::finish() {
  // lock_ is reset below, so a second call does nothing.
  if (!lock_) return;
  if (auto failed = platform::removeFileDurably(file_)) logJournal(*failed);
  lock_->removeAndRelease();
  lock_.reset();
}

void resumePayments(std::shared_ptr<PaymentDelegate> delegate, std::function<void(std::size_t)> done) {
  if (!delegate) throw std::invalid_argument("resumePayments: the delegate is null");
  auto run = std::make_shared<Resuming>();
  run->delegate = std::move(delegate);
  run->done = std::move(done);
  // The folder is read once here; a later setPaymentJournalFolder does not change this run.
  run->folder = paymentJournalFolder();
  std::error_code ignored;
  if (!run->folder.empty() && fs::is_directory(run->folder, ignored)) {
    for (const auto& name : entryNames(run->folder)) {
      // Loading and locking happen inside the call, while the delegate is only told later, one
      // entry at a time, from the main loop.
      if (auto found = load(run->folder, name)) run->entries.push_back(std::move(*found));
    }
  }
  // Nothing is told from inside the call, also when there is nothing to tell.
  platform::MainLoop::main().post([run] { Resuming::next(run); });
}

}  // namespace velmora
