// IOProcs on stand-in audio threads: microphones, process taps inside aggregate devices, output
// recording, and the fault switches of the tap path.
#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>
#include <kestrune_platform/tap_description.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "aggregate_description.h"
#include "world_fixture.h"

namespace kestrune::platform::test {
namespace {

// What an IOProc saw in its latest cycle.
struct Seen {
  // Atomic so that the waits can poll it without the mutex. Observe raises it last, so a count of
  // n means the data of at least n cycles has been stored.
  std::atomic<int> cycles{0};
  // Guards the vectors below, which the audio thread fills while a test may read them.
  std::mutex mutex;
  std::vector<UInt32> channels;  // per buffer
  std::vector<UInt32> bytes;     // per buffer
  std::vector<float> first;      // the first buffer's samples
  // Unlike the per-buffer vectors, this one grows by an entry per cycle, so a test can check the
  // step from one cycle to the next.
  std::vector<double> sample_times;
  // Set before the device starts, since the audio thread reads it in each cycle; the default 0
  // plays silence.
  float write = 0.0f;  // written to every output sample
};

// Needs a Seen as its client data that outlives the IOProc. Both buffer lists are dereferenced
// unchecked, so the test that withholds the input list uses CountMissingInput instead.
OSStatus Observe(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* input,
                 const AudioTimeStamp*, AudioBufferList* output, const AudioTimeStamp*,
                 void* data) {
  auto* seen = static_cast<Seen*>(data);
  {
    std::lock_guard lock(seen->mutex);
    seen->channels.clear();
    seen->bytes.clear();
    for (UInt32 b = 0; b < input->mNumberBuffers; ++b) {
      seen->channels.push_back(input->mBuffers[b].mNumberChannels);
      seen->bytes.push_back(input->mBuffers[b].mDataByteSize);
    }
    // An output-only device may bring no input buffers; `first` then keeps what it had, which is
    // empty if no cycle filled it.
    if (input->mNumberBuffers > 0) {
      const auto* samples = static_cast<const float*>(input->mBuffers[0].mData);
      // The size is in bytes and counts all interleaved channels: 480 stereo frames are 3840
      // bytes, hence 960 floats.
      seen->first.assign(samples, samples + input->mBuffers[0].mDataByteSize / sizeof(float));
    }
    seen->sample_times.push_back(now->mSampleTime);
    for (UInt32 b = 0; b < output->mNumberBuffers; ++b) {
      auto* samples = static_cast<float*>(output->mBuffers[b].mData);
      for (UInt32 i = 0; i < output->mBuffers[b].mDataByteSize / sizeof(float); ++i)
        samples[i] = seen->write;
    }
  }
  // Counted after the lock's scope has closed: a waiter woken by the new count finds this cycle's
  // data complete and the mutex free.
  seen->cycles++;
  return noErr;
}

// Polls because the cycles run on the device's audio thread. The function is void because
// ASSERT_GE returns from the function it stands in; a timeout therefore marks the test failed but
// leaves the caller running on.
void WaitForCycles(Seen& seen, int cycles) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.cycles.load() < cycles && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(seen.cycles.load(), cycles);
}

// The same wait for a bare counter, for IOProcs whose data is not a Seen.
void WaitForCalls(const std::atomic<int>& calls, int wanted) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls.load() < wanted && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(calls.load(), wanted);
}

// Runs `device` with Observe until `cycles` cycles were seen, then stops and destroys it.
void RunDevice(AudioObjectID device, Seen& seen, int cycles = 3) {
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(device, Observe, &seen, &proc), noErr);
  ASSERT_EQ(AudioDeviceStart(device, proc), noErr);
  WaitForCycles(seen, cycles);
  ASSERT_EQ(AudioDeviceStop(device, proc), noErr);
  // Read only after the stop has returned, so a call that was still finishing during the stop is
  // included. The 30 ms that follow span about three cycles of 480 frames at 48 kHz, enough for a
  // stray call to show up.
  int after_stop = seen.cycles.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(seen.cycles.load(), after_stop) << "an IOProc ran after AudioDeviceStop returned";
  EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), noErr);
}

TEST(DeviceIO, MicrophoneDeliversItsSignalInTheWorldsLayout) {
  struct Case {
    const char* layout;
    std::vector<UInt32> channels;
    // Sizes are frames times channels times 4 bytes per float. Interleaved puts both channels into
    // one buffer of 3840 bytes, separate gives each channel 1920, and the uneven layout leaves the
    // second buffer one frame short at 1916.
    std::vector<UInt32> bytes;
  } cases[] = {
      {"interleaved", {2}, {480 * 2 * 4}},
      {"separate", {1, 1}, {480 * 4, 480 * 4}},
      {"separate-uneven", {1, 1}, {480 * 4, 479 * 4}},
  };
  for (const Case& c : cases) {
    // Each case loads a world of its own, so the device is looked up by UID again instead of
    // keeping an ID from the case before.
    WorldFile world(std::string(R"({"devices": [{"uid": "mic", "bufferFrames": 480,
        "input": {"channels": 2, "layout": ")") +
                    c.layout + R"("},
        "signal": {"type": "constant", "value": 0.25}}]})");
    Seen seen;
    RunDevice(DeviceForUid("mic"), seen);
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.channels, c.channels) << c.layout;
    EXPECT_EQ(seen.bytes, c.bytes) << c.layout;
    // Must hold before the samples are indexed; an empty vector has neither a first nor a last
    // element.
    ASSERT_FALSE(seen.first.empty());
    EXPECT_FLOAT_EQ(seen.first[0], 0.25f);
    EXPECT_FLOAT_EQ(seen.first.back(), 0.25f);
    // Sample times advance by one buffer per cycle.
    for (size_t i = 1; i < seen.sample_times.size(); ++i)
      EXPECT_EQ(seen.sample_times[i] - seen.sample_times[i - 1], 480.0);
  }
}

