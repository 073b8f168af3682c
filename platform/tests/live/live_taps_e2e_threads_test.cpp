// Process taps and aggregate devices on the live machine, through the platform's C calls on a
// private sound server, with real playing processes (pacat children): what a tap hears of them,
// how it follows streams and exclusion updates, what a muting tap holds back from the speakers
// (the fixture's microphone hears the speakers), a tapped process that ends, and a server that
// goes away under a running tap.
#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>
#include <kestrune_platform/tap_description.h>
#include <mach/mach_time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aggregate_description.h"
#include "live_world.h"
#include "private_pulse_server.h"
#include "world_fixture.h"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::ChildProcess;
using kestrune::testing::PrivatePulseServer;
using test::Address;
using test::Listed;
using test::LiveWorldFile;
using test::Read;
using test::ReadList;
using test::WaitUntil;
using testing::Tapped;

constexpr double kRate = 48000;
constexpr float kLevel = 0.25f;    // every tone's amplitude
constexpr size_t kWindow = 24000;  // half a second: a whole number of periods of every tone

// The amplitude of one frequency in `samples`.
double Amplitude(const std::vector<float>& samples, double frequency) {
  double c = 0;
  double s = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double phase = 2 * M_PI * frequency * static_cast<double>(i) / kRate;
    c += samples[i] * std::cos(phase);
    s += samples[i] * std::sin(phase);
  }
  return 2 * std::sqrt(c * c + s * s) / static_cast<double>(std::max<size_t>(samples.size(), 1));
}

// Records the first channel of what an IOProc's input brings, and counts cycles whose buffers or
// time stamps are not what the device promised.
struct Recorder {
  UInt32 channels = 2;
  UInt32 frames = 480;
  std::mutex mutex;
  std::vector<float> samples;
  std::atomic<int> cycles{0};
  std::atomic<int> bad{0};
  double last_sample = -1;  // the IOProc's thread only
  uint64_t last_host = 0;

  static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                       const AudioTimeStamp* input_time, AudioBufferList*, const AudioTimeStamp*,
                       void* data) {
    auto* self = static_cast<Recorder*>(data);
    if (input == nullptr || input->mNumberBuffers != 1 ||
        input->mBuffers[0].mNumberChannels != self->channels ||
        input->mBuffers[0].mDataByteSize != self->frames * self->channels * sizeof(float)) {
      self->bad.fetch_add(1);
      return noErr;
    }
    // Whole cycles in order, each captured (played on the sink) before its call.
    if ((self->last_sample >= 0 && input_time->mSampleTime != self->last_sample + self->frames) ||
        input_time->mHostTime < self->last_host || input_time->mHostTime > mach_absolute_time())
      self->bad.fetch_add(1);
    self->last_sample = input_time->mSampleTime;
    self->last_host = input_time->mHostTime;
    const auto* in = static_cast<const float*>(input->mBuffers[0].mData);
    {
      std::lock_guard lock(self->mutex);
      for (UInt32 f = 0; f < self->frames; ++f) self->samples.push_back(in[f * self->channels]);
    }
    self->cycles.fetch_add(1);
    return noErr;
  }

  size_t Count() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  // The latest window of samples (fewer while fewer came).
  std::vector<float> Latest() {
    std::lock_guard lock(mutex);
    const size_t from = samples.size() > kWindow ? samples.size() - kWindow : 0;
    return {samples.begin() + static_cast<std::ptrdiff_t>(from), samples.end()};
  }
  // The next whole window from now.
  std::vector<float> Next() {
    const size_t from = Count();
    EXPECT_TRUE(WaitUntil([&] { return Count() >= from + kWindow; }));
    std::lock_guard lock(mutex);
    if (samples.size() < from + kWindow) return {};
    return {samples.begin() + static_cast<std::ptrdiff_t>(from),
            samples.begin() + static_cast<std::ptrdiff_t>(from + kWindow)};
  }
  // Waits until a window holds each tone at the tones' level, within 0.02, and gives that window.
  // A level check judges the first such window rather than the next one: while a tap's monitors
  // change or a loaded machine delays one, a stream that stays tapped may miss a moment, and the
  // mixer fills it with silence.
  bool AwaitLevel(double frequency, double other = 0, std::vector<float>* window = nullptr) {
    std::vector<float> latest;
    const bool at_level = WaitUntil([&] {
      latest = Latest();
      return latest.size() >= kWindow && std::abs(Amplitude(latest, frequency) - kLevel) <= 0.02 &&
             (other == 0 || std::abs(Amplitude(latest, other) - kLevel) <= 0.02);
    });
    if (!at_level)
      ADD_FAILURE() << frequency << " Hz at " << Amplitude(latest, frequency) << ", " << other
                    << " Hz at " << (other == 0 ? 0.0 : Amplitude(latest, other));
    if (window != nullptr) *window = latest;
    return at_level;
  }
  // Waits until the latest window holds `frequency` at the tones' level (or, `heard` false, no
  // longer holds it at all).
  bool Await(double frequency, bool heard) {
    return WaitUntil([&] {
      const std::vector<float> latest = Latest();
      if (latest.size() < kWindow) return false;
      const double amplitude = Amplitude(latest, frequency);
      return heard ? amplitude > 0.8 * kLevel : amplitude < 0.005;
    });
  }
};

