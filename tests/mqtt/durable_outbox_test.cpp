// The gateway's outbox of requests on a real SQLite file: what it took
// survives a reopening and a killed process, and a request ends only once.
#include "mqtt-gateway/durable_outbox.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "tests/support/forked_child.h"
#include "tests/support/temp_folder.h"

namespace mqtt_gateway {
namespace {

// Exercises DurableOutbox against a real SQLite file in a temporary folder, adding requests and
// then marking them published, answered, handed over, withdrawn, expired or pruned, and reading
// them back through Unended, Pending, Find and EndingOf. Request builds a HeldRequest whose
// program, line, code and timestamps are fixed, so only the terminal and the lines differ between
// requests. OpenOrFail opens an outbox and records a non-fatal failure with its reason. The tests
// check that state survives dropping the object and a killed process, that ids stay unique across
// reopening, pruning, rollback and separate folders, and that each request gets one ending.
HeldRequest Request(const std::string& terminal, std::vector<std::string> lines) {
  HeldRequest request;
  request.program = "rovan";
  request.line = "Com1";
  request.terminal = terminal;
  request.code = "KT  ";
  request.lines = std::move(lines);
  request.receivedUnixMs = 1765670400123;
  request.deadlineUnixMs = 1765670418123;
  return request;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void, so every caller must still ASSERT_TRUE the pointer before using it.
std::unique_ptr<DurableOutbox> OpenOrFail(const std::string& folder) {
  std::string reason;
  auto outbox = DurableOutbox::Open(folder, reason);
  EXPECT_TRUE(outbox) << reason;
  return outbox;
}

TEST(DurableOutbox, WhatItTookIsThereAfterReopeningWithItsIdsAndNoIdComesTwice) {
  testing_support::TempFolder folder;
  std::set<std::string> ids;
  std::string first, second;
  {
    // The outbox lives only inside this block, so it is destroyed before the reopening below, and
    // anything seen after that must have come from the file.
    auto outbox = OpenOrFail(folder.Path());
    ASSERT_TRUE(outbox);
    std::string reason;
    first = outbox->Add(Request("001", {"KT  001", "开台 12"}), reason).value_or("");
    // One empty string as the only line, which must stay distinct from the empty list of lines
    // added further down.
    second = outbox->Add(Request("002", {""}), reason).value_or("");
    ASSERT_FALSE(first.empty()) << reason;
    ASSERT_TRUE(outbox->MarkPublished(first));
    // Ending the second request takes it out of Unended, but EndingOf must still report Answered
    // after the reopening.
    ASSERT_TRUE(outbox->End(second, Ending::Answered));
    ids = {first, second};
  }
  auto outbox = OpenOrFail(folder.Path());
  ASSERT_TRUE(outbox);
  auto held = outbox->Unended();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].id, first);
  EXPECT_TRUE(held[0].published);
  EXPECT_EQ(held[0].lines, (std::vector<std::string>{"KT  001", "开台 12"}));
  EXPECT_EQ(held[0].code, "KT  ");
  EXPECT_EQ(held[0].deadlineUnixMs, 1765670418123);
  EXPECT_EQ(outbox->EndingOf(second), Ending::Answered);

  std::string reason;
  // New ids after the reopening must not repeat the two given before it, so numbering has to
  // resume from what the file holds.
  for (int i = 0; i < 3; ++i) {
    auto id = outbox->Add(Request("003", {}), reason);
    ASSERT_TRUE(id) << reason;
    EXPECT_TRUE(ids.insert(*id).second) << *id << " was given before";
  }
  EXPECT_EQ(outbox->Unended().back().lines, std::vector<std::string>{}) << "no line is no empty line";