// A device with input and output runs on its output's clock, and its input still delivers
// frames at the input's own rate: 160 per 10 ms cycle at 16 kHz.
TEST(DeviceIO, ADuplexDevicesInputRunsAtItsOwnRate) {
  WorldFile world(R"({"devices": [{"uid": "headset", "bufferFrames": 480,
      "input": {"channels": 1, "rate": 16000}, "output": {"channels": 1, "rate": 48000},
      "signal": {"type": "constant", "value": 0.25}}]})");
  Seen seen;
  RunDevice(DeviceForUid("headset"), seen);
  std::lock_guard lock(seen.mutex);
  // 480 output frames at 48 kHz last 10 ms, in which a 16 kHz input yields 160 frames of 4 bytes,
  // or 640 bytes. Comparing whole vectors also demands that there is exactly one input buffer.
  EXPECT_EQ(seen.bytes, (std::vector<UInt32>{160 * 4}));
  ASSERT_FALSE(seen.first.empty());
  EXPECT_FLOAT_EQ(seen.first.back(), 0.25f);
}

// An IOProc that spoils the lists it is given (sizes, pointers, buffer counts, output left
// written): every cycle still gets whole lists laid out afresh, its input the microphone's and
// its output silent.
struct Spoiler {
  std::atomic<int> cycles{0};
  // Cycles whose lists arrived damaged or whose output was not silent. Counted on the audio thread
  // and checked once the device has stopped, so the IOProc itself needs no assertions.
  std::atomic<int> spoiled_cycles_seen{0};
};

// Checks the lists first and spoils them afterwards, so from the second cycle on each check covers
// the damage done by the cycle before. The expected sizes match the world of its test: two
// separate input channels and one output channel of 480 frames.
OSStatus Spoil(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
               const AudioTimeStamp*, AudioBufferList* output, const AudioTimeStamp*, void* data) {
  auto* spoiler = static_cast<Spoiler*>(data);
  // `whole` guards the loops below: once a check fails they stop, so no buffer is read whose count
  // or size has not been confirmed.
  bool whole = input->mNumberBuffers == 2 && output->mNumberBuffers == 1 &&
               output->mBuffers[0].mDataByteSize == 480 * 4;
  for (UInt32 b = 0; whole && b < 2; ++b) {
    const AudioBuffer& buffer = input->mBuffers[b];
    // The order matters: the pointer and size are checked before sample 479, the last of 480, is
    // read.
    whole = buffer.mData != nullptr && buffer.mDataByteSize == 480 * 4 &&
            static_cast<const float*>(buffer.mData)[479] == 0.25f;
  }
  // The cycle before left 1.0 in its output, so one nonzero sample here means that old audio was
  // handed out again.
  for (UInt32 i = 0; whole && i < 480; ++i)
    whole = static_cast<const float*>(output->mBuffers[0].mData)[i] == 0.0f;
  if (!whole) spoiler->spoiled_cycles_seen++;
  // The input list is const to an IOProc; the cast lets this one shrink the first buffer's size
  // and clear the second one's pointer, and both must be restored by the next cycle.
  auto& writable = const_cast<AudioBufferList&>(*input);
  writable.mBuffers[0].mDataByteSize = 4;
  writable.mBuffers[1].mData = nullptr;
  // Uses the fixed 480 and not the size field, which is set to 0 only afterwards.
  std::fill_n(static_cast<float*>(output->mBuffers[0].mData), 480, 1.0f);
  output->mBuffers[0].mDataByteSize = 0;
  output->mNumberBuffers = 0;
  // Raised last, so a counted cycle has been both checked and spoiled.
  spoiler->cycles++;
  return noErr;
}

TEST(DeviceIO, EachCycleGetsFreshListsWhateverTheLastIOProcDidToThem) {
  WorldFile world(R"({"devices": [{"uid": "headset", "bufferFrames": 480,
      "input": {"channels": 2, "layout": "separate"}, "output": {"channels": 1},
      "signal": {"type": "constant", "value": 0.25}}]})");
  const AudioObjectID device = DeviceForUid("headset");
  Spoiler spoiler;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(device, Spoil, &spoiler, &proc), noErr);
  ASSERT_EQ(AudioDeviceStart(device, proc), noErr);
  // Of five cycles, at least four follow one that spoiled its lists; the first alone would prove
  // nothing about repair.
  WaitForCalls(spoiler.cycles, 5);
  ASSERT_EQ(AudioDeviceStop(device, proc), noErr);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), noErr);
  EXPECT_EQ(spoiler.spoiled_cycles_seen.load(), 0);
}

// A microphone whose world gives it an echo hears, through its IOProcs too, what IOProcs play on
// the output device: here a steady 0.5 at half the gain, on top of its own 0.1.
TEST(DeviceIO, AMicrophoneHearsTheEchoOfWhatIsPlayed) {
  WorldFile world(R"({"devices": [{"uid": "speakers", "output": {"channels": 2}},
      {"uid": "mic", "input": {"channels": 1}, "signal": {"type": "constant", "value": 0.1},
       "echo": {"from": "speakers", "delayMs": 20, "gain": 0.5}}]})");
  // Holds the player's side of the echo; its IOProc writes 0.5 to both output channels in each
  // cycle.
  Seen played;
  played.write = 0.5f;
  AudioObjectID speakers = DeviceForUid("speakers");
  AudioDeviceIOProcID player = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(speakers, Observe, &played, &player), noErr);
  ASSERT_EQ(AudioDeviceStart(speakers, player), noErr);
  // The speakers have to be playing before the microphone starts, otherwise there is nothing for
  // the echo to carry.
  WaitForCycles(played, 2);
  Seen heard;
  AudioObjectID mic = DeviceForUid("mic");
  AudioDeviceIOProcID listener = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(mic, Observe, &heard, &listener), noErr);
  ASSERT_EQ(AudioDeviceStart(mic, listener), noErr);
  // The echo lags by 20 ms, so early buffers can hold the microphone's own 0.1 alone. Waiting for
  // ten cycles lets the latest buffer carry the echo from its first sample to its last.
  WaitForCycles(heard, 10);
  {
    // Held only for this block. Observe takes the same mutex and a stop waits for the call in
    // progress, so stopping the device with the lock held could block both sides.
    std::lock_guard lock(heard.mutex);
    ASSERT_FALSE(heard.first.empty());
    // 0.1 of its own plus 0.5 played times a gain of 0.5 makes 0.35. Both ends of the buffer are
    // checked, so an echo that sets in midway fails.
    EXPECT_NEAR(heard.first.front(), 0.35f, 1e-6);
    EXPECT_NEAR(heard.first.back(), 0.35f, 1e-6);
  }
  AudioDeviceStop(mic, listener);
  AudioDeviceStop(speakers, player);
  AudioDeviceDestroyIOProcID(mic, listener);
  AudioDeviceDestroyIOProcID(speakers, player);
}

