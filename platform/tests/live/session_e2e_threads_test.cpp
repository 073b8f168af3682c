// The live layer against a private sound server: the facts it reports, the changes it notices,
// audio through its streams, and an unreachable or vanishing server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrune_pulse/session.h"
#include "kestrune_pulse/streams.h"
#include "private_pulse_server.h"
#include "silent_server.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using namespace kestrune::platform::live;
using kestrune::testing::ChildProcess;
using kestrune::testing::PrivatePulseServer;
using kestrune::testing::runCommand;
using kestrune::testing::SilentServer;

// What the session's callbacks reported, for a test thread to wait on.
struct Reports {
  // Guards the fields below, which the callbacks write while a test thread waits or reads.
  std::mutex mutex;
  std::condition_variable cv;
  unsigned changes = 0;
  int gone = 0;
  std::string reason;

  // The callbacks capture `this`, so the Reports object must stay in place and outlive the session
  // that holds them.
  Session::Callbacks Callbacks() {
    return {[this](unsigned c) {
              std::lock_guard lock(mutex);
              // Bits pile up until Take() clears them, so a change reported before a test starts
              // to wait is not lost.
              changes |= c;
              cv.notify_all();
            },
            [this](const std::string& r) {
              std::lock_guard lock(mutex);
              ++gone;
              reason = r;
              cv.notify_all();
            }};
  }
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    // The predicate runs with the mutex held: it may read the fields directly but must not call
    // Take(), which would lock again. It is evaluated at the start, after a wake-up and at the
    // timeout.
    return cv.wait_for(lock, timeout, pred);
  }
  unsigned Take() {
    std::lock_guard lock(mutex);
    // Reading and clearing under one lock means no report can slip in between and be wiped unseen.
    return std::exchange(changes, 0u);
  }
};

using kestrune::testing::WaitUntil;

// The result points into `devices` and is good only while that vector lives unchanged; null means
// no device has the name.
const Device* Find(const std::vector<Device>& devices, const std::string& name) {
  for (const auto& d : devices)
    if (d.name == name) return &d;
  return nullptr;
}

// A temporary file of `samples` as they are in memory (raw PCM for pacat); its path.
template <typename Sample>
std::string RawFile(const std::vector<Sample>& samples) {
  char pattern[] = "/tmp/kestrune-tone-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("cannot make a temporary file");
  close(fd);
  std::ofstream(pattern, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(Sample)));
  return pattern;
}

