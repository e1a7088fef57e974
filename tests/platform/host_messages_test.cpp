/*
 * Tests a channel that carries three-integer text messages to a Unix datagram socket picked by a
 * numeric handle, inside the folder that HOSTMSG_DIR names. The fixture points HOSTMSG_DIR at
 * "msg" under a fresh temporary folder for each test and clears it afterwards, so Bind,
 * PostHostMessage, HostMessageFolder and CheckMessageFolder all resolve their paths from it. A
 * test binds a handle's socket first, then posts to that handle and receives. Posts to a handle
 * with no bound socket fail.
 */
#include "platform/host_messages.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/temp_folder.h"

namespace platform {
namespace {

using testing_support::TempFolder;

class HostMessages : public ::testing::Test {
 protected:
  // The fixture does not create the "msg" folder; it exists after Bind, as the first socket test
  // checks with stat.
  HostMessages() { setenv("HOSTMSG_DIR", (folder.Path() + "/msg").c_str(), 1); }
  ~HostMessages() override { unsetenv("HOSTMSG_DIR"); }
  TempFolder folder;
};

// Only exactly three decimal fields split by single spaces pass, with one trailing newline
// allowed. A doubled space, a fourth field, hex, a lone minus, empty text and a field past the int
// range all give nullopt.
TEST(HostMessageText, ParsesOnlyThreeDecimalIntegers) {
  struct Case {
    const char* text;
    std::optional<HostMessage> parsed;
  } cases[] = {
      {"1280 0 1", HostMessage{1280, 0, 1}},
      {"1280 0 1\n", HostMessage{1280, 0, 1}},
      {"1924 -5 12", HostMessage{1924, -5, 12}},
      {"16 0 0", HostMessage{16, 0, 0}},
      {"1280 0", std::nullopt},
      {"1280  0 1", std::nullopt},
      {"1280 0 1 4", std::nullopt},
      {"1280 0 x", std::nullopt},
      {"0x500 0 1", std::nullopt},
      {"", std::nullopt},
      {"- 0 1", std::nullopt},
      {"99999999999999999999 0 1", std::nullopt},
  };
  // The streamed text names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(ParseHostMessage(c.text), c.parsed) << c.text;
  // Formatting uses single spaces and adds no trailing newline, so its output parses back to the
  // same message.
  EXPECT_EQ(FormatHostMessage({1280, 0, 1}), "1280 0 1");
}

TEST_F(HostMessages, APostReachesTheSocketOfItsHandle) {
  std::string error;
  auto socket = HostMessageSocket::Bind(4242, error);
  ASSERT_TRUE(socket) << error;
  struct stat info;
  ASSERT_EQ(stat(HostMessageFolder().c_str(), &info), 0);
  // Both modes are masked to the permission bits: the folder is 0700 and the socket 0600, so only
  // the owning account can reach them.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(socket->Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_TRUE(PostHostMessage(4242, {1280, 0, 1}));
  EXPECT_TRUE(PostHostMessage(4242, {16, 0, 0}));
  // Receive is given 1000 as its wait limit; the first message posted comes out first.
  auto first = socket->Receive(1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (HostMessage{1280, 0, 1}));
  // ReceiveAll with an empty callback drains what is left, here just the second post.
  auto rest = socket->ReceiveAll({});
  EXPECT_EQ(rest, std::vector<HostMessage>{(HostMessage{16, 0, 0})});
}

// A link in place of the folder is refused, even one pointing at a folder
// of ours: whoever owns the link could re-point it later and receive our
// notices. A folder swapped for a link after the check is refused as well.
TEST_F(HostMessages, AFolderThatIsALinkIsRefusedAlsoWhenSwappedInLater) {
  std::string ours = folder.Path() + "/ours";
  ASSERT_EQ(mkdir(ours.c_str(), 0700), 0);
  ASSERT_EQ(symlink(ours.c_str(), (folder.Path() + "/msg").c_str()), 0);
  std::string error;
  // The link points at a 0700 folder of our own and is still refused, and Bind refuses for the
  // same reason.
  EXPECT_FALSE(CheckMessageFolder(error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_FALSE(HostMessageSocket::Bind(4343, error));

  // With the link gone, Bind can make a real folder at the same path.
  ASSERT_EQ(unlink((folder.Path() + "/msg").c_str()), 0);
  auto socket = HostMessageSocket::Bind(4343, error);
  ASSERT_TRUE(socket) << error;
  EXPECT_TRUE(PostHostMessage(4343, {1280, 0, 1}));
  ASSERT_TRUE(socket->Receive(1000));

  // Someone moves our folder away and puts a link to theirs in its place.
  std::string theirs = folder.Path() + "/theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  // HOSTMSG_DIR points at "theirs" only long enough to bind the other listener on the same handle,
  // then goes back.
  setenv("HOSTMSG_DIR", theirs.c_str(), 1);
  auto listener = HostMessageSocket::Bind(4343, error);
  ASSERT_TRUE(listener) << error;
  setenv("HOSTMSG_DIR", (folder.Path() + "/msg").c_str(), 1);
  ASSERT_EQ(rename((folder.Path() + "/msg").c_str(), (folder.Path() + "/moved").c_str()), 0);
  ASSERT_EQ(symlink(theirs.c_str(), (folder.Path() + "/msg").c_str()), 0);
  // The post has to notice that the path is now a link and fail, not follow it into the other
  // folder.
  EXPECT_FALSE(PostHostMessage(4343, {1280, 0, 2}));
  EXPECT_FALSE(listener->Receive(100)) << "nothing reaches the other folder";
}

TEST_F(HostMessages, PostsToNobodyFailAtOnce) {
  // Handle 0 fails even though no socket for it was ever bound.
  EXPECT_FALSE(PostHostMessage(0, {1280, 0, 1})) << "handle 0 is no window";
  EXPECT_FALSE(PostHostMessage(77777, {1280, 0, 1})) << "no socket";
  {
    std::string error;
    // The socket is destroyed at the end of this block, and with it the path that PostHostMessage
    // needs.
    auto gone = HostMessageSocket::Bind(5151, error);
    ASSERT_TRUE(gone);
  }
  EXPECT_FALSE(PostHostMessage(5151, {1280, 0, 1})) << "the socket went with its owner";
}

TEST_F(HostMessages, AFullQueueFailsInsteadOfBlocking) {
  std::string error;
  auto socket = HostMessageSocket::Bind(6161, error);
  ASSERT_TRUE(socket);
  int posted = 0;
  while (posted < 100000 && PostHostMessage(6161, {1280, 0, posted})) ++posted;
  EXPECT_LT(posted, 100000) << "a queue nobody reads fills up, and then posts fail";
  EXPECT_GT(posted, 0);
}

TEST_F(HostMessages, MalformedDatagramsAreDroppedAndReported) {
  std::string error;
  auto socket = HostMessageSocket::Bind(7171, error);
  ASSERT_TRUE(socket);
  // A raw datagram socket bypasses FormatHostMessage, so texts the parser rejects reach the queue:
  // "hello" is not numbers and the 1000 sevens overflow.
  int raw = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket->Path().c_str());
  for (std::string text : {std::string("hello"), std::string(1000, '7'), std::string("1280 0 3")}) {
    sendto(raw, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  close(raw);
  std::vector<std::string> dropped;
  // The callback gets the text of each dropped datagram: two of the three are dropped and only
  // "1280 0 3" is returned.
  auto messages = socket->ReceiveAll([&](const std::string& text) { dropped.push_back(text); });
  EXPECT_EQ(messages, std::vector<HostMessage>{(HostMessage{1280, 0, 3})});
  EXPECT_EQ(dropped.size(), 2u);
}

}  // namespace
}  // namespace platform