TEST(DeviceIO, OutputRoutedToAWavFileRecordsWhatIsPlayed) {
  WorldFile world(R"({"devices": [{"uid": "out", "output": {"channels": 1, "rate": 16000},
                                   "record": "played.wav", "bufferFrames": 160}]})");
  Seen seen;
  seen.write = 0.5f;
  // RunDevice returns with the IOProc stopped and destroyed, so the recording is opened only after
  // playing has ended.
  RunDevice(DeviceForUid("out"), seen, 4);
  SF_INFO info{};
  SNDFILE* file = sf_open((world.dir() + "/played.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(info.samplerate, 16000);
  // Four cycles of 160 frames give 640. This is a lower bound because more cycles may run between
  // the end of the wait and the stop.
  EXPECT_GE(info.frames, 4 * 160);
  // One float per frame is enough because the device has a single channel; sf_readf_float counts
  // in frames, not samples.
  std::vector<float> samples(static_cast<size_t>(info.frames));
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  EXPECT_FLOAT_EQ(samples.front(), 0.5f);
  EXPECT_FLOAT_EQ(samples.back(), 0.5f);
}

TEST(DeviceIO, WavSignalsAreReadWhenTheWorldLoadsNotOnTheAudioThread) {
  // mkdtemp writes the name it chose over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/kestrune-wav-XXXXXX";
  std::string dir = mkdtemp(pattern);
  std::string wav = dir + "/tone.wav";
  SF_INFO info{};
  // For writing, libsndfile takes rate, channels and format from this struct, so they must be set
  // before sf_open. The float format keeps 0.375 exact, with no rounding to an integer sample.
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  std::vector<float> constant(4800, 0.375f);
  sf_writef_float(file, constant.data(), static_cast<sf_count_t>(constant.size()));
  // Closing completes the file on disk, which has to happen before the world below loads it.
  sf_close(file);
  WorldFile world(R"({"devices": [{"uid": "mic", "input": {"channels": 1},
                                   "signal": {"type": "wav", "path": ")" +
                  wav + R"("}}]})");
  // Gone before any audio thread runs: what plays is what the load read.
  std::filesystem::remove_all(dir);
  Seen seen;
  RunDevice(DeviceForUid("mic"), seen);
  std::lock_guard lock(seen.mutex);
  ASSERT_FALSE(seen.first.empty());
  // The file is deleted by now, so 0.375 can only come from samples held in memory since the load.
  EXPECT_FLOAT_EQ(seen.first.back(), 0.375f);
}

// Two child processes play 0.125 and 0.25 on the 44.1 kHz stereo device "out". Since these values
// and their sum 0.375 all differ, a single sample tells which processes are in a mix: 0 is none,
// 0.125 is a_, 0.25 is b_ and 0.375 is both.
class TapTest : public ::testing::Test {
 protected:
  // `device_extra` lands inside the object of device "out", `extra` at the top level after the
  // process list. Each follows a finished value, so a text that is not empty must begin with a
  // comma.
  std::string World(const std::string& extra = "", const std::string& device_extra = "") {
    return R"({"devices": [{"uid": "out", "output": {"channels": 2, "rate": 44100})" +
           device_extra + R"(}],
               "processes": [
                 {"pid": )" +
           std::to_string(a_.pid()) +
           R"(, "plays": {"type": "constant", "value": 0.125}},
                 {"pid": )" +
           std::to_string(b_.pid()) + R"(, "plays": {"type": "constant", "value": 0.25}}])" +
           extra + "}";
  }
  // The pid goes in as the property's qualifier and the object ID comes back as its data. The
  // result starts at 0 and stays 0 if the call writes nothing.
  AudioObjectID ProcessObject(pid_t pid) {
    AudioObjectPropertyAddress address = Address(kAudioHardwarePropertyTranslatePIDToProcessObject);
    AudioObjectID object = 0;
    UInt32 size = sizeof object;
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof pid, &pid, &size,
                               &object);
    return object;
  }
  // The first sample an aggregate around `tap` delivers.
  float TappedSample(const TapDescription& description) {
    // Declared outside the inner scope so that it outlives the tapped aggregate whose IOProc
    // writes to it.
    Seen seen;
    {
      testing::Tapped tapped(description);
      RunDevice(tapped.aggregate, seen);
      // The buffer size the aggregate reports is the one its cycles deliver.
      UInt32 frames = 0;
      EXPECT_EQ(Read(tapped.aggregate, kAudioDevicePropertyBufferFrameSize, frames), noErr);
      std::lock_guard lock(seen.mutex);
      // One interleaved stereo buffer is expected: with 512 frames, say, it would hold 512 * 2 * 4
      // = 4096 bytes.
      EXPECT_EQ(seen.bytes, (std::vector<UInt32>{frames * 2 * UInt32{sizeof(float)}}));
    }
    std::lock_guard lock(seen.mutex);
    // -1 stands for no samples at all, which keeps that case apart from the 0 of a silent tap.
    return seen.first.empty() ? -1.0f : seen.first[0];
  }
  // googletest builds a new fixture for each test, so each has its own pair of processes, alive
  // until the test's body is over.
  ChildProcess a_, b_;
};

