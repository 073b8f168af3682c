// The live machine through the platform's C calls, on a private sound server: its devices and
// defaults, the listeners the server's changes fire, IOProcs on its devices, and a server that
// cannot be reached or goes away.
#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>
#include <kestrune_platform/running_applications.h>
#include <mach/mach_time.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "engine_fixture.h"
#include "live_world.h"
#include "private_pulse_server.h"
#include "silent_server.h"
#include "world_fixture.h"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::ChildProcess;
using kestrune::testing::PrivatePulseServer;
using kestrune::testing::runCommand;
using kestrune::testing::SilentServer;
using test::Address;
using test::DeviceForUid;
using test::Read;
using test::ReadList;
using test::ReadString;

using test::Listed;
using test::LiveWorldFile;
using test::WaitUntil;

// Every test runs on a live world: the process starts on the suite's private server, and tests
// that need another server switch the world file.
class LiveMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PrivatePulseServer();
    world_ = new LiveWorldFile(server_->server());
  }
  static void TearDownTestSuite() {
    delete server_;  // the machine reports its server gone; nothing else uses it any more
    server_ = nullptr;
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    world_->Use(server_->server());
    ASSERT_TRUE(WaitUntil([] { return Listed("speakers"); })) << server_->log();
  }

  std::string Pactl(std::vector<std::string> args) {
    args.insert(args.begin(), {"pactl", "--server=" + server_->server()});
    int status = 0;
    std::string out = runCommand(args, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  static PrivatePulseServer* server_;
  static LiveWorldFile* world_;
};

PrivatePulseServer* LiveMachine::server_ = nullptr;
LiveWorldFile* LiveMachine::world_ = nullptr;

// What fired, by selector, on the system object.
struct Fired {
  std::mutex mutex;
  std::map<AudioObjectPropertySelector, int> counts;

  static OSStatus Listener(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress* addresses,
                           void* data) {
    auto* fired = static_cast<Fired*>(data);
    std::lock_guard lock(fired->mutex);
    for (UInt32 i = 0; i < count; ++i) ++fired->counts[addresses[i].mSelector];
    return noErr;
  }
  std::map<AudioObjectPropertySelector, int> Take() {
    testing::FlushNotifications();
    std::lock_guard lock(mutex);
    return std::exchange(counts, {});
  }
  int Count(AudioObjectPropertySelector selector) {
    std::lock_guard lock(mutex);
    return counts.count(selector) ? counts[selector] : 0;
  }
};

constexpr AudioObjectPropertySelector kSystemSelectors[] = {
    kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultOutputDevice,
    kAudioHardwarePropertyDefaultInputDevice, kAudioHardwarePropertyProcessObjectList};

class Listening {
 public:
  Listening() {
    for (AudioObjectPropertySelector selector : kSystemSelectors) {
      AudioObjectPropertyAddress address = Address(selector);
      EXPECT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, &Fired::Listener,
                                               &fired),
                noErr);
    }
  }
  ~Listening() {
    for (AudioObjectPropertySelector selector : kSystemSelectors) {
      AudioObjectPropertyAddress address = Address(selector);
      AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &address, &Fired::Listener,
                                        &fired);
    }
    testing::FlushNotifications();
  }
  Fired fired;
};

