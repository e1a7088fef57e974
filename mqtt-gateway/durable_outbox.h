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
  int64_t receivedUnixMs = 0;
  int64_t deadlineUnixMs = 0;
  bool published = false;  // the broker has acknowledged a publication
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
  // The broker acknowledged a publication of the request.
  bool MarkPublished(const std::string& id);
  // Ends a held request: true only for the first ending of a request the
  // outbox holds, so an answer and an expiry can never both be acted on.
  bool End(const std::string& id, Ending ending);
  // How a request ended; nullopt while it is held, or for an unknown id.
  std::optional<Ending> EndingOf(const std::string& id);
  bool Holds(const std::string& id);
  // The requests not yet ended, oldest first.
  std::vector<HeldRequest> Unended();

 private:
  explicit DurableOutbox(sqlite3* db, std::string outboxId) : db_(db), outboxId_(std::move(outboxId)) {}
  sqlite3* db_;
  std::string outboxId_;  // random, made with the outbox: ids of two outboxes never meet
};

}  // namespace mqtt_gateway
