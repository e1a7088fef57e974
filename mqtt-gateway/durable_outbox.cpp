/*
 * Keeps every request the gateway takes in an SQLite file, one row per request. Each id is the
 * outbox's own random id, a dash and the row number. A row moves through states: open (ending
 * NULL), then answered (0) or expired (1), then handed over and its expiry published. Every change
 * is a conditional UPDATE, so a call that finds the row in the wrong state changes nothing and
 * returns false. Open() creates the file and the outbox id. Pending() lists the rows with work
 * left, and Prune() deletes the rows that are finished.
 */
#include "mqtt-gateway/durable_outbox.h"

#include <sqlite3.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <random>

namespace mqtt_gateway {

namespace {

// The lines are stored as one text, each followed by a newline (see Joined). The ending column is
// NULL while the request is open, 0 once answered and 1 once expired.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS outbox (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS requests (
  number INTEGER PRIMARY KEY AUTOINCREMENT,
  program TEXT NOT NULL, line TEXT NOT NULL, terminal TEXT NOT NULL, code TEXT NOT NULL,
  lines TEXT NOT NULL, cp936_lines BLOB NOT NULL DEFAULT '', received_ms INTEGER NOT NULL, deadline_ms INTEGER NOT NULL,
  port INTEGER NOT NULL DEFAULT 0, program_pid INTEGER NOT NULL DEFAULT 0, awaits INTEGER NOT NULL DEFAULT 1,
  published INTEGER NOT NULL DEFAULT 0,
  ending INTEGER,
  answer TEXT, posting INTEGER NOT NULL DEFAULT 0, handed_over INTEGER NOT NULL DEFAULT 0,
  expiry_reason TEXT, expiry_published INTEGER NOT NULL DEFAULT 0);
)";

// One prepared statement, finalized however the call ends.
class Statement {
 public:
  // When prepare fails, statement_ stays null, Ok() is false and Step() returns SQLITE_ERROR, so a
  // bad statement shows up as a failed step.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool Ok() const { return statement_ != nullptr; }
  Statement& Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so temporaries such as Joined(...) may
    // be destroyed before Step().
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int index, int64_t number) {
    sqlite3_bind_int64(statement_, index, number);
    return *this;
  }
  int Step() { return statement_ != nullptr ? sqlite3_step(statement_) : SQLITE_ERROR; }
  std::string Text(int column) const {
    const unsigned char* text = sqlite3_column_text(statement_, column);
    // The length comes from sqlite3_column_bytes, taken after the text, so bytes after an embedded
    // zero are kept. A NULL column gives "".
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                         static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
                           : std::string();
  }
  int64_t Number(int column) const { return sqlite3_column_int64(statement_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

std::string NewOutboxId() {
  std::random_device random;
  // Two draws are mixed into 64 bits and printed as 16 zero-padded hex digits. The buffer of 17
  // holds them and the terminator.
  uint64_t value = (static_cast<uint64_t>(random()) << 32) ^ random();
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

// Each line ends with its newline, so an empty line and no line differ.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  // {"a", ""} gives "a\n\n" and {} gives "", so the two stay apart.
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  // This reverses Joined: "a\n\n" gives {"a", ""} and "" gives {}. Text after the last newline is
  // dropped.
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) lines.push_back(text.substr(at, end - at));
  return lines;
}

// "<outbox>-<number>" -> number, when the id is this outbox's.
std::optional<int64_t> NumberOf(const std::string& id, const std::string& outboxId) {
  // At least one digit must follow the dash. An id made by another outbox file fails the prefix
  // test.
  if (id.size() <= outboxId.size() + 1 || id.compare(0, outboxId.size(), outboxId) != 0 || id[outboxId.size()] != '-') {
    return std::nullopt;
  }
  int64_t number = 0;
  for (size_t i = outboxId.size() + 1; i < id.size(); ++i) {
    // The check refuses a number before number * 10 + 9 could pass INT64_MAX, and it refuses any
    // character that is not a digit.
    if (id[i] < '0' || id[i] > '9' || number > (INT64_MAX - 9) / 10) return std::nullopt;
    number = number * 10 + (id[i] - '0');
  }
  return number;
}

}  // namespace