TEST_F(TapTest, InclusiveAndExclusiveTapsMixTheRightProcesses) {
  WorldFile world(World());
  TapDescription only_a = TapDescription::WithProcesses({ProcessObject(a_.pid())}, CFSTR("out"), 0);
  TapDescription all_but_a =
      TapDescription::ExcludingProcesses({ProcessObject(a_.pid())}, CFSTR("out"), 0);
  TapDescription none = TapDescription::ExcludingProcesses(
      {ProcessObject(a_.pid()), ProcessObject(b_.pid())}, CFSTR("out"), 0);
  // Including a_ leaves its 0.125, excluding a_ leaves the 0.25 of b_, and excluding both leaves
  // silence. The last must be 0 and not -1: a tap with nothing to mix still delivers buffers.
  EXPECT_FLOAT_EQ(TappedSample(only_a), 0.125f);
  EXPECT_FLOAT_EQ(TappedSample(all_but_a), 0.25f);
  EXPECT_FLOAT_EQ(TappedSample(none), 0.0f);
}

TEST_F(TapTest, TapFormatFollowsTheTappedDeviceAndItsDescriptionCanBeUpdated) {
  WorldFile world(World());
  TapDescription description =
      TapDescription::WithProcesses({ProcessObject(a_.pid())}, CFSTR("out"), 0);
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(description.native(), &tap), noErr);
  // The property's value is the object pointer itself, which is why the calls below pass the
  // address of this variable and the size of a pointer.
  CATapDescription* native = description.native();
  AudioStreamBasicDescription format{};
  ASSERT_EQ(Read(tap, kAudioTapPropertyFormat, format), noErr);
  // Rate and channel count are those that World gives the device "out"; the description itself
  // names neither.
  EXPECT_EQ(format.mSampleRate, 44100.0);
  EXPECT_EQ(format.mChannelsPerFrame, 2u);
  EXPECT_TRUE(format.mFormatFlags & kAudioFormatFlagIsFloat);

  // The running tap takes a new process list in place.
  description.setProcesses({ProcessObject(b_.pid())});
  AudioObjectPropertyAddress address = Address(kAudioTapPropertyDescription);
  // Changes the tap under its existing ID; nothing is destroyed or created again.
  ASSERT_EQ(AudioObjectSetPropertyData(tap, &address, 0, nullptr, sizeof native, &native), noErr);
  CATapDescription* read = nullptr;
  ASSERT_EQ(Read(tap, kAudioTapPropertyDescription, read), noErr);
  // Only b_ may be listed: the new list replaces the one with a_ and is not added to it.
  EXPECT_EQ(TapDescription::Adopting(read).processes(),
            (std::vector<AudioObjectID>{ProcessObject(b_.pid())}));
  // The tap's UID is the description's UUID as text, and it must survive the update. The
  // characters are copied into a std::string before CFRelease, because CFStringGetCStringPtr
  // returns a pointer into the CFString.
  EXPECT_EQ(ReadString(tap, kAudioTapPropertyUID), [&] {
    CFStringRef s = description.copyUUIDString();
    std::string text = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    CFRelease(s);
    return text;
  }());
  // 4 bytes cannot hold the 8-byte pointer this property takes, so the size is refused.
  EXPECT_EQ(AudioObjectSetPropertyData(tap, &address, 0, nullptr, 4, &native),
            kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
  // The first destroy made the ID invalid, so the second finds no object.
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), kAudioHardwareBadObjectError);
}

// A listener that takes its time, so that its object can be destroyed during the call.
struct SlowListener {
  // Tells the test that the call has begun; `finished` is set only at its end, so the time between
  // the two is when the tap gets destroyed.
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
};

OSStatus TakeYourTime(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data) {
  auto* listener = static_cast<SlowListener*>(data);
  listener->entered = true;
  // Far longer than the test's 2 ms polling step, so the destroy starts while this call is still
  // running.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  listener->finished = true;
  return noErr;
}

TEST_F(TapTest, DestroyingATapWaitsForItsListenerCallInProgress) {
  WorldFile world(World());
  TapDescription description =
      TapDescription::WithProcesses({ProcessObject(a_.pid())}, CFSTR("out"), 0);
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(description.native(), &tap), noErr);
  CATapDescription* native = description.native();
  SlowListener listener;
  AudioObjectPropertyAddress address = Address(kAudioTapPropertyDescription);
  ASSERT_EQ(AudioObjectAddPropertyListener(tap, &address, TakeYourTime, &listener), noErr);
  // Setting the description is what sets off the listener, though the value is the one the tap
  // already has.
  ASSERT_EQ(AudioObjectSetPropertyData(tap, &address, 0, nullptr, sizeof native, &native), noErr);
  // Gives up after about 500 * 2 ms = 1 s; the assertion below then reports a listener that was
  // not called.
  for (int i = 0; i < 500 && !listener.entered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(listener.entered);
  // The listener's data may go away as soon as its object is gone.
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
  // Read straight after the destroy. A destroy that did not wait would return with most of the 200
  // ms left and find this still false.
  EXPECT_TRUE(listener.finished);
}

// Destroys the aggregate device it runs on, from inside its first call.
struct SelfDestroying {
  AudioObjectID aggregate = 0;
  std::atomic<int> calls{0};
  // -1 means that the destroy call has not returned yet; noErr is 0, so success cannot be mistaken
  // for it.
  std::atomic<OSStatus> status{-1};
};

// The destroy runs on the very thread that executes this call, so it has to return without waiting
// for the call to end. Later calls would only be counted, which is how the test would notice them.
OSStatus DestroyOwnAggregate(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                             const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                             void* data) {
  auto* self = static_cast<SelfDestroying*>(data);
  if (self->calls++ == 0) self->status = AudioHardwareDestroyAggregateDevice(self->aggregate);
  return noErr;
}