// An IOProc recording a device's input while this object lives.
class Running {
 public:
  Running(AudioObjectID device, Recorder& recorder) : device_(device) {
    EXPECT_EQ(AudioDeviceCreateIOProcID(device, &Recorder::Proc, &recorder, &id_), noErr);
    EXPECT_EQ(AudioDeviceStart(device, id_), noErr);
  }
  ~Running() { Stop(); }
  void Stop() {
    if (id_ == nullptr) return;
    EXPECT_EQ(AudioDeviceStop(device_, id_), noErr);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(device_, id_), noErr);
    id_ = nullptr;
  }

 private:
  AudioObjectID device_;
  AudioDeviceIOProcID id_ = nullptr;
};

class LiveTaps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PrivatePulseServer();
    world_ = new LiveWorldFile(server_->server());
    char pattern[] = "/tmp/kestrune-live-tones-XXXXXX";
    tones_ = new std::string(mkdtemp(pattern));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete world_;
    world_ = nullptr;
    std::filesystem::remove_all(*tones_);
    delete tones_;
  }

  void SetUp() override {
    world_->Use(server_->server());
    ASSERT_TRUE(WaitUntil([] { return Listed("speakers"); })) << server_->log();
  }

  // A tone file for pacat: stereo float at 48 kHz.
  static std::string Tone(double frequency, double seconds) {
    const std::string path = *tones_ + "/" + std::to_string(static_cast<int>(frequency)) + "-" +
                             std::to_string(static_cast<int>(seconds * 1000)) + ".raw";
    if (std::filesystem::exists(path)) return path;
    std::vector<float> samples(static_cast<size_t>(seconds * kRate) * 2);
    for (size_t f = 0; f < samples.size() / 2; ++f)
      samples[2 * f] = samples[2 * f + 1] =
          kLevel *
          static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(f) / kRate));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return path;
  }

  // A process playing a tone on the speakers of `server`.
  static std::unique_ptr<ChildProcess> Play(double frequency, double seconds = 30,
                                            const std::string& server = server_->server()) {
    // Through the socket, not shared memory: the daemon (PulseAudio 16) sometimes aborted on a
    // player's shared-memory blocks as players ended whose streams a muting tap had moved and given
    // back.
    const std::string config = *tones_ + "/client.conf";
    if (!std::filesystem::exists(config)) std::ofstream(config) << "enable-shm = no\n";
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        "env", "PULSE_CLIENTCONFIG=" + config, "pacat", "--server=" + server, "--device=speakers",
        "--format=float32le", "--rate=48000", "--channels=2", Tone(frequency, seconds)});
  }

  // The audio process object of a playing process, once the machine lists it.
  static AudioObjectID ProcessObject(pid_t pid) {
    AudioObjectID object = 0;
    EXPECT_TRUE(WaitUntil([&] {
      AudioObjectPropertyAddress address =
          Address(kAudioHardwarePropertyTranslatePIDToProcessObject);
      UInt32 size = sizeof object;
      return AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof pid, &pid, &size,
                                        &object) == noErr &&
             object != kAudioObjectUnknown;
    }));
    return object;
  }

  static PrivatePulseServer* server_;
  static LiveWorldFile* world_;
  static std::string* tones_;
};

