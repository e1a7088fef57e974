#pragma once
// Every terminal request the gateway takes, kept on disk before anything
// else happens to it, until it has ended in exactly one way: its answer
// written for the terminal, or published as expired. SQLite in the state
// folder, each change committed to the disk before it is acted on, so that
// a gateway killed and started again, or a machine that restarts, loses no
// request and ends none twice.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace mqtt_gateway {

struct HeldRequest {
  std::string id;        // "<outbox>-<number>": the same on every publication
  std::string program;   // "rovan", "dorvik"
  std::string line;      // "Com1", "COM3"
  std::string terminal;  // three digits
  std::string code;      // the four-byte request code, blanks kept
  std::vector<std::string> lines;  // the request file's lines, UTF-8
  std::vector<std::string> cp936Lines;  // the same as the file holds them, to know it again
  int64_t receivedUnixMs = 0;
  int64_t deadlineUnixMs = 0;  // 0 when no answer is awaited
  int port = 0;                // the program's request file: T<port>
  int64_t programPid = 0;      // the program that handed it over, whose wait it is
  bool awaitsAnswer = true;    // false for a time query or a terminal's short message
  bool published = false;      // the broker has acknowledged a publication
  // How it stands: set by the outbox, never by Add.
  bool ended = false;
  bool answered = false;                    // ended with an answer decided for it
  std::vector<std::string> answerCp936;     // that answer, as the answer file takes it
  bool posting = false;                     // its notice was about to be posted
  bool handedOver = false;                  // its answer file written and its notice posted
  std::string expiryReason;                 // ended as expired: why
  bool expiryPublished = false;             // the broker has acknowledged the expiry
};

enum class Ending { Answered, Expired };

class DurableOutbox {
 public:
  // Opens the outbox of `folder` (made the first time); null with the
  // reason when it cannot be opened or is not an outbox.
  static std::unique_ptr<DurableOutbox> Open(const std::string& folder, std::string& reason);
  ~DurableOutbox();
  DurableOutbox(const DurableOutbox&) = delete;
  DurableOutbox& operator=(const DurableOutbox&) = delete;

  // Keeps a new request and gives it its id; nullopt with the reason when
  // the disk refuses (nothing is kept then).
  std::optional<std::string> Add(HeldRequest request, std::string& reason);
  // Keeps several in one commit: their ids in order, or none with the reason.
  std::vector<std::string> AddAll(const std::vector<HeldRequest>& requests, std::string& reason);
  // The broker acknowledged a publication of the request.
  bool MarkPublished(const std::string& id);
  // Ends a held request: true only for the first ending of a request the
  // outbox holds, so an answer and an expiry can never both be acted on.
  // An answer ended this way needs no hand-over (nothing was awaited).
  bool End(const std::string& id, Ending ending);
  // Ends it with this answer, before the answer file is written: after a
  // kill the hand-over is made again, or withdrawn when it cannot be.
  bool DecideAnswer(const std::string& id, const std::vector<std::string>& answerCp936);
  // Said just before the notice is posted and just after: written without
  // waiting for the disk (a kill cannot undo a write the system has, and
  // after a power cut no program waits any more), so that only the post
  // itself lies between the two. A decided answer without `posting` was
  // never posted.
  bool MarkPosting(const std::string& id);
  bool MarkHandedOver(const std::string& id);
  // An answer decided but never handed over (its file could not be written,
  // or the program stopped waiting while the gateway was down) becomes an
  // expiry after all: true only while that answer is not handed over.
  bool WithdrawAnswer(const std::string& id, const std::string& reason);
  bool Expire(const std::string& id, const std::string& reason);
  bool MarkExpiryPublished(const std::string& id);
  // One request as it stands, ended or not.
  std::optional<HeldRequest> Find(const std::string& id);
  // Everything with something left to do: not ended, not yet published, an
  // answer not handed over, an expiry not yet acknowledged. Oldest first.
  std::vector<HeldRequest> Pending();
  // Forgets requests done with (ended, published, handed over or their
  // expiry acknowledged) that came before the time given; how many.
  int Prune(int64_t receivedBeforeUnixMs);
  // How a request ended; nullopt while it is held, or for an unknown id.
  std::optional<Ending> EndingOf(const std::string& id);
  bool Holds(const std::string& id);
  // The requests not yet ended, oldest first.
  std::vector<HeldRequest> Unended();

 private:
  // One conditional update of the request `id` names; `text` (when given)
  // is bound first, the request's number after it.
  bool Change(const std::string& id, const char* sql, const std::string* text);
  bool ChangeUnsynced(const std::string& id, const char* sql);
  explicit DurableOutbox(sqlite3* db, std::string outboxId) : db_(db), outboxId_(std::move(outboxId)) {}
  sqlite3* db_;
  std::string outboxId_;  // random, made with the outbox: ids of two outboxes never meet
};

}  // namespace mqtt_gateway