std::unique_ptr<DurableOutbox> DurableOutbox::Open(const std::string& folder, std::string& reason) {
  std::error_code error;
  // A failure to make the folder is not reported here; sqlite3_open_v2 then fails and says why.
  std::filesystem::create_directories(folder, error);
  std::string path = folder + "/outbox.sqlite";
  sqlite3* db = nullptr;
  // FULLMUTEX serialises the calls that threads make on this one handle.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    reason = path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot be opened");
    sqlite3_close(db);
    return nullptr;
  }
  // Another connection holding the lock is waited for up to 2000 ms before a call fails with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 2000);
  // Every change is on the disk before the call returns: a request the
  // gateway has taken survives a kill and a power cut alike.
  char* message = nullptr;
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, &message) != SQLITE_OK ||
      sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    reason = path + ": " + (message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    sqlite3_close(db);
    return nullptr;
  }
  std::string outboxId;
  {
    // The outbox id is stored in the file, so ids stay the same across restarts. A new file gets a
    // new id, and ids from the old file no longer match NumberOf.
    Statement read(db, "SELECT value FROM outbox WHERE key = 'id'");
    if (read.Step() == SQLITE_ROW) outboxId = read.Text(0);
  }
  if (outboxId.empty()) {
    outboxId = NewOutboxId();
    Statement write(db, "INSERT INTO outbox (key, value) VALUES ('id', ?)");
    if (write.Bind(1, outboxId).Step() != SQLITE_DONE) {
      reason = path + ": " + sqlite3_errmsg(db);
      sqlite3_close(db);
      return nullptr;
    }
  }
  return std::unique_ptr<DurableOutbox>(new DurableOutbox(db, outboxId));
}

DurableOutbox::~DurableOutbox() { sqlite3_close(db_); }

// The row gets the next AUTOINCREMENT number, which is never handed out again, even after Prune
// deletes rows.
std::optional<std::string> DurableOutbox::Add(HeldRequest request, std::string& reason) {
  Statement insert(db_,
                   "INSERT INTO requests (program, line, terminal, code, lines, received_ms, deadline_ms, port, "
                   "program_pid, awaits, cp936_lines) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.Bind(1, request.program).Bind(2, request.line).Bind(3, request.terminal).Bind(4, request.code);
  insert.Bind(5, Joined(request.lines)).Bind(6, request.receivedUnixMs).Bind(7, request.deadlineUnixMs);
  insert.Bind(8, static_cast<int64_t>(request.port)).Bind(9, request.programPid);
  insert.Bind(10, static_cast<int64_t>(request.awaitsAnswer ? 1 : 0)).Bind(11, Joined(request.cp936Lines));
  if (insert.Step() != SQLITE_DONE) {
    reason = sqlite3_errmsg(db_);
    return std::nullopt;
  }
  return outboxId_ + "-" + std::to_string(sqlite3_last_insert_rowid(db_));
}

std::vector<std::string> DurableOutbox::AddAll(const std::vector<HeldRequest>& requests, std::string& reason) {
  // A single request runs in autocommit and gets its own commit.
  if (requests.size() == 1) {
    auto id = Add(requests.front(), reason);
    return id ? std::vector<std::string>{*id} : std::vector<std::string>{};
  }
  // One commit, so one wait for the disk, for all of them; none is kept
  // when any is refused (and no id given by the rolled-back insert is used).
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    reason = sqlite3_errmsg(db_);
    return {};
  }
  std::vector<std::string> ids;
  for (const auto& request : requests) {
    auto id = Add(request, reason);
    if (!id) {
      // Add has already set reason. The ids collected so far are discarded with the rows.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return {};
    }
    ids.push_back(*id);
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    reason = sqlite3_errmsg(db_);
    // A failed COMMIT leaves the transaction open, so it is rolled back here.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return {};
  }
  return ids;
}

// Not waited for: lost with a power cut, it only makes the request be
// published once more, with the same id.
bool DurableOutbox::MarkPublished(const std::string& id) {
  return ChangeUnsynced(id, "UPDATE requests SET published = 1 WHERE number = ?");
}