PrivatePulseServer* LiveTaps::server_ = nullptr;
LiveWorldFile* LiveTaps::world_ = nullptr;
std::string* LiveTaps::tones_ = nullptr;

TEST_F(LiveTaps, AProcessTapHearsItsProcessAtItsLevelAndNotAnother) {
  auto a = Play(440);
  auto b = Play(1000);
  const AudioObjectID a_object = ProcessObject(a->pid());
  ProcessObject(b->pid());
  TapDescription description = TapDescription::WithProcesses({a_object}, CFSTR("speakers"), 0);
  description.setPrivate(true);
  Tapped tapped(description);
  AudioStreamBasicDescription format{};
  ASSERT_EQ(Read(tapped.tap, kAudioTapPropertyFormat, format), noErr);
  EXPECT_EQ(format.mSampleRate, 48000.0);
  EXPECT_EQ(format.mChannelsPerFrame, 2u);
  EXPECT_NE(format.mFormatFlags & kAudioFormatFlagIsFloat, 0u);

  Recorder recorder;
  Running running(tapped.aggregate, recorder);
  ASSERT_TRUE(recorder.Await(440, true)) << recorder.cycles.load() << " cycles";
  const std::vector<float> heard = recorder.Next();
  EXPECT_NEAR(Amplitude(heard, 440), kLevel, 0.02);
  EXPECT_LT(Amplitude(heard, 1000), 0.005);
  running.Stop();
  EXPECT_EQ(recorder.bad.load(), 0);
}

TEST_F(LiveTaps, AGlobalTapHearsAllButTheExcludedFollowingNewStreamsAndExclusionUpdates) {
  auto a = Play(440);
  auto b = Play(1000);
  const AudioObjectID a_object = ProcessObject(a->pid());
  const AudioObjectID b_object = ProcessObject(b->pid());
  TapDescription description = TapDescription::ExcludingProcesses({a_object}, CFSTR("speakers"), 0);
  description.setPrivate(true);
  Tapped tapped(description);
  Recorder recorder;
  Running running(tapped.aggregate, recorder);
  ASSERT_TRUE(recorder.Await(1000, true));
  std::vector<float> heard = recorder.Next();
  EXPECT_NEAR(Amplitude(heard, 1000), kLevel, 0.02);
  EXPECT_LT(Amplitude(heard, 440), 0.005);

  // A process that starts playing under the running tap is heard.
  auto c = Play(2000);
  EXPECT_TRUE(recorder.Await(2000, true));

  // The exclusion list changes on the running tap: now b is left out and a is heard.
  description.setProcesses({b_object});
  CATapDescription* native = description.native();
  AudioObjectPropertyAddress address = Address(kAudioTapPropertyDescription);
  ASSERT_EQ(AudioObjectSetPropertyData(tapped.tap, &address, 0, nullptr, sizeof native, &native),
            noErr);
  ASSERT_TRUE(recorder.Await(1000, false));
  // The stream now tapped may come a moment after the one let go has gone: PipeWire's session
  // manager links its monitor first.
  ASSERT_TRUE(recorder.Await(440, true));
  // Then every stream tapped now plays at its level.
  EXPECT_TRUE(recorder.AwaitLevel(440, 2000, &heard));
  EXPECT_LT(Amplitude(heard, 1000), 0.005);
  running.Stop();
  EXPECT_EQ(recorder.bad.load(), 0);
}