// Gives each test a fresh server and a session connected to it. A failed connect ends the test in
// SetUp, so test bodies can use `session` without checking it.
class LiveSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    session = Session::Connect(server.server(), 10s, reports.Callbacks(), error);
    ASSERT_TRUE(session) << error;
  }
  std::string pactl(std::vector<std::string> args) {
    args.insert(args.begin(), {"pactl", "--server=" + server.server()});
    int status = 0;
    std::string out = runCommand(args, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  // The order matters: members are destroyed in reverse, so the session goes first, then the
  // reports its callbacks write to, and the server last.
  PrivatePulseServer server;
  Reports reports;
  std::unique_ptr<Session> session;
};

TEST_F(LiveSession, SnapshotHoldsOutputsInputsWithoutMonitorsAndTheDefaults) {
  Snapshot facts = session->CurrentSnapshot();
  // The devices' own sample format: PulseAudio's default, or the float samples PipeWire's graph
  // runs in.
  const SampleEncoding encoding = server.kind() == kestrune::pulse::ServerKind::kPipeWire
                                      ? SampleEncoding::kFloat32
                                      : SampleEncoding::kInt16;
  ASSERT_EQ(facts.outputs.size(), 2u);
  const Device* speakers = Find(facts.outputs, "speakers");
  const Device* room = Find(facts.outputs, "room");
  ASSERT_TRUE(speakers && room);
  EXPECT_EQ(speakers->description, "Speakers");
  EXPECT_EQ(speakers->bus, "pci");
  EXPECT_EQ(speakers->transport, Transport::kBuiltIn);
  EXPECT_EQ(speakers->format, (SampleFormat{encoding, 48000, 2}));
  EXPECT_EQ(room->description, "Room");
  EXPECT_EQ(room->transport, Transport::kVirtualDevice);
  EXPECT_EQ(room->format.sample_rate, 44100u);

  ASSERT_EQ(facts.inputs.size(), 1u) << "monitors must not be inputs";
  EXPECT_EQ(facts.inputs[0].name, "mic");
  EXPECT_EQ(facts.inputs[0].description, "Microphone");
  EXPECT_EQ(facts.inputs[0].transport, Transport::kBuiltIn);
  EXPECT_EQ(facts.inputs[0].format, (SampleFormat{encoding, 48000, 1}));

  EXPECT_EQ(facts.default_output, "speakers");
  EXPECT_EQ(facts.default_input, "mic");
  EXPECT_TRUE(facts.playback_streams.empty());
}

TEST(Transport, FollowsTheDeviceBus) {
  EXPECT_EQ(TransportFromBus("usb"), Transport::kUsb);
  EXPECT_EQ(TransportFromBus("bluetooth"), Transport::kBluetooth);
  EXPECT_EQ(TransportFromBus("pci"), Transport::kBuiltIn);
  EXPECT_EQ(TransportFromBus("isa"), Transport::kBuiltIn);
  EXPECT_EQ(TransportFromBus(""), Transport::kVirtualDevice);
}

TEST_F(LiveSession, SwitchingTheDefaultOutputReportsADefaultsChangeOnly) {
  pactl({"set-default-sink", "room"});
  // Tests one bit of the mask, so other changes reported alongside do not disturb the wait.
  ASSERT_TRUE(reports.WaitFor([&] { return reports.changes & kDefaultsChanged; }));
  EXPECT_EQ(session->CurrentSnapshot().default_output, "room");
  std::this_thread::sleep_for(200ms);  // any further report would arrive by now
  EXPECT_EQ(reports.Take() & kDevicesChanged, 0u);
}

TEST_F(LiveSession, AddingAndRemovingADeviceReportsADevicesChange) {
  std::string module = pactl({"load-module", "module-null-sink", "sink_name=extra"});
  ASSERT_TRUE(reports.WaitFor([&] { return reports.changes & kDevicesChanged; }));
  EXPECT_TRUE(Find(session->CurrentSnapshot().outputs, "extra"));
  EXPECT_EQ(session->CurrentSnapshot().inputs.size(), 1u) << "its monitor is no input";
  // Take() also clears the devices bit left by the load; otherwise the wait after the unload would
  // succeed at once on that old report.
  EXPECT_EQ(reports.Take() & kDefaultsChanged, 0u);

  // load-module prints the new module's index and a newline; only the index may go back to pactl.
  pactl({"unload-module", module.substr(0, module.find('\n'))});
  ASSERT_TRUE(reports.WaitFor([&] { return reports.changes & kDevicesChanged; }));
  EXPECT_FALSE(Find(session->CurrentSnapshot().outputs, "extra"));
}

TEST_F(LiveSession, APlayingChildIsAStreamOfAClientWithItsProcessId) {
  // /dev/zero never ends, so the player keeps its stream open with silence until its destructor
  // stops it.
  ChildProcess player({"pacat", "-p", "--server=" + server.server(), "-d", "room", "--raw"},
                      "/dev/zero");
  // A stream names its client by index only, so the process id is found by joining the two lists.
  // A corked stream, one that is paused, does not count as playing.
  auto playing = [&] {
    Snapshot facts = session->CurrentSnapshot();
    for (const auto& stream : facts.playback_streams)
      for (const auto& client : facts.clients)
        if (client.index == stream.client && client.process_id == player.pid() && !stream.corked &&
            client.binary_name == "pacat")
          return true;
    return false;
  };
  ASSERT_TRUE(reports.WaitFor([&] { return playing(); }))
      << "no stream of process " << player.pid();
  // The snapshot holds the stream a moment before the dispatch thread reports the change.
  EXPECT_TRUE(reports.WaitFor([&] { return reports.changes & kStreamsChanged; }));
  // Ties the stream to the device asked for with -d: its sink must be the index the same session
  // lists for the room.
  EXPECT_EQ(session->CurrentSnapshot().playback_streams.at(0).sink,
            Find(session->CurrentSnapshot().outputs, "room")->index);
}

// A tone played through a playback stream on the speakers comes back through a record stream on
// the microphone, in 10 ms cycles.
TEST_F(LiveSession, ARecordStreamHearsWhatAPlaybackStreamPlays) {
  constexpr double kTwoPi = 6.283185307179586;
  std::mutex mutex;
  std::vector<float> heard;
  std::vector<size_t> cycle_sizes;
  uint64_t last_host_time = 0;
  bool times_increase = true;
  std::string error;
  auto recorder = RecordStream::Open(
      *session, "mic", {48000, 1},
      [&](const float* samples, size_t frames, const StreamTiming& timing) {
        std::lock_guard lock(mutex);
        heard.insert(heard.end(), samples, samples + frames);
        cycle_sizes.push_back(frames);
        // Equal times fail too: the host time must rise strictly from one cycle to the next,
        // starting above 0.
        if (timing.host_time_ns <= last_host_time) times_increase = false;
        last_host_time = timing.host_time_ns;
      },
      error);
  ASSERT_TRUE(recorder) << error;
  // The recorder must be delivering before the tone starts, or the wait for its first audio could
  // swallow part of the one second played.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return !cycle_sizes.empty();
  })) << "no first cycle";
  // Counts frames across callbacks, so the sine runs on without a jump where one buffer ends and
  // the next begins; a jump would add false zero crossings.
  uint64_t phase = 0;
  auto player = PlaybackStream::Open(
      *session, "speakers", {48000, 2},
      [&](float* samples, size_t frames, const StreamTiming&) {
        for (size_t i = 0; i < frames; ++i, ++phase)
          samples[2 * i] = samples[2 * i + 1] =
              float(0.5 * std::sin(kTwoPi * 1000.0 * double(phase) / 48000));
      },
      error);
  ASSERT_TRUE(player) << error;
  std::this_thread::sleep_for(1s);
  // The checks below read the vectors without the mutex, so both streams are closed first.
  player.reset();
  recorder.reset();

  // 24000 samples are half a second at 48000 Hz, well under the second of playing, which leaves
  // room for a slow start.
  ASSERT_GT(heard.size(), 24000u);
  // 480 frames at 48000 Hz make the 10 ms cycle.
  for (size_t frames : cycle_sizes) ASSERT_EQ(frames, 480u);
  EXPECT_TRUE(times_increase);
  // The last tenth of a second that is all tone: its level and its zero crossings.
  size_t window = 4800;
  size_t best = 0;
  double best_energy = 0;
  // Slides a 100 ms window in 10 ms steps and keeps the one with the most energy, which leaves out
  // the silence around the tone. On a tie the earlier window stays.
  for (size_t at = 0; at + window <= heard.size(); at += 480) {
    double e = 0;
    for (size_t i = at; i < at + window; ++i) e += double(heard[i]) * heard[i];
    if (e > best_energy) best_energy = e, best = at;
  }
  // A sine's RMS level is its peak over the square root of two: 0.5 gives about 0.354, so the path
  // must neither amplify nor weaken the tone.
  EXPECT_NEAR(std::sqrt(best_energy / double(window)), 0.5 / std::sqrt(2.0), 0.01);
  int crossings = 0;
  for (size_t i = best + 1; i < best + window; ++i)
    crossings += (heard[i - 1] < 0) != (heard[i] < 0);
  // 1 kHz has 100 periods in the window and crosses zero twice in each, hence 200; the slack
  // covers the window's edges and a little noise.
  EXPECT_NEAR(crossings, 200, 4);
}