  // Another gateway's outbox never gives the same ids, nor takes this one's.
  testing_support::TempFolder elsewhere;
  auto other = OpenOrFail(elsewhere.Path());
  ASSERT_TRUE(other);
  auto otherId = other->Add(Request("001", {"x"}), reason);
  ASSERT_TRUE(otherId);
  EXPECT_EQ(ids.count(*otherId), 0u);
  EXPECT_FALSE(other->End(first, Ending::Expired));
}

TEST(DurableOutbox, AnAnswerDecidedIsEitherHandedOverOrWithdrawnAndDoneRequestsArePrunedWithoutReusingIds) {
  testing_support::TempFolder folder;
  auto outbox = OpenOrFail(folder.Path());
  ASSERT_TRUE(outbox);
  std::string reason;
  HeldRequest request = Request("001", {"DC   001"});
  // The CP936 lines hold raw bytes that are not valid UTF-8; the Find below must return them byte
  // for byte.
  request.cp936Lines = {"DC   001", std::string("\xb2\xcb\xff\x80", 4)};  // bytes that are no UTF-8
  std::string handed = *outbox->Add(request, reason);
  std::string withdrawn = *outbox->Add(request, reason);

  // Once an answer is decided, the only ways on are MarkHandedOver or WithdrawAnswer; Expire and a
  // second DecideAnswer are refused.
  ASSERT_TRUE(outbox->DecideAnswer(handed, {"OK"}));
  EXPECT_FALSE(outbox->Expire(handed, "deadline")) << "an answer decided is never also expired";
  EXPECT_FALSE(outbox->DecideAnswer(handed, {"again"}));
  ASSERT_TRUE(outbox->MarkHandedOver(handed));
  EXPECT_FALSE(outbox->WithdrawAnswer(handed, "late")) << "an answer handed over stays";

  // After a withdrawal the request reads as unanswered, the withdrawal reason is stored as
  // expiryReason, and it can no longer be handed over.
  ASSERT_TRUE(outbox->DecideAnswer(withdrawn, {"OK"}));
  ASSERT_TRUE(outbox->WithdrawAnswer(withdrawn, "write-failed"));
  EXPECT_FALSE(outbox->MarkHandedOver(withdrawn));
  auto found = outbox->Find(withdrawn);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->answered);
  EXPECT_EQ(found->expiryReason, "write-failed");
  EXPECT_EQ(found->cp936Lines, request.cp936Lines);
  EXPECT_EQ(outbox->Find(handed)->answerCp936, std::vector<std::string>{"OK"});

  // Pending until published, and the expiry acknowledged.
  EXPECT_EQ(outbox->Pending().size(), 2u);
  ASSERT_TRUE(outbox->MarkPublished(handed));
  ASSERT_TRUE(outbox->MarkPublished(withdrawn));
  // The withdrawn request stays pending after it is published until its expiry has also been
  // published.
  EXPECT_EQ(outbox->Pending().size(), 1u);
  ASSERT_TRUE(outbox->MarkExpiryPublished(withdrawn));
  EXPECT_TRUE(outbox->Pending().empty());

  // Both requests share the same receivedUnixMs, so Prune(received) removes 0 and Prune(received +
  // 1) removes 2: only times strictly before the cutoff are pruned.
  EXPECT_EQ(outbox->Prune(request.receivedUnixMs), 0) << "only what came before the time given";
  EXPECT_EQ(outbox->Prune(request.receivedUnixMs + 1), 2);
  EXPECT_FALSE(outbox->Find(handed));
  // An id given after pruning must differ from the pruned ones, so removing rows must not let
  // their numbers come back.
  std::string next = *outbox->Add(request, reason);
  EXPECT_NE(next, handed);
  EXPECT_NE(next, withdrawn);
}