TEST_F(TapTest, AnIOProcMayDestroyTheAggregateDeviceItRunsOn) {
  WorldFile world(World());
  TapDescription description =
      TapDescription::WithProcesses({ProcessObject(a_.pid())}, CFSTR("out"), 0);
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(description.native(), &tap), noErr);
  CFDictionaryRef aggregate_description = testing::AggregateDescription(description);
  SelfDestroying self;
  // Writes the ID into the IOProc's own data, which must happen before the start because the first
  // call already uses it.
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(aggregate_description, &self.aggregate), noErr);
  CFRelease(aggregate_description);
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(self.aggregate, DestroyOwnAggregate, &self, &proc), noErr);
  ASSERT_EQ(AudioDeviceStart(self.aggregate, proc), noErr);
  WaitForCalls(self.calls, 1);
  // The device is gone and its IOProc is not called again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A wait of its own is needed: `calls` rises before the destroy begins, so a count of 1 does not
  // yet mean that `status` has been set.
  while (self.status.load() == -1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(self.status.load(), noErr);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(self.calls.load(), 1);
  EXPECT_EQ(AudioDeviceStart(self.aggregate, proc), kAudioHardwareBadObjectError);
  // The tap is an object of its own and outlives the aggregate that used it.
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
}

// Each round turns on one switch and walks the whole path from tap to running IOProc. The steps
// stop at the first failure, so the final status is that of the switched call, and a switch
// without effect would leave noErr.
TEST_F(TapTest, FaultSwitchesFailTheirCalls) {
  const char* switches[] = {"tapCreate",       "tapFormat",    "tapDescriptionUpdate",
                            "aggregateCreate", "ioProcCreate", "ioProcStart"};
  for (const char* name : switches) {
    // For the first name this adds `, "faults": {"tapCreate": "nope"}` to the world. The value is
    // the four-character code of kAudioHardwareIllegalOperationError, the status expected below.
    WorldFile world(World(std::string(R"(, "faults": {")") + name + R"(": "nope"})"));
    TapDescription description =
        TapDescription::WithProcesses({ProcessObject(a_.pid())}, CFSTR("out"), 0);
    AudioObjectID tap = 0;
    OSStatus status = AudioHardwareCreateProcessTap(description.native(), &tap);
    CATapDescription* native = description.native();
    AudioStreamBasicDescription format{};
    AudioObjectPropertyAddress address = Address(kAudioTapPropertyDescription);
    CFDictionaryRef aggregate_description = testing::AggregateDescription(description);
    AudioObjectID aggregate = 0;
    AudioDeviceIOProcID proc = nullptr;
    Seen seen;
    // Each step runs only if those before it succeeded. With "tapFormat" the tap is created, this
    // read fails, and the aggregate and the IOProc stay unset.
    if (status == noErr) status = Read(tap, kAudioTapPropertyFormat, format);
    if (status == noErr)
      status = AudioObjectSetPropertyData(tap, &address, 0, nullptr, sizeof native, &native);
    if (status == noErr)
      status = AudioHardwareCreateAggregateDevice(aggregate_description, &aggregate);
    if (status == noErr) status = AudioDeviceCreateIOProcID(aggregate, Observe, &seen, &proc);
    if (status == noErr) status = AudioDeviceStart(aggregate, proc);
    EXPECT_EQ(status, kAudioHardwareIllegalOperationError) << name;
    // Undoes only what was made, newest first: the handles start as null or 0 and a step that was
    // skipped leaves them so.
    if (proc != nullptr) AudioDeviceDestroyIOProcID(aggregate, proc);
    if (aggregate != 0) AudioHardwareDestroyAggregateDevice(aggregate);
    if (tap != 0) AudioHardwareDestroyProcessTap(tap);
    CFRelease(aggregate_description);
  }
}

// What the output device "out" records over a few cycles while `tap` exists (0 = no tap).
float RecordedWhileTapped(WorldFile& world) {
  Seen seen;  // writes nothing: the record holds only what the processes play
  // Removes the recording of an earlier run, so that what is read below can only come from this
  // one.
  std::filesystem::remove(world.dir() + "/played.wav");
  RunDevice(DeviceForUid("out"), seen, 4);
  SF_INFO info{};
  SNDFILE* file = sf_open((world.dir() + "/played.wav").c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr);
  // An early return in place of ASSERT_NE, which cannot be used in a function that returns a
  // value. -1 matches none of the expected mixes.
  if (file == nullptr) return -1.0f;
  // The device is stereo, so the buffer needs frames times channels floats.
  std::vector<float> samples(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  // The last sample belongs to the latest cycle, well after the start of the run.
  return samples.empty() ? -1.0f : samples.back();
}

TEST_F(TapTest, AMutingTapHoldsItsProcessesBackFromTheDeviceWhileItExists) {
  // The recording is switched on through the device's own object, hence the second argument.
  WorldFile world(World("", R"(, "record": "played.wav")"));
  EXPECT_FLOAT_EQ(RecordedWhileTapped(world), 0.375f);  // both processes reach the device
  for (TapMuteBehavior mute :
       {TapMuteBehavior::kUnmuted, TapMuteBehavior::kMutedWhenTapped, TapMuteBehavior::kMuted}) {
    TapDescription description =
        TapDescription::WithProcesses({ProcessObject(a_.pid())}, CFSTR("out"), 0);
    description.setMuteBehavior(mute);
    AudioObjectID tap = 0;
    ASSERT_EQ(AudioHardwareCreateProcessTap(description.native(), &tap), noErr);
    // Muting a_ takes its 0.125 out of 0.375 and leaves the 0.25 of b_. No aggregate reads the tap
    // here, and kMutedWhenTapped is still expected to mute as kMuted does.
    EXPECT_FLOAT_EQ(RecordedWhileTapped(world), mute == TapMuteBehavior::kUnmuted ? 0.375f : 0.25f);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
    EXPECT_FLOAT_EQ(RecordedWhileTapped(world), 0.375f);  // audible again once the tap is gone
  }
}

TEST_F(TapTest, TeardownFaultSwitchesFailTheirCallsAndLeaveTheObject) {
  WorldFile world(World(R"(, "faults": {"ioProcStop": "nope", "ioProcDestroy": "nope",
                                      "aggregateDestroy": "nope", "tapDestroy": "nope"})"));
  TapDescription description =
      TapDescription::WithProcesses({ProcessObject(a_.pid())}, CFSTR("out"), 0);
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(description.native(), &tap), noErr);
  CFDictionaryRef aggregate_description = testing::AggregateDescription(description);
  AudioObjectID aggregate = 0;
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(aggregate_description, &aggregate), noErr);
  CFRelease(aggregate_description);
  Seen seen;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(aggregate, Observe, &seen, &proc), noErr);
  ASSERT_EQ(AudioDeviceStart(aggregate, proc), noErr);
  WaitForCalls(seen.cycles, 1);
  EXPECT_EQ(AudioDeviceStop(aggregate, proc), kAudioHardwareIllegalOperationError);
  // Taken after the refused stop; one more call beyond this count shows that the IOProc was really
  // left running and not just reported so.
  int cycles = seen.cycles.load();
  WaitForCalls(seen.cycles, cycles + 1);  // still running
  EXPECT_EQ(AudioDeviceDestroyIOProcID(aggregate, proc), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), kAudioHardwareIllegalOperationError);
  // With the switches off the same calls work.
  world.Rewrite(World());
  // The same IDs work again, so the refused calls left their objects intact. The order runs from
  // the IOProc out to the tap.
  EXPECT_EQ(AudioDeviceStop(aggregate, proc), noErr);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(aggregate, proc), noErr);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), noErr);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
}

