// Hostile input never crashes a parser or stops a link: random bytes on the
// lines, random datagrams, random request data (run under the sanitizers).
#include <gtest/gtest.h>

#include <random>

#include "dorvik/requests/request_formats.h"
#include "dorvik/station/rcv_thread.h"
#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "rovan/link/frame_codec.h"
#include "rovan/translation/answer_layout.h"
#include "tests/support/fake_link.h"
#include "tests/support/null_station.h"

namespace {

// When manyZeros is set, a first draw below 40 (40 of 256) forces a zero byte; otherwise a second
// draw supplies the byte, so about one byte in six is zero. Without manyZeros the &&
// short-circuits and every byte takes a single draw.
std::string RandomBytes(std::mt19937& random, size_t size, bool manyZeros = false) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(manyZeros && byte(random) < 40 ? 0 : byte(random));
  return bytes;
}

// The fixed seed makes every run feed the same bytes. Terminal 2 stays silent. Each round adds 64
// noisy bytes followed by one valid poll reply from terminal 1, so the reader must find its way
// back into step. Afterwards, 2000 ms more must produce over ten more written frames.
TEST(Robustness, RovansLinkKeepsPollingThroughRandomBytes) {
  std::mt19937 random(20261212);
  testing_support::FakeLinkFixture f;
  auto& sim = f.AddLine("Com1", {1, 2});
  sim.Find(2)->silent = true;
  f.link.StartPolling();
  for (int round = 0; round < 300; ++round) {
    f.fakes[0]->input += RandomBytes(random, 64, true);
    f.fakes[0]->input += rovan::CommandFrame(1, rovan::kPoll);  // a good empty reply now and then
    f.RunFor(20);
  }
  size_t before = f.fakes[0]->written.size();
  f.RunFor(2000);
  EXPECT_GT(f.fakes[0]->written.size(), before + 10) << "still polling";
}

// Frame lengths cycle from 0 to 69, and addresses run from 1 to 254, never 0 or 255. The results
// are discarded, so the test fails only if a call crashes or a sanitizer reports.
TEST(Robustness, RovansFrameCheckAndLayoutTakeAnyBytes) {
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string frame = RandomBytes(random, static_cast<size_t>(i % 70));
    rovan::ParseFrame(static_cast<uint8_t>(i % 254 + 1), frame);
    rovan::ValidateTestEcho(1, frame, static_cast<uint8_t>(i % 254 + 1));
    rovan::WrapText20(frame);
    rovan::SplitAnswer({frame, frame});
    platform::SplitLines(frame);
  }
}


// The receiver takes the stream one byte at a time, as it would from a line. Reaching SUCCEED
// after 3000 chunks is the pass.
TEST(Robustness, DorviksReceiverTakesAnyByteStream) {
  std::mt19937 random(42);
  platform::VirtualClock clock;
  dorvik::InputRing ring;
  dorvik::StationState state;
  testing_support::NullStation station;
  dorvik::TRcvThread receiver(clock, ring, state, station, station, [](const std::string&) {});
  receiver.SetJobPoster(&station);
  for (int i = 0; i < 3000; ++i) {
    std::string chunk = RandomBytes(random, 300, true);
    // Frames that look right but carry random codes and lengths.
    chunk += std::string("\0\0\0\xC1\x02", 5) + RandomBytes(random, 40);
    for (char c : chunk) receiver.Feed(static_cast<uint8_t>(c));
  }
  SUCCEED();
}

// Texts run from 0 to 39 bytes, and each one is parsed as a host message and as request data for
// each of the five codes.
TEST(Robustness, MalformedDatagramsAndRequestDataAreHarmless) {
  std::mt19937 random(99);
  for (int i = 0; i < 20000; ++i) {
    std::string text = RandomBytes(random, static_cast<size_t>(i % 40));
    platform::ParseHostMessage(text);
    for (const char* code : {"DC  ", "TC  ", "KHYQ", "LSCP", "ZSCP"}) dorvik::RequestLines(code, text);
  }
}

}  // namespace