TEST(DurableOutbox, RequestsReadTogetherAreKeptInOneCommitInOrder) {
  testing_support::TempFolder folder;
  auto outbox = OpenOrFail(folder.Path());
  ASSERT_TRUE(outbox);
  std::string reason;
  // AddAll returns one id per request, in the order the requests were given, and Unended lists
  // them in the same order.
  auto ids = outbox->AddAll({Request("001", {"a"}), Request("002", {"b"}), Request("003", {"c"})}, reason);
  ASSERT_EQ(ids.size(), 3u) << reason;
  auto held = outbox->Unended();
  ASSERT_EQ(held.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(held[i].id, ids[i]);
    EXPECT_EQ(held[i].terminal, "00" + std::to_string(i + 1));
  }
  // Another connection holding the lock: nothing is kept, and the next
  // request gets a number no rolled-back insert handed out.
  sqlite3* other = nullptr;
  // A second raw connection to the same outbox.sqlite file takes an exclusive lock, so the whole
  // AddAll has to fail: no ids, a reason, and still three unended requests.
  ASSERT_EQ(sqlite3_open((folder.Path() + "/outbox.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(outbox->AddAll({Request("004", {"d"}), Request("005", {"e"})}, reason).empty());
  EXPECT_FALSE(reason.empty());
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(outbox->Unended().size(), 3u);
  // Once the lock is released, new ids must not repeat the last committed id.
  auto next = outbox->AddAll({Request("006", {"f"}), Request("007", {"g"})}, reason);
  ASSERT_EQ(next.size(), 2u) << reason;
  EXPECT_NE(next[0], ids[2]);
}

TEST(DurableOutbox, ARequestEndsOnceWhicheverEndingComesFirst) {
  testing_support::TempFolder folder;
  auto outbox = OpenOrFail(folder.Path());
  ASSERT_TRUE(outbox);
  std::string reason;
  std::string answered = *outbox->Add(Request("001", {"a"}), reason);
  std::string expired = *outbox->Add(Request("002", {"b"}), reason);

  EXPECT_TRUE(outbox->End(answered, Ending::Answered));
  EXPECT_FALSE(outbox->End(answered, Ending::Expired)) << "an answer written is never also expired";
  EXPECT_FALSE(outbox->End(answered, Ending::Answered)) << "nor written twice";
  EXPECT_TRUE(outbox->End(expired, Ending::Expired));
  EXPECT_FALSE(outbox->End(expired, Ending::Answered)) << "a late answer finds it expired";
  EXPECT_EQ(outbox->EndingOf(answered), Ending::Answered);
  EXPECT_EQ(outbox->EndingOf(expired), Ending::Expired);
  EXPECT_FALSE(outbox->Holds(answered));

  // Ids the outbox could never have given are refused alike by End, MarkPublished and EndingOf,
  // and none of them may match a row.
  for (const char* unknown : {"", "-1", "x", "0123456789abcdef-1", "1-", "99999999999999999999999"}) {
    EXPECT_FALSE(outbox->End(unknown, Ending::Answered)) << unknown;
    EXPECT_FALSE(outbox->MarkPublished(unknown)) << unknown;
    EXPECT_FALSE(outbox->EndingOf(unknown)) << unknown;
  }
  // The prefix is everything up to and including the first '-'. So prefix + "99" is well formed
  // but never given, and the 20-digit number is larger than the int64 maximum 9223372036854775807.
  std::string prefix = answered.substr(0, answered.find('-') + 1);
  EXPECT_FALSE(outbox->End(prefix + "99", Ending::Answered)) << "a number it never gave";
  EXPECT_FALSE(outbox->End(prefix + "99999999999999999999", Ending::Answered)) << "a number beyond any";
  EXPECT_TRUE(outbox->Unended().empty());
}

TEST(DurableOutbox, AGatewayKilledRightAfterTakingARequestStillHasIt) {
  testing_support::TempFolder folder;
  // The lambda runs in a forked child that writes each id to out only after Add has returned.
  // report.said collects that text and report.status holds how the child ended.
  auto report = testing_support::RunForked([&](int out) {
    std::string reason;
    auto outbox = DurableOutbox::Open(folder.Path(), reason);
    // Exit codes 2, 3 and 4 show which step failed; any of them makes the WIFSIGNALED assertion
    // fail and print the status.
    if (!outbox) _exit(2);
    for (int i = 0; i < 20; ++i) {
      auto id = outbox->Add(Request("007", {"ZDCX 007", std::to_string(i)}), reason);
      if (!id) _exit(3);
      std::string line = *id + "\n";
      if (write(out, line.data(), line.size()) < 0) _exit(4);
    }
    kill(getpid(), SIGKILL);  // no destructor, no close: as a crash leaves it
  });
  ASSERT_TRUE(WIFSIGNALED(report.status)) << report.status;
  const std::string& said = report.said;

  auto outbox = OpenOrFail(folder.Path());
  ASSERT_TRUE(outbox);
  auto held = outbox->Unended();
  ASSERT_EQ(held.size(), 20u);
  std::string ids;
  for (const auto& request : held) ids += request.id + "\n";
  // Each id was written out only after Add returned, so it must already be in the file even though
  // the process was killed before it could close anything.
  EXPECT_EQ(ids, said) << "every id it gave out is held, in order";
  EXPECT_EQ(held.back().lines.back(), "19");
}

TEST(DurableOutbox, AFileThatIsNoOutboxIsRefusedWithItsReason) {
  testing_support::TempFolder folder;
  // 4096 'x' bytes under the outbox's file name are not a SQLite database, so Open must fail, and
  // its reason must start with that path and ": ".
  std::ofstream(folder.Path() + "/outbox.sqlite") << std::string(4096, 'x');
  std::string reason;
  EXPECT_FALSE(DurableOutbox::Open(folder.Path(), reason));
  EXPECT_NE(reason.find(folder.Path() + "/outbox.sqlite: "), std::string::npos) << reason;
}

}  // namespace
}  // namespace mqtt_gateway