TEST_F(LiveMachine, ListsTheServersDevicesWithTheirNamesTransportsFormatsAndDefaults) {
  std::vector<AudioObjectID> devices =
      ReadList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  std::vector<std::string> uids;
  for (AudioObjectID device : devices)
    uids.push_back(ReadString(device, kAudioDevicePropertyDeviceUID));
  EXPECT_EQ(uids, (std::vector<std::string>{"speakers", "room", "mic"}));

  struct Expected {
    const char* uid;
    const char* name;
    UInt32 transport;
    AudioObjectPropertyScope scope;
    Float64 rate;
    UInt32 channels;
  };
  for (const Expected& e : {
           Expected{"speakers", "Speakers", kAudioDeviceTransportTypeBuiltIn,
                    kAudioObjectPropertyScopeOutput, 48000, 2},
           Expected{"room", "Room", kAudioDeviceTransportTypeVirtual,
                    kAudioObjectPropertyScopeOutput, 44100, 2},
           Expected{"mic", "Microphone", kAudioDeviceTransportTypeBuiltIn,
                    kAudioObjectPropertyScopeInput, 48000, 1},
       }) {
    SCOPED_TRACE(e.uid);
    AudioObjectID device = DeviceForUid(e.uid);
    EXPECT_EQ(ReadString(device, kAudioObjectPropertyName), e.name);
    UInt32 transport = 0;
    EXPECT_EQ(Read(device, kAudioDevicePropertyTransportType, transport), noErr);
    EXPECT_EQ(transport, e.transport);
    AudioStreamBasicDescription format{};
    ASSERT_EQ(Read(device, kAudioDevicePropertyStreamFormat, format, e.scope), noErr);
    EXPECT_EQ(format.mSampleRate, e.rate);
    EXPECT_EQ(format.mChannelsPerFrame, e.channels);
  }
  AudioObjectID output = 0;
  AudioObjectID input = 0;
  EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, output),
            noErr);
  EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, input), noErr);
  EXPECT_EQ(output, DeviceForUid("speakers"));
  EXPECT_EQ(input, DeviceForUid("mic"));
}

TEST_F(LiveMachine, ServerChangesFireTheListenersTheyConcern) {
  Listening listening;
  Fired& fired = listening.fired;

  const std::string module = Pactl({"load-module", "module-null-sink", "sink_name=extra"});
  ASSERT_TRUE(WaitUntil([&] { return fired.Count(kAudioHardwarePropertyDevices) > 0; }));
  EXPECT_TRUE(Listed("extra"));
  EXPECT_EQ(fired.Take(),
            (std::map<AudioObjectPropertySelector, int>{{kAudioHardwarePropertyDevices, 1}}));

  Pactl({"set-default-sink", "room"});
  ASSERT_TRUE(
      WaitUntil([&] { return fired.Count(kAudioHardwarePropertyDefaultOutputDevice) > 0; }));
  AudioObjectID output = 0;
  EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, output),
            noErr);
  EXPECT_EQ(output, DeviceForUid("room"));
  EXPECT_EQ(
      fired.Take(),
      (std::map<AudioObjectPropertySelector, int>{{kAudioHardwarePropertyDefaultOutputDevice, 1}}));

  Pactl({"unload-module", module.substr(0, module.find('\n'))});
  ASSERT_TRUE(WaitUntil([&] { return fired.Count(kAudioHardwarePropertyDevices) > 0; }));
  EXPECT_FALSE(Listed("extra"));
  EXPECT_EQ(fired.Take(),
            (std::map<AudioObjectPropertySelector, int>{{kAudioHardwarePropertyDevices, 1}}));
  Pactl({"set-default-sink", "speakers"});
}

TEST_F(LiveMachine, APlayingClientIsAProcessObjectAndARunningApplication) {
  Listening listening;
  ChildProcess player(
      {"pacat", "--server=" + server_->server(), "--device=room", "--client-name=Player"},
      "/dev/zero");
  ASSERT_TRUE(WaitUntil(
      [&] { return listening.fired.Count(kAudioHardwarePropertyProcessObjectList) > 0; }));
  AudioObjectID process = 0;
  pid_t pid = player.pid();
  AudioObjectPropertyAddress translate = Address(kAudioHardwarePropertyTranslatePIDToProcessObject);
  UInt32 size = sizeof process;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof pid, &pid,
                                       &size, &process),
            noErr);
  EXPECT_NE(process, kAudioObjectUnknown);
  std::optional<RunningApplication> app = Workspace::RunningApplicationWithProcessIdentifier(pid);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->localizedName, "Player");
  EXPECT_EQ(app->activationPolicy, ApplicationActivationPolicy::kRegular);
  EXPECT_FALSE(app->bundleIdentifier.empty());  // its application id, else its binary name
}

// Counts an IOProc's cycles and checks each one's input is a whole cycle.
struct Cycles {
  std::atomic<int> count{0};
  std::atomic<int> partial{0};
  std::atomic<int> out_of_order{0};
  std::atomic<int> future_input{0};
  std::atomic<double> peak{0.0};
  double last_sample = -1;  // the IOProc's thread only
  uint64_t last_host = 0;
  UInt32 frames = 480;