// Setting handed_over and expiry_published here leaves only the published flag standing between
// this row and Prune.
bool DurableOutbox::End(const std::string& id, Ending ending) {
  auto number = NumberOf(id, outboxId_);
  if (!number) return false;
  // One statement decides: of two endings, only the first finds it unended.
  Statement update(db_,
                   "UPDATE requests SET ending = ?, handed_over = 1, expiry_published = 1 "
                   "WHERE number = ? AND ending IS NULL");
  // Answered is stored as 0, anything else as 1.
  update.Bind(1, static_cast<int64_t>(ending == Ending::Answered ? 0 : 1)).Bind(2, *number);
  // False for a foreign or unknown id, and for a row that is already ended.
  return update.Step() == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

// The SQL must take its placeholders as (text, number) when text is given, else as (number) alone.
bool DurableOutbox::Change(const std::string& id, const char* sql, const std::string* text) {
  auto number = NumberOf(id, outboxId_);
  if (!number) return false;
  Statement update(db_, sql);
  if (text != nullptr) {
    update.Bind(1, *text).Bind(2, *number);
  } else {
    update.Bind(1, *number);
  }
  return update.Step() == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

// The ending becomes 0 but handed_over stays 0, so Pending() keeps listing the row until
// MarkHandedOver. An empty answer is stored as "" and read back as {}.
bool DurableOutbox::DecideAnswer(const std::string& id, const std::vector<std::string>& answerCp936) {
  std::string answer = Joined(answerCp936);
  return Change(id, "UPDATE requests SET ending = 0, answer = ? WHERE number = ? AND ending IS NULL", &answer);
}

bool DurableOutbox::ChangeUnsynced(const std::string& id, const char* sql) {
  // Only the one statement runs without waiting for the disk. Later changes are synced again.
  sqlite3_exec(db_, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  bool changed = Change(id, sql, nullptr);
  sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  return changed;
}

bool DurableOutbox::MarkPosting(const std::string& id) {
  // Only an answered row that is not yet handed over can be marked.
  return ChangeUnsynced(id, "UPDATE requests SET posting = 1 WHERE number = ? AND ending = 0 AND handed_over = 0");
}

bool DurableOutbox::MarkHandedOver(const std::string& id) {
  // Setting expiry_published too leaves an answered row nothing more to publish.
  return ChangeUnsynced(id,
                        "UPDATE requests SET handed_over = 1, expiry_published = 1 WHERE number = ? AND ending = 0");
}

// This turns an answer that was never handed over into an expiry. Because expiry_published stays
// 0, Pending() lists the row until MarkExpiryPublished.
bool DurableOutbox::WithdrawAnswer(const std::string& id, const std::string& reason) {
  return Change(id,
                "UPDATE requests SET ending = 1, answer = NULL, handed_over = 1, expiry_reason = ? "
                "WHERE number = ? AND ending = 0 AND handed_over = 0",
                &reason);
}

bool DurableOutbox::Expire(const std::string& id, const std::string& reason) {
  // Only an open row can expire. It is marked handed over, as an expiry has nothing to hand over.
  return Change(id, "UPDATE requests SET ending = 1, handed_over = 1, expiry_reason = ? WHERE number = ? AND ending IS NULL", &reason);
}

bool DurableOutbox::MarkExpiryPublished(const std::string& id) {
  // Only an expired row can be marked.
  return ChangeUnsynced(id, "UPDATE requests SET expiry_published = 1 WHERE number = ? AND ending = 1");
}

// Nullopt for a foreign, unknown or pruned id, and for a row still open.
std::optional<Ending> DurableOutbox::EndingOf(const std::string& id) {
  auto number = NumberOf(id, outboxId_);
  if (!number) return std::nullopt;
  Statement read(db_, "SELECT ending FROM requests WHERE number = ?");
  if (read.Bind(1, *number).Step() != SQLITE_ROW || read.IsNull(0)) return std::nullopt;
  return read.Number(0) == 0 ? Ending::Answered : Ending::Expired;
}

// True only while the row exists and has no ending.
bool DurableOutbox::Holds(const std::string& id) {
  auto number = NumberOf(id, outboxId_);
  if (!number) return false;
  Statement read(db_, "SELECT 1 FROM requests WHERE number = ? AND ending IS NULL");
  return read.Bind(1, *number).Step() == SQLITE_ROW;
}

namespace {

// The column order matches the indices in RowOf. The trailing space lets a WHERE clause be
// appended.
const char* const kColumns =
    "SELECT number, program, line, terminal, code, lines, received_ms, deadline_ms, published, port, program_pid, "
    "awaits, ending, answer, handed_over, expiry_reason, expiry_published, cp936_lines, posting FROM requests ";

HeldRequest RowOf(const Statement& read, const std::string& outboxId) {
  HeldRequest request;
  request.id = outboxId + "-" + std::to_string(read.Number(0));
  request.program = read.Text(1);
  request.line = read.Text(2);
  request.terminal = read.Text(3);
  request.code = read.Text(4);
  request.lines = Split(read.Text(5));
  request.receivedUnixMs = read.Number(6);
  request.deadlineUnixMs = read.Number(7);
  request.published = read.Number(8) != 0;
  request.port = static_cast<int>(read.Number(9));
  request.programPid = read.Number(10);
  request.awaitsAnswer = read.Number(11) != 0;
  // A row counts as answered only when it is ended and its ending is 0.
  request.ended = !read.IsNull(12);
  request.answered = request.ended && read.Number(12) == 0;
  // A NULL answer (withdrawn or never given) reads as "" and so as no lines.
  request.answerCp936 = Split(read.Text(13));
  request.handedOver = read.Number(14) != 0;
  request.expiryReason = read.Text(15);
  request.expiryPublished = read.Number(16) != 0;
  request.cp936Lines = Split(read.Text(17));
  request.posting = read.Number(18) != 0;
  return request;
}

}  // namespace

std::vector<HeldRequest> DurableOutbox::Unended() {
  std::vector<HeldRequest> held;
  // Rows come in the order Add numbered them.
  Statement read(db_, (std::string(kColumns) + "WHERE ending IS NULL ORDER BY number").c_str());
  while (read.Step() == SQLITE_ROW) held.push_back(RowOf(read, outboxId_));
  return held;
}

std::optional<HeldRequest> DurableOutbox::Find(const std::string& id) {
  auto number = NumberOf(id, outboxId_);
  if (!number) return std::nullopt;
  Statement read(db_, (std::string(kColumns) + "WHERE number = ?").c_str());
  if (read.Bind(1, *number).Step() != SQLITE_ROW) return std::nullopt;
  return RowOf(read, outboxId_);
}

// Only rows received before the cutoff are deleted, and only once every flag shows they are
// finished.
int DurableOutbox::Prune(int64_t receivedBeforeUnixMs) {
  Statement remove(db_,
                   "DELETE FROM requests WHERE received_ms < ? AND ending IS NOT NULL AND published = 1 "
                   "AND handed_over = 1 AND expiry_published = 1");
  // Both flags end up set for every ending (an expiry has nothing to hand
  // over, an answer nothing to publish). Numbers are never reused after it.
  if (remove.Bind(1, receivedBeforeUnixMs).Step() != SQLITE_DONE) return 0;
  // A failed delete also returns 0.
  return sqlite3_changes(db_);
}

std::vector<HeldRequest> DurableOutbox::Pending() {
  std::vector<HeldRequest> pending;
  // A row is listed while it is open, unpublished, answered but not handed over, or expired with
  // its expiry unpublished.
  Statement read(db_, (std::string(kColumns) +
                       "WHERE ending IS NULL OR published = 0 OR (ending = 0 AND handed_over = 0) "
                       "OR (ending = 1 AND expiry_published = 0) ORDER BY number")
                          .c_str());
  while (read.Step() == SQLITE_ROW) pending.push_back(RowOf(read, outboxId_));
  return pending;
}

}  // namespace mqtt_gateway
