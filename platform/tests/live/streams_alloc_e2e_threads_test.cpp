// The live layer's audio paths on a private sound server allocate nothing once they run
// steadily, each counted on the thread its callback runs on: a record and a playback stream's IO
// threads, and libpulse's main-loop thread, where a record stream's samples and a tap's monitor
// streams arrive, and the tap's are mixed and handed out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "counting_allocator.h"
#include "kestrune_pulse/session.h"
#include "kestrune_pulse/streams.h"
#include "kestrune_pulse/tap_mixer.h"
#include "private_pulse_server.h"
#include "session_fixture.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using namespace kestrune::platform::live;
using kestrune::testing::ChildProcess;
using ThreadCounts = kestrune::testing::ThreadAllocationCounts;

// Counts every `every`-th call only: a window of counted calls spread over seconds.
class SparseCounts {
 public:
  explicit SparseCounts(int every) : every_(every) {}
  void Call() {
    if (calls_.fetch_add(1) % every_ == 0) counts.Take();
  }
  ThreadCounts counts;

 private:
  const int every_;
  std::atomic<int> calls_{0};
};

using kestrune::testing::WaitUntil;

class LiveLayerAllocations : public kestrune::testing::PrivateSessionTest {
 protected:
  // Noise on the speakers: what the microphone and a tap of the speakers hear.
  ChildProcess player{{"pacat", "--server=" + server.server(), "--device=speakers",
                       "--format=s16le", "--rate=48000", "--channels=2", "/dev/urandom"}};
};

TEST_F(LiveLayerAllocations, NothingOnTheIoThreadsOfARecordAndAPlaybackStream) {
  ThreadCounts recorded;
  ThreadCounts played;
  std::string error;
  auto record = RecordStream::Open(
      *session, "mic", {48000, 1},
      [&](const float*, size_t, const StreamTiming&) { recorded.Take(); }, error);
  ASSERT_TRUE(record) << error;
  auto playback = PlaybackStream::Open(
      *session, "speakers", {48000, 2}, [&](float*, size_t, const StreamTiming&) { played.Take(); },
      error);
  ASSERT_TRUE(playback) << error;
  EXPECT_TRUE(WaitUntil([&] { return recorded.Complete() && played.Complete(); }));
  record.reset();
  playback.reset();
  EXPECT_EQ(recorded.Steady(), 0);
  EXPECT_EQ(played.Steady(), 0);
}

TEST_F(LiveLayerAllocations, NothingOnLibpulsesThreadInATapsMix) {
  ASSERT_TRUE(WaitUntil([&] { return !session->CurrentSnapshot().playback_streams.empty(); }));
  const PlaybackStreamInfo stream = session->CurrentSnapshot().playback_streams.front();
  ThreadCounts mixed;
  std::atomic<int> heard{0};
  auto mixer =
      TapMixer::Open(*session, {48000, 2}, {"speakers.monitor", {{stream.index, stream.sink}}},
                     [&](const float* samples, size_t cycles, const uint64_t*) {
                       if (samples[0] != 0.0f || samples[cycles * 960 - 1] != 0.0f)
                         heard.fetch_add(1);
                       mixed.Take();
                     });
  EXPECT_TRUE(WaitUntil([&] { return mixed.Complete(); }));
  mixer.reset();
  EXPECT_EQ(mixed.Steady(), 0);
  EXPECT_GT(heard.load(), ThreadCounts::kWarm) << "the mix heard the player";
}

// A record stream whose IO thread stalls for longer than the second of backlog it keeps: the
// samples arriving meanwhile on libpulse's thread (counted there by a tap's mix, which runs on
// that thread) and the backlog the IO thread then delivers allocate nothing on either thread.
TEST_F(LiveLayerAllocations, NothingOnEitherThreadOfARecordStreamThroughAStall) {
  ASSERT_TRUE(WaitUntil([&] { return !session->CurrentSnapshot().playback_streams.empty(); }));
  const PlaybackStreamInfo stream = session->CurrentSnapshot().playback_streams.front();
  SparseCounts mixed(4);     // libpulse's thread, a count every fourth mix
  SparseCounts recorded(4);  // the IO thread, a count every fourth cycle
  std::atomic<bool> stalled{false};
  std::atomic<int> mixed_after_stall{0};
  auto mixer =
      TapMixer::Open(*session, {48000, 2}, {"speakers.monitor", {{stream.index, stream.sink}}},
                     [&](const float*, size_t, const uint64_t*) { mixed.Call(); });
  std::string error;
  auto record = RecordStream::Open(
      *session, "mic", {48000, 1},
      [&](const float*, size_t, const StreamTiming&) {
        recorded.Call();
        // Once both counts are past their warm-up: longer than the backlog kept, and once.
        if (recorded.counts.Taken() > ThreadCounts::kWarm &&
            mixed.counts.Taken() > ThreadCounts::kWarm && !stalled.exchange(true)) {
          std::this_thread::sleep_for(1300ms);
          mixed_after_stall.store(mixed.counts.Taken());
        }
      },
      error);
  ASSERT_TRUE(record) << error;
  EXPECT_TRUE(WaitUntil([&] { return recorded.counts.Complete() && mixed.counts.Complete(); }));
  record.reset();
  mixer.reset();
  ASSERT_TRUE(stalled.load());
  EXPECT_LT(mixed_after_stall.load(), ThreadCounts::kCalls)
      << "libpulse's thread counted throughout";
  EXPECT_EQ(mixed.counts.Steady(), 0) << "libpulse's thread";
  EXPECT_EQ(recorded.counts.Steady(), 0) << "the record stream's IO thread";
}

}  // namespace
