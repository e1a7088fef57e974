/*
 * Exercises the short-message frame builder and the handler for the host's DX.Txt file. Frames are
 * built with ShortMessageFrame and read back with ParseFrame. The tests cover the sender field,
 * the wrapping that keeps a two-byte character off a 20-byte line boundary, and the cut that keeps
 * long text within kMaxShortMessageText. The file handler runs against a fake link with two lines,
 * to check which terminals get the message and that the file is removed afterwards.
 */
#include "rovan/messages/short_messages.h"

#include <gtest/gtest.h>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_link.h"
#include "tests/support/temp_folder.h"

namespace rovan {
namespace {

using testing_support::FakeLinkFixture;
using testing_support::TempFolder;
using testing_support::ToHex;

TEST(ShortMessages, TheFrameCarriesSenderAndWrappedText) {
  std::string frame = ShortMessageFrame(12, " 5 ", "hello");
  EXPECT_EQ(ToHex(frame.substr(0, 8)), "00 0C F3 1C E3 0A 01 01");
  // The sender " 5 " is trimmed to "5" and padded on the right to three bytes at offsets 8..10, so
  // the text starts at offset 11.
  EXPECT_EQ(frame.substr(8, 3), "5  ") << "sender trimmed, padded to 3";
  EXPECT_EQ(frame.substr(11, 5), "hello");
  EXPECT_TRUE(ParseFrame(12, frame).accepted);

  std::string character = platform::Utf8ToCp936("菜");
  std::string wrapped = ShortMessageFrame(1, "200", std::string(19, 'a') + character);
  // With 19 one-byte letters, a two-byte character would take bytes 19 and 20 and straddle the
  // 20-byte line. A space at 19 pushes it to 20..21, so 22 bytes follow offset 11.
  EXPECT_EQ(wrapped.substr(11, 22), std::string(19, 'a') + " " + character);
}

TEST(ShortMessages, ATextTooLongForOneFrameIsCutBetweenCharacters) {
  std::string text;
  // 200 two-byte characters make 400 bytes, more than one frame can carry.
  for (int i = 0; i < 200; ++i) text += platform::Utf8ToCp936("菜");
  std::string frame = ShortMessageFrame(1, "200", text);
  ParsedFrame parsed = ParseFrame(1, frame);
  ASSERT_TRUE(parsed.accepted) << "the length byte stays true";
  std::string carried = parsed.payload.substr(5);
  EXPECT_LE(carried.size(), kMaxShortMessageText);
  // Each CP936 character here is two bytes, so an odd carried length would mean the cut split one.
  EXPECT_EQ(carried.size() % 2, 0u) << "no half character at the end";
}

TEST(ShortMessages, TheFirstLineOfDxIsQueuedForEveryMatchingTerminalAndTheFileDeleted) {
  // Only the first line of DX.Txt is used, so the first case's second and third lines never queue
  // anything; an unknown number, a non-numeric one or an empty file queue nothing.
  struct Case {
    std::vector<std::string> file;
    int queued;
  } cases[] = {
      {{"200 012 dinner is ready", "200 013 ignored", "x"}, 2},
      {{"200 999 nobody"}, 0},
      {{"200 abc not a number"}, 0},
      {{}, 0},
  };
  for (const auto& c : cases) {
    FakeLinkFixture f;
    // Terminal 12 exists on both lines and 13 only on Com1, so "012" matches two terminals across
    // the two lines and the expected count is 2.
    f.AddLine("Com1", {12, 13});
    f.AddLine("Com2", {12});
    TempFolder folder;
    ExchangeFolder exchange(folder.Path());
    platform::WriteLines(folder.Path(), "DX.Txt", c.file);
    EXPECT_EQ(HandleHostMessageFile(f.pool, exchange), c.queued);
    EXPECT_FALSE(platform::FindFile(folder.Path(), "DX.Txt")) << "deleted whatever was queued";
    if (c.queued == 2) {
      // On Com1 only terminal 12's pending count rises. On Com2 the queued frame is checked
      // directly, with the sender "200" at offsets 8..10 as in the frame layout.
      EXPECT_EQ(f.pool.ports[0].Terminals[0].PendingCount, 1);
      EXPECT_EQ(f.pool.ports[0].Terminals[1].PendingCount, 0);
      ASSERT_EQ(f.pool.ports[1].Terminals[0].MessageQueue.size(), 1u);
      EXPECT_EQ(f.pool.ports[1].Terminals[0].MessageQueue[0].substr(8, 3), "200");
    }
  }
}

}  // namespace
}  // namespace rovan