  static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                       const AudioTimeStamp* input_time, AudioBufferList*, const AudioTimeStamp*,
                       void* data) {
    auto* self = static_cast<Cycles*>(data);
    if (input == nullptr || input->mNumberBuffers != 1 ||
        input->mBuffers[0].mDataByteSize != self->frames * sizeof(float))
      self->partial.fetch_add(1);
    if (self->last_sample >= 0 && (input_time->mSampleTime != self->last_sample + self->frames ||
                                   input_time->mHostTime < self->last_host))
      self->out_of_order.fetch_add(1);
    // Captured before the call, by the stream's timing.
    if (input_time->mHostTime > mach_absolute_time()) self->future_input.fetch_add(1);
    self->last_sample = input_time->mSampleTime;
    self->last_host = input_time->mHostTime;
    if (input != nullptr && input->mNumberBuffers == 1) {
      const auto* samples = static_cast<const float*>(input->mBuffers[0].mData);
      double peak = self->peak.load();
      for (UInt32 i = 0; i < input->mBuffers[0].mDataByteSize / sizeof(float); ++i)
        peak = std::max(peak, static_cast<double>(std::fabs(samples[i])));
      self->peak.store(peak);
    }
    self->count.fetch_add(1);
    return noErr;
  }
};

// Plays a 440 Hz tone on its device's output; counts cycles whose output is stamped as playing
// before the call (client data: an atomic int, or null).
OSStatus PlayTone(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                  const AudioTimeStamp*, AudioBufferList* output, const AudioTimeStamp* time,
                  void* data) {
  if (data != nullptr && time->mHostTime <= mach_absolute_time())
    static_cast<std::atomic<int>*>(data)->fetch_add(1);
  auto* samples = static_cast<float*>(output->mBuffers[0].mData);
  const UInt32 channels = output->mBuffers[0].mNumberChannels;
  const UInt32 frames = output->mBuffers[0].mDataByteSize / sizeof(float) / channels;
  for (UInt32 f = 0; f < frames; ++f)
    for (UInt32 c = 0; c < channels; ++c)
      samples[f * channels + c] =
          0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * (time->mSampleTime + f) / 48000));
  return noErr;
}

TEST_F(LiveMachine, AnIoProcOnTheMicrophoneHearsWholeCyclesOfWhatTheSpeakersPlay) {
  AudioObjectID mic = DeviceForUid("mic");
  AudioObjectID speakers = DeviceForUid("speakers");
  Cycles cycles;
  AudioDeviceIOProcID heard = nullptr;
  AudioDeviceIOProcID played = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(mic, &Cycles::Proc, &cycles, &heard), noErr);
  std::atomic<int> past_output{0};
  ASSERT_EQ(AudioDeviceCreateIOProcID(speakers, &PlayTone, &past_output, &played), noErr);
  ASSERT_EQ(AudioDeviceStart(speakers, played), noErr);
  ASSERT_EQ(AudioDeviceStart(mic, heard), noErr);
  UInt32 running = 0;
  EXPECT_EQ(Read(mic, kAudioDevicePropertyDeviceIsRunning, running), noErr);
  EXPECT_EQ(running, 1u);
  // 100 cycles take a second.
  EXPECT_TRUE(WaitUntil([&] { return cycles.count.load() >= 100 && cycles.peak.load() > 0.25; }))
      << cycles.count.load() << " cycles, peak " << cycles.peak.load();
  EXPECT_EQ(AudioDeviceStop(mic, heard), noErr);
  EXPECT_EQ(AudioDeviceStop(speakers, played), noErr);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, heard), noErr);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(speakers, played), noErr);
  EXPECT_EQ(cycles.partial.load(), 0);
  EXPECT_EQ(cycles.out_of_order.load(), 0);
  EXPECT_EQ(cycles.future_input.load(), 0);
  EXPECT_EQ(past_output.load(), 0);
}