TEST_F(LiveTaps, AMutingTapHoldsItsProcessOffTheSpeakersWhileItExists) {
  auto a = Play(440);
  const AudioObjectID a_object = ProcessObject(a->pid());
  Recorder microphone;
  microphone.channels = 1;
  Running listening(test::DeviceForUid("mic"), microphone);
  ASSERT_TRUE(microphone.Await(440, true));

  TapDescription description = TapDescription::WithProcesses({a_object}, CFSTR("speakers"), 0);
  description.setPrivate(true);
  description.setMuteBehavior(TapMuteBehavior::kMutedWhenTapped);
  Tapped tapped(description);
  // Held back as soon as the tap exists; the tap still hears it at its level.
  EXPECT_TRUE(microphone.Await(440, false));
  Recorder recorder;
  Running running(tapped.aggregate, recorder);
  ASSERT_TRUE(recorder.Await(440, true));
  EXPECT_TRUE(recorder.AwaitLevel(440));
  EXPECT_LT(Amplitude(microphone.Next(), 440), 0.005);
  // The process stays listed as a process of the speakers' machine while held.
  EXPECT_EQ(ProcessObject(a->pid()), a_object);

  running.Stop();
  tapped.Destroy();
  EXPECT_TRUE(microphone.Await(440, true));
  EXPECT_EQ(recorder.bad.load(), 0);
}

TEST_F(LiveTaps, ATappedProcessThatEndsLeavesItsTapRunningInSilence) {
  auto a = Play(440, 4.0);
  const AudioObjectID a_object = ProcessObject(a->pid());
  TapDescription description = TapDescription::WithProcesses({a_object}, CFSTR("speakers"), 0);
  description.setPrivate(true);
  description.setMuteBehavior(TapMuteBehavior::kMutedWhenTapped);
  Tapped tapped(description);
  Recorder recorder;
  Running running(tapped.aggregate, recorder);
  ASSERT_TRUE(recorder.Await(440, true));
  EXPECT_EQ(a->wait(), 0);
  EXPECT_TRUE(WaitUntil([&] {
    const std::vector<AudioObjectID> listed =
        ReadList(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    return std::find(listed.begin(), listed.end(), a_object) == listed.end();
  }));
  // The cycles go on, silent.
  EXPECT_TRUE(recorder.Await(440, false));
  const int cycles = recorder.cycles.load();
  EXPECT_TRUE(WaitUntil([&] { return recorder.cycles.load() >= cycles + 20; }));
  running.Stop();
  tapped.Destroy();
  EXPECT_EQ(recorder.bad.load(), 0);
}

TEST_F(LiveTaps, AServerKilledUnderARunningTapEndsWithoutHanging) {
  PrivatePulseServer doomed;
  world_->Use(doomed.server());
  ASSERT_TRUE(WaitUntil([] { return Listed("speakers"); }));
  auto a = Play(440, 30, doomed.server());
  TapDescription description =
      TapDescription::WithProcesses({ProcessObject(a->pid())}, CFSTR("speakers"), 0);
  description.setPrivate(true);
  description.setMuteBehavior(TapMuteBehavior::kMutedWhenTapped);
  Tapped tapped(description);
  Recorder recorder;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(tapped.aggregate, &Recorder::Proc, &recorder, &id), noErr);
  ASSERT_EQ(AudioDeviceStart(tapped.aggregate, id), noErr);
  ASSERT_TRUE(recorder.Await(440, true));

  ::testing::internal::CaptureStderr();
  doomed.kill();
  EXPECT_TRUE(WaitUntil([] {
    AudioObjectID device = 0;
    return Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device) ==
           kAudioHardwareNotRunningError;
  }));
  // Stopping, destroying the IOProc, the aggregate device and the tap return (the test's own
  // timeout would catch a hang), and no cycle comes after.
  AudioDeviceStop(tapped.aggregate, id);
  AudioDeviceDestroyIOProcID(tapped.aggregate, id);
  const int after = recorder.cycles.load();
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(tapped.aggregate), noErr);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tapped.tap), noErr);
  tapped.aggregate = tapped.tap = 0;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder.cycles.load(), after);
  testing::CheckWorldNow();
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace kestrune::platform