// Records whether its calls came without an input buffer list.
struct InputListSeen {
  std::atomic<int> calls{0};
  std::atomic<int> missing{0};
};

OSStatus CountMissingInput(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                           const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                           void* data) {
  auto* seen = static_cast<InputListSeen*>(data);
  // Counted before `calls`, so a call that shows in the total has already been sorted.
  if (input == nullptr) ++seen->missing;
  ++seen->calls;
  return noErr;
}

// The round with the switch off is the control: there the input list must be present in each call,
// while with it on the two counts must be equal.
TEST(DeviceIOThreads, MissingInputSwitchCallsIOProcsWithoutAnInputList) {
  for (bool missing : {false, true}) {
    WorldFile world(std::string(R"({"devices": [{"uid": "mic", "bufferFrames": 64, "input": {}}],
                                   "faults": {"ioMissingInput": )") +
                    (missing ? "true" : "false") + "}}");
    InputListSeen seen;
    AudioObjectID device = DeviceForUid("mic");
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, CountMissingInput, &seen, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(device, proc), noErr);
    WaitForCalls(seen.calls, 3);
    ASSERT_EQ(AudioDeviceStop(device, proc), noErr);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(device, proc), noErr);
    // Compared after the IOProc is stopped and destroyed, so neither count can move between the
    // two reads.
    EXPECT_EQ(seen.missing.load(), missing ? seen.calls.load() : 0);
  }
}

TEST(DeviceIOThreads, StallSwitchHoldsBackEveryCycleWhileItIsOn) {
  // Left without its closing brace, so that either the faults or just the brace can be appended.
  const std::string device = R"({"devices": [{"uid": "mic", "bufferFrames": 64, "input": {}}])";
  WorldFile world(device + R"(, "faults": {"ioStall": true}})");
  InputListSeen seen;
  AudioObjectID mic = DeviceForUid("mic");
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(mic, CountMissingInput, &seen, &proc), noErr);
  ASSERT_EQ(AudioDeviceStart(mic, proc), noErr);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // 22 cycles of 64 frames
  EXPECT_EQ(seen.calls.load(), 0);
  // Drops the faults while the IOProc is still started; the calls must begin without another
  // start.
  world.Rewrite(device + "}");
  WaitForCalls(seen.calls, 3);
  ASSERT_EQ(AudioDeviceStop(mic, proc), noErr);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(mic, proc), noErr);
}

// IOProcs that change the device's IOProcs from inside their own call.
struct Reentrant {
  AudioObjectID device = 0;
  // Filled in by the create call, before the start, so the IOProc can name itself.
  AudioDeviceIOProcID self = nullptr;
  std::atomic<int> calls{0};
  // Result of the calls made inside the IOProc. It starts as noErr, so it means something only
  // once the first call is known to have happened.
  std::atomic<OSStatus> status{noErr};
  Seen others;
  // Filled on the audio thread by the first call; the test reads it only after the device's last
  // running IOProc has been stopped.
  std::vector<AudioDeviceIOProcID> created;
};

// First call: creates enough IOProcs to make the device's list grow while it is being walked,
// then destroys itself.
OSStatus CreateOthersAndDestroySelf(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                                    const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                                    void* data) {
  auto* r = static_cast<Reentrant*>(data);
  // Only the first call acts. Any later one is still counted, which lets the test detect a call
  // after the destroy.
  if (r->calls++ > 0) return noErr;
  OSStatus status = noErr;
  for (int i = 0; i < 16 && status == noErr; ++i) {
    AudioDeviceIOProcID id = nullptr;
    status = AudioDeviceCreateIOProcID(r->device, Observe, &r->others, &id);
    r->created.push_back(id);
  }
  // Removes the entry that is being called right now, so the walk over the device's IOProcs must
  // cope with both growth and removal within one cycle.
  if (status == noErr) status = AudioDeviceDestroyIOProcID(r->device, r->self);
  r->status = status;
  return noErr;
}