// A player that asks for no latency (pacat's default, two seconds) lets a null sink render two
// seconds a block, and a stream that asks for 10 ms afterwards gets nothing until that block has
// played, unless the sink is made to start again from now. A record stream on the sink's monitor,
// and on the microphone remapped from it, hears the player at once: the audio missing from its
// start (the time to its first cycle plus the silence before the tone) stays under 100 ms.
TEST_F(LiveSession, ARecordStreamOnASinkThatRenderedFarAheadHearsItsSoundAtOnce) {
  std::vector<int16_t> tone(48000 * 30 * 2);
  for (size_t f = 0; f < tone.size() / 2; ++f)
    tone[2 * f] = tone[2 * f + 1] =
        static_cast<int16_t>(8000 * std::sin(6.283185307179586 * 440.0 * double(f) / 48000));
  const std::string pattern = RawFile(tone);
  ChildProcess player({"pacat", "-p", "--server=" + server.server(), "-d", "speakers", "--raw",
                       "--format=s16le", "--rate=48000", "--channels=2"},
                      pattern);
  ASSERT_TRUE(
      reports.WaitFor([&] { return !session->CurrentSnapshot().playback_streams.empty(); }));
  for (const char* source : {"speakers.monitor", "mic"}) {
    SCOPED_TRACE(source);
    // The player's start, or the last recorder's end, has the sink render a block of two seconds.
    std::this_thread::sleep_for(200ms);
    std::mutex mutex;
    size_t silent_frames = 0;
    bool sounded = false;
    std::optional<std::chrono::steady_clock::time_point> first_cycle;
    std::string error;
    const uint32_t channels = std::string(source) == "mic" ? 1 : 2;
    auto recorder = RecordStream::Open(
        *session, source, {48000, channels},
        [&](const float* samples, size_t frames, const StreamTiming&) {
          std::lock_guard lock(mutex);
          if (!first_cycle) first_cycle = std::chrono::steady_clock::now();
          if (sounded) return;
          for (size_t i = 0; i < frames * channels; ++i)
            if (std::fabs(samples[i]) > 0.05f) {
              silent_frames += i / channels;
              sounded = true;
              return;
            }
          silent_frames += frames;
        },
        error);
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(recorder) << error;
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mutex);
      return sounded;
    })) << "the player was never heard";
    recorder.reset();
    const auto missing =
        std::chrono::duration_cast<std::chrono::milliseconds>(*first_cycle - opened) +
        std::chrono::milliseconds(silent_frames * 1000 / 48000);
    EXPECT_LT(missing, 100ms);
  }
  std::filesystem::remove(pattern);
}