TEST_F(LiveMachine, ADeviceRemovedUnderARunningIoProcStopsItsCyclesAndStopReturns) {
  const std::string module = Pactl({"load-module", "module-null-sink", "sink_name=gone"});
  ASSERT_TRUE(WaitUntil([] { return Listed("gone"); }));
  const AudioObjectID device = DeviceForUid("gone");
  Cycles cycles;  // counts the calls (an output device has no input to check)
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(device, &Cycles::Proc, &cycles, &id), noErr);
  ASSERT_EQ(AudioDeviceStart(device, id), noErr);
  ASSERT_TRUE(WaitUntil([&] { return cycles.count.load() >= 5; }));
  Pactl({"unload-module", module.substr(0, module.find('\n'))});
  ASSERT_TRUE(WaitUntil([] { return !Listed("gone"); }));
  // The stream ended with the device: no more cycles come, and stopping returns at once.
  ASSERT_TRUE(WaitUntil([&] {
    const int before = cycles.count.load();
    std::this_thread::sleep_for(100ms);
    return cycles.count.load() == before;
  }));
  EXPECT_EQ(AudioDeviceStop(device, id), noErr);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(device, id), noErr);
}

TEST_F(LiveMachine, TheWorldsListPaddingAndFaultSwitchesStillApply) {
  world_->Use(server_->server(), R"(, "deviceListLength": 6, "faults": {"ioProcCreate": "nope"})");
  ASSERT_TRUE(WaitUntil([] {
    return ReadList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).size() == 6;
  }));
  EXPECT_TRUE(Listed("mic"));
  AudioDeviceIOProcID id = nullptr;
  EXPECT_EQ(AudioDeviceCreateIOProcID(DeviceForUid("mic"), &PlayTone, nullptr, &id),
            kAudioHardwareIllegalOperationError);
}

TEST_F(LiveMachine, AnUnreachableServerIsOneLineAndTheCallsFail) {
  ::testing::internal::CaptureStderr();
  world_->Use("unix:/nonexistent/kestrune/native");
  for (int i = 0; i < 3; ++i) testing::CheckWorldNow();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.rfind("kestrune-platform: soundServer: cannot reach sound server "
                          "\"unix:/nonexistent/kestrune/native\": ",
                          0),
            0u)
      << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  AudioObjectID device = 0;
  EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
            kAudioHardwareNotRunningError);
  AudioDeviceIOProcID id = nullptr;
  EXPECT_EQ(AudioDeviceCreateIOProcID(1, &PlayTone, nullptr, &id), kAudioHardwareNotRunningError);
}

// A world on a server that accepts the connection and never answers: the watcher's thread
// connects for seconds. Meanwhile another load goes ahead (connecting holds no lock a load
// needs), its server answers at once, and the slow connect, superseded, changes nothing when it
// gives up.
TEST_F(LiveMachine, ASlowConnectHoldsUpNoOtherLoad) {
  SilentServer silent_server;
  ASSERT_TRUE(silent_server.Listening());
  ::testing::internal::CaptureStderr();
  world_->Write(test::LiveWorld(silent_server.Address()));
  const int silent = silent_server.Accept(5s);
  ASSERT_GE(silent, 0);
  // Whether the slow connect still waits for an answer; what it sent is read and dropped.
  const auto still_connecting = [silent] {
    char bytes[4096];
    ssize_t got = 0;
    while ((got = recv(silent, bytes, sizeof bytes, MSG_DONTWAIT)) > 0) {
    }
    return got < 0 && errno == EAGAIN;
  };

  world_->Use(server_->server());
  EXPECT_TRUE(still_connecting());
  EXPECT_TRUE(Listed("speakers"));
  pollfd ended{silent, POLLRDHUP, 0};
  EXPECT_EQ(poll(&ended, 1, 10000), 1);  // the slow connect gives up
  testing::CheckWorldNow();
  EXPECT_TRUE(Listed("speakers"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LiveMachine, AServerKilledUnderARunningIoProcEndsWithoutHanging) {
  PrivatePulseServer doomed;
  world_->Use(doomed.server());
  ASSERT_TRUE(WaitUntil([] { return Listed("mic"); }));
  AudioObjectID mic = DeviceForUid("mic");
  Cycles cycles;
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(mic, &Cycles::Proc, &cycles, &id), noErr);
  ASSERT_EQ(AudioDeviceStart(mic, id), noErr);
  ASSERT_TRUE(WaitUntil([&] { return cycles.count.load() >= 5; }));

  ::testing::internal::CaptureStderr();
  doomed.kill();
  EXPECT_TRUE(WaitUntil([] {
    AudioObjectID device = 0;
    return Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device) ==
           kAudioHardwareNotRunningError;
  }));
  // Stopping and destroying the IOProc return (the test's own timeout would catch a hang).
  AudioDeviceStop(mic, id);
  AudioDeviceDestroyIOProcID(mic, id);
  const int after = cycles.count.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cycles.count.load(), after);
  testing::CheckWorldNow();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("kestrune-platform: soundServer: sound server \"" + doomed.server() +
                         "\" went away"),
            std::string::npos)
      << printed;
}