// First call: stops itself, the only IOProc running, and starts itself again.
OSStatus StopAndRestartSelf(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                            const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                            void* data) {
  auto* r = static_cast<Reentrant*>(data);
  if (r->calls++ > 0) return noErr;
  // With no other IOProc running, this ends the device's need for its audio thread while that
  // thread is still inside this call; the start that follows must revive it.
  OSStatus status = AudioDeviceStop(r->device, r->self);
  if (status == noErr) status = AudioDeviceStart(r->device, r->self);
  r->status = status;
  return noErr;
}

TEST(DeviceIOThreads, AnIOProcMayCreateIOProcsAndDestroyItselfDuringItsCall) {
  WorldFile world(R"({"devices": [{"uid": "mic", "bufferFrames": 64, "input": {}}]})");
  Reentrant r;
  r.device = DeviceForUid("mic");
  Seen watcher;  // runs in every cycle, after the one that changes the list
  AudioDeviceIOProcID watcher_id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(r.device, CreateOthersAndDestroySelf, &r, &r.self), noErr);
  ASSERT_EQ(AudioDeviceCreateIOProcID(r.device, Observe, &watcher, &watcher_id), noErr);
  ASSERT_EQ(AudioDeviceStart(r.device, r.self), noErr);
  ASSERT_EQ(AudioDeviceStart(r.device, watcher_id), noErr);
  // Four cycles of the watcher leave several chances for the destroyed IOProc, or one of the 16
  // that were not started, to be called by mistake.
  WaitForCalls(watcher.cycles, 4);
  ASSERT_EQ(AudioDeviceStop(r.device, watcher_id), noErr);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(r.device, watcher_id), noErr);
  EXPECT_EQ(r.status.load(), noErr);
  EXPECT_EQ(r.calls.load(), 1) << "a destroyed IOProc was called again";
  EXPECT_EQ(r.others.cycles.load(), 0) << "IOProcs never started were called";
  ASSERT_EQ(r.created.size(), 16u);
  for (AudioDeviceIOProcID id : r.created)
    EXPECT_EQ(AudioDeviceDestroyIOProcID(r.device, id), noErr);
  // The IOProc already destroyed itself, so its ID must no longer be accepted.
  EXPECT_NE(AudioDeviceDestroyIOProcID(r.device, r.self), noErr);
}

TEST(DeviceIOThreads, AnIOProcThatStopsAndRestartsItselfKeepsRunning) {
  WorldFile world(R"({"devices": [{"uid": "mic", "bufferFrames": 64, "input": {}}]})");
  Reentrant r;
  r.device = DeviceForUid("mic");
  ASSERT_EQ(AudioDeviceCreateIOProcID(r.device, StopAndRestartSelf, &r, &r.self), noErr);
  ASSERT_EQ(AudioDeviceStart(r.device, r.self), noErr);
  // The first call does the stop and start, so reaching four proves that cycles went on after the
  // restart.
  WaitForCalls(r.calls, 4);
  EXPECT_EQ(r.status.load(), noErr);
  UInt32 running = 0;
  EXPECT_EQ(Read(r.device, kAudioDevicePropertyDeviceIsRunning, running), noErr);
  EXPECT_EQ(running, 1u);
  ASSERT_EQ(AudioDeviceStop(r.device, r.self), noErr);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(r.device, r.self), noErr);
}

// Holds its first call until the test lets it go; then another thread creates an IOProc on the
// device, a call that takes the device's lock and could not return were it held through the call.
struct HeldCall {
  AudioObjectID device = 0;
  std::atomic<int> calls{0};
  // The flags follow one order: the IOProc sets `entered`, the test sets `go`, the other thread
  // sets `others_done`, and the IOProc sets `returned` last.
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
  std::atomic<bool> others_done{false};  // the other thread's calls returned within the call
  std::atomic<bool> returned{false};
  // Started by the audio thread inside the call and joined by the test once that call is over.
  std::thread other;
  AudioDeviceIOProcID created = nullptr;  // by the other thread; never started
};

// Returns the flag instead of asserting, because the IOProc uses it too. The limit of 5 s turns a
// deadlock into a failed expectation instead of a hanging test.
bool WaitUntil(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!flag.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag.load();
}

OSStatus HoldFirstCall(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                       const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* data) {
  auto* held = static_cast<HeldCall*>(data);
  if (held->calls++ > 0) return noErr;
  held->entered = true;
  // Keeps the call in progress until the test has had time to get its stop or destroy under way.
  WaitUntil(held->go);
  held->other = std::thread([held] {
    if (AudioDeviceCreateIOProcID(held->device, HoldFirstCall, held, &held->created) == noErr)
      held->others_done = true;
  });
  // If the stopper held the device's lock while waiting, the create could not return; this wait
  // would then run out and `others_done` would still be false when the call ends.
  WaitUntil(held->others_done);
  // Long enough that a stop not waiting for this call would have returned by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  held->returned = true;
  return noErr;
}