// A player of float samples beyond full scale drives the speakers beyond it: PulseAudio's 16-bit
// null sink clips the mix, PipeWire's float graph does not. What a record stream delivers stays
// within full scale on both (the library refuses samples beyond it), clipped there.
TEST_F(LiveSession, ARecordStreamDeliversSamplesWithinFullScale) {
  std::vector<float> tone(48000 * 10);
  for (size_t f = 0; f < tone.size(); ++f)
    tone[f] = 1.5f * float(std::sin(6.283185307179586 * 440.0 * double(f) / 48000));
  const std::string pattern = RawFile(tone);
  ChildProcess player({"pacat", "-p", "--server=" + server.server(), "-d", "speakers", "--raw",
                       "--format=float32le", "--rate=48000", "--channels=1"},
                      pattern);
  std::mutex mutex;
  float loudest = 0;
  size_t frames_heard = 0;
  std::string error;
  auto recorder = RecordStream::Open(
      *session, "mic", {48000, 1},
      [&](const float* samples, size_t frames, const StreamTiming&) {
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < frames; ++i) loudest = std::max(loudest, std::fabs(samples[i]));
        if (loudest > 0.5f) frames_heard += frames;
      },
      error);
  ASSERT_TRUE(recorder) << error;
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return frames_heard >= 48000 / 2;
  })) << "the player was never heard";
  recorder.reset();
  std::filesystem::remove(pattern);
  EXPECT_LE(loudest, 1.0f);
  EXPECT_GT(loudest, 0.99f);  // clipped at full scale, not scaled down
}

TEST(LiveSessionFaults, AnUnreachableServerFailsFastWithOneLine) {
  // One address fails over a Unix socket, the other over TCP, and both must give the same form of
  // message.
  for (std::string server : {"unix:/nonexistent/kestrune/native", "tcp:127.0.0.1:1"}) {
    Reports reports;
    std::string error;
    auto started = std::chrono::steady_clock::now();
    auto session = Session::Connect(server, 3s, reports.Callbacks(), error);
    EXPECT_FALSE(session);
    // Staying below the timeout passed to Connect shows that the refusal itself ended the attempt,
    // not the timer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_NE(error.find("cannot reach sound server \"" + server + "\""), std::string::npos)
        << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// A socket that accepts the connection but never speaks: the session gives up at its timeout.
TEST(LiveSessionFaults, AServerThatNeverAnswersTimesOut) {
  SilentServer silent;
  ASSERT_TRUE(silent.Listening());

  Reports reports;
  std::string error;
  auto started = std::chrono::steady_clock::now();
  auto session = Session::Connect(silent.Address(), 500ms, reports.Callbacks(), error);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(session);
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 2s);
  EXPECT_NE(error.find("no answer within 500 ms"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

TEST_F(LiveSession, AServerKilledUnderRunningStreamsIsReportedOnceAndNothingHangs) {
  // Atomic because the stream callbacks count on another thread while the test polls.
  std::atomic<int> cycles{0};
  std::atomic<int> played{0};
  std::string error;
  auto recorder = RecordStream::Open(
      *session, "mic", {48000, 1},
      [&](const float*, size_t, const StreamTiming&) { cycles.fetch_add(1); }, error);
  ASSERT_TRUE(recorder) << error;
  auto player = PlaybackStream::Open(
      *session, "speakers", {48000, 2},
      [&](float*, size_t, const StreamTiming&) { played.fetch_add(1); }, error);
  ASSERT_TRUE(player) << error;
  // Both streams must be moving audio before the kill, or the test would only cover streams that
  // are still starting.
  ASSERT_TRUE(WaitUntil([&] { return cycles.load() > 5 && played.load() > 5; }));
  server.kill();
  ASSERT_TRUE(reports.WaitFor([&] { return reports.gone > 0; }));
  // Leaves time for a second report, which the count of exactly one would then catch.
  std::this_thread::sleep_for(200ms);
  // WaitFor has released the mutex, so it is taken again to read the fields directly. Declared
  // after the streams, the lock is released before they are destroyed.
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.gone, 1);
  EXPECT_NE(reports.reason.find("went away"), std::string::npos) << reports.reason;
  EXPECT_EQ(reports.reason.find('\n'), std::string::npos);
  EXPECT_TRUE(session->Gone());
  // Each stream must notice the loss by itself, as the test tells neither of them.
  EXPECT_TRUE(recorder->Failed());
  EXPECT_TRUE(player->Failed());
}

}  // namespace