// The world watcher lets a session that went away go at its next check, which may come before
// the session's own report of it: the machine stops answering, and says why once, either way.
TEST_F(LiveMachine, AServerGoneIsReportedOnceWhicheverNoticesItFirst) {
  PrivatePulseServer doomed;
  world_->Use(doomed.server());
  ASSERT_TRUE(WaitUntil([] { return Listed("speakers"); }));
  ::testing::internal::CaptureStderr();
  doomed.kill();
  EXPECT_TRUE(WaitUntil([] {
    testing::CheckWorldNow();  // as often as it takes to come before the report
    AudioObjectID device = 0;
    return Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device) ==
           kAudioHardwareNotRunningError;
  }));
  testing::CheckWorldNow();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  const std::string line = "sound server \"" + doomed.server() + "\" went away";
  const size_t first = printed.find(line);
  EXPECT_NE(first, std::string::npos) << printed;
  EXPECT_EQ(printed.find(line, first + 1), std::string::npos) << printed;
}

// The engine on the live machine: it plays to the speakers and hears the microphone, which hears
// the speakers (the echo path). Bypassed, its echo comes through; processed, the canceller fed
// the engine's own mix, aligned by the streams' echo delay, removes it.
TEST_F(LiveMachine, TheEngineHearsItsOwnEchoAndVoiceProcessingRemovesIt) {
  test::TapRecorder heard;
  test::WiredEngine wired;
  auto input = wired.engine.GetInputNode();
  ASSERT_EQ(input->SetVoiceProcessingEnabled(true), noErr);
  input->SetVoiceProcessingBypassed(true);
  ASSERT_EQ(input->InstallTap(0, 480, nullptr, heard.Block()), noErr);
  // Noise with a slow envelope: something the canceller can learn from in a few seconds.
  std::vector<float> far(12 * 48000);
  uint32_t state = 777;
  for (size_t i = 0; i < far.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const float white = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
    far[i] = 0.4f * white * (0.6f + 0.4f * static_cast<float>(std::sin(i * 2 * M_PI / 24000.0)));
  }
  PlayerNode& player = *wired.players[0];
  player.ScheduleBuffer(test::BufferOf(far), PlayerCompletionType::kDataPlayedBack, nullptr);
  player.Play();
  ASSERT_EQ(wired.engine.Start(), noErr);
  const auto level = [&](size_t from, size_t to) {
    const std::vector<float> samples = heard.Samples();
    double sum = 0;
    for (size_t i = from; i < to && i < samples.size(); ++i) sum += samples[i] * samples[i];
    return sum / static_cast<double>(std::max<size_t>(to - from, 1));
  };
  // A second of the echo, bypassed.
  ASSERT_TRUE(test::WaitFor([&] {
    const size_t count = heard.Count();
    return count > 4800 && level(count - 4800, count) > 1e-4;
  }));
  const size_t echo_from = heard.Count();
  ASSERT_TRUE(test::WaitFor([&] { return heard.Count() >= echo_from + 48000; }));
  const double bypassed = level(echo_from, echo_from + 48000);
  input->SetVoiceProcessingBypassed(false);
  // Six seconds to converge, then two measured.
  const size_t processed_from = heard.Count() + 6 * 48000;
  ASSERT_TRUE(test::WaitFor([&] { return heard.Count() >= processed_from + 2 * 48000; },
                            std::chrono::seconds(10)));
  const double processed = level(processed_from, processed_from + 2 * 48000);
  wired.engine.Stop();
  const double removed = 10 * std::log10(bypassed / std::max(processed, 1e-12));
  std::printf("engine echo removed on the live machine: %.1f dB\n", removed);
  // About 23 dB on an idle machine; a loaded one (two cores under ThreadSanitizer: 13.6 dB seen)
  // loses some where the microphone queue skips or pads samples. Bypassed gives about 0 dB, so
  // the bound shows the canceller working, not its best figure.
  EXPECT_GE(removed, 10.0);
}

}  // namespace
}  // namespace kestrune::platform