// Stop and destroy from another thread wait for the IOProc's call in progress, holding no lock
// of the device meanwhile, and no call follows once they return.
TEST(DeviceIOThreads, StopAndDestroyWaitForARunningIOProcWithoutHoldingTheDevice) {
  WorldFile world(R"({"devices": [{"uid": "mic", "bufferFrames": 64, "input": {}}]})");
  const bool destroy_cases[] = {false, true};
  for (bool destroy : destroy_cases) {
    HeldCall held;
    held.device = DeviceForUid("mic");
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(held.device, HoldFirstCall, &held, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(held.device, proc), noErr);
    ASSERT_TRUE(WaitUntil(held.entered));
    std::atomic<bool> call_over_at_return{false};
    // Runs on a thread of its own because the stop is expected to block until the test sets `go`
    // below.
    std::thread stopper([&] {
      const OSStatus status = destroy ? AudioDeviceDestroyIOProcID(held.device, proc)
                                      : AudioDeviceStop(held.device, proc);
      EXPECT_EQ(status, noErr);
      // Sampled the moment the call returns: true only if the IOProc had reached its end by then.
      call_over_at_return = held.returned.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the stopper is waiting
    held.go = true;
    stopper.join();
    // Joined after the stopper: the audio thread assigns `other` during the held call, and that
    // call is over once the stop or destroy has returned. If the call did not get that far there
    // is no thread to join.
    if (held.other.joinable()) held.other.join();
    EXPECT_TRUE(held.others_done.load()) << "a call taking the device's lock did not return";
    EXPECT_TRUE(call_over_at_return.load())
        << (destroy ? "destroy" : "stop") << " returned while the IOProc was running";
    const int calls = held.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // 15 cycles of 64 frames
    EXPECT_EQ(held.calls.load(), calls) << "called after it was stopped";
    // In the destroy case the IOProc is already gone; after a mere stop it still has to be
    // removed.
    if (!destroy) {
      EXPECT_EQ(AudioDeviceDestroyIOProcID(held.device, proc), noErr);
    }
    // The IOProc made by the other thread carries a pointer to `held`, so it is removed before
    // `held` goes out of scope.
    EXPECT_EQ(AudioDeviceDestroyIOProcID(held.device, held.created), noErr);
  }
}

TEST(DeviceIOThreads, StopDoesNotWaitOutTheBufferPeriod) {
  // One cycle every 65.536 s: the first runs at once, the next is far away.
  WorldFile world(R"({"devices": [{"uid": "mic", "bufferFrames": 65536,
                                   "input": {"rate": 1000}}]})");
  AudioObjectID mic = DeviceForUid("mic");
  Seen seen;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(mic, Observe, &seen, &proc), noErr);
  ASSERT_EQ(AudioDeviceStart(mic, proc), noErr);
  WaitForCycles(seen, 1);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(AudioDeviceStop(mic, proc), noErr);
  // Under half of the 65.536 s period, so a stop that sat out the cycle fails, while a slow
  // machine has ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30))
      << "the stop waited for the next cycle";
  EXPECT_EQ(seen.cycles.load(), 1);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, proc), noErr);
}

TEST(DeviceIOThreads, StartAndStopRaceWorldRewritesSafely) {
  WorldFile world(R"({"devices": [{"uid": "mic", "bufferFrames": 64, "input": {"channels": 1}},
                                   {"uid": "out", "output": {}}]})");
  AudioObjectID mic = DeviceForUid("mic");
  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    // Varies the sine from 100 to 149 and switches the default output between "out" and null, but
    // keeps the microphone's buffer size and channels. The device thus has the same shape
    // throughout, while the rest of the world changes under the running IOProcs.
    for (int i = 0; !done.load(); ++i) {
      world.Rewrite(std::string(R"({"devices": [{"uid": "mic", "bufferFrames": 64,
          "input": {"channels": 1}, "signal": {"type": "sine", "frequency": )") +
                    std::to_string(100 + i % 50) + R"(}}, {"uid": "out", "output": {}}],
          "defaultOutput": )" +
                    (i % 2 ? "\"out\"" : "null") + "}");
    }
  });
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        // Lives for one round only, so a call arriving after the destroy would write to memory
        // that is gone.
        Seen seen;
        AudioDeviceIOProcID proc = nullptr;
        // A failed ASSERT here returns from the lambda only: that thread ends early and can still
        // be joined.
        ASSERT_EQ(AudioDeviceCreateIOProcID(mic, Observe, &seen, &proc), noErr);
        ASSERT_EQ(AudioDeviceStart(mic, proc), noErr);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(AudioDeviceStop(mic, proc), noErr);
        // The other threads may keep the device running at this point, so the count shows that
        // this one IOProc is left out of the cycles that go on.
        int after = seen.cycles.load();
        ASSERT_EQ(AudioDeviceDestroyIOProcID(mic, proc), noErr);
        EXPECT_EQ(seen.cycles.load(), after);
      }
    });
  }
  // The users are joined first so that rewrites continue for as long as they work. `done` must be
  // set before the rewriter is joined, since its loop ends on nothing else.
  for (auto& user : users) user.join();
  done = true;
  rewriter.join();
}

// Rewrites that change an idle device's shape make the machine rebuild it; a caller that has just
// fetched it to create or start an IOProc keeps the one its IOProc lives on.
TEST(DeviceIOThreads, AnIdleDeviceIsNotRebuiltUnderACallerCreatingAnIOProc) {
  WorldFile world(R"({"devices": [{"uid": "mic", "bufferFrames": 64, "input": {"channels": 1}}]})");
  AudioObjectID mic = DeviceForUid("mic");
  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    // Switches the buffer size between 128 and 64 frames, starting with 128, so each rewrite
    // changes the device's shape.
    for (int i = 0; !done.load(); ++i)
      world.Rewrite(std::string(R"({"devices": [{"uid": "mic", "bufferFrames": )") +
                    (i % 2 ? "64" : "128") + R"(, "input": {"channels": 1}}]})");
  });
  std::vector<std::thread> users;
  // Two threads of 200 rounds without a pause leave the device idle again and again for short
  // moments, which is when a rebuild can fall between two calls.
  for (int t = 0; t < 2; ++t) {
    users.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        Seen seen;
        AudioDeviceIOProcID proc = nullptr;
        // The ID obtained before the first rewrite must stay good throughout. Were the device
        // replaced between this call and the start, the new one would not know `proc` and the next
        // assertion would fail.
        ASSERT_EQ(AudioDeviceCreateIOProcID(mic, Observe, &seen, &proc), noErr);
        ASSERT_EQ(AudioDeviceStart(mic, proc), noErr);
        ASSERT_EQ(AudioDeviceStop(mic, proc), noErr);
        ASSERT_EQ(AudioDeviceDestroyIOProcID(mic, proc), noErr);
      }
    });
  }
  for (auto& user : users) user.join();
  done = true;
  rewriter.join();
}

}  // namespace
}  // namespace kestrune::platform::test
