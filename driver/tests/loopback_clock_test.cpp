// The loopback ring, the IO operations, StartIO/StopIO accounting and the zero time stamps.
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "DriverFixture.h"

namespace {

// Exercises the driver through its function table, once as a stereo loopback and once as a running
// clock, and checks both the returned audio and the state the driver keeps. Frames written at a
// sample time land in a ring of 65536 slots and come back on reads at that same time, shaped by
// the output controls going in and the input controls coming out. LoopbackTest begins with IO
// already started, while IoStateTest leaves starting to its tests so that they can follow the
// start count. That count drives the running state, the clearing of the ring and the clock's
// anchor.
constexpr UInt32 kReader = 11;
constexpr UInt32 kHostApp = 22;

// Samples are interleaved, and the right one is the negated left: Ramp(2, 0.5f) gives 0.5, -0.5,
// 0.501, -0.501. Swapped channels or a shift by a frame therefore compare unequal.
std::vector<Float32> Ramp(UInt32 frames, Float32 start) {
  std::vector<Float32> out;
  for (UInt32 n = 0; n < frames; ++n) {
    out.push_back(start + 0.001f * static_cast<Float32>(n));
    out.push_back(-(start + 0.001f * static_cast<Float32>(n)));
  }
  return out;
}

std::vector<Float32> Silence(UInt32 frames) {
  return std::vector<Float32>(2 * frames, 0.0f);
}

// The host app's single start stays open for the whole test. The last stop clears the ring, so a
// test that ended this start would lose what it had written.
class LoopbackTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    AddClient(kHostApp, 200, "app.kestrune.host");
    AddClient(kReader, 300, "com.example.recorder");
    ASSERT_EQ(Table().StartIO(driver_, 2, kHostApp), 0);
  }
};

TEST_F(LoopbackTest, ReadsReturnWhatWasWrittenAtTheSameSampleTimes) {
  EXPECT_EQ(Read(kReader, 1000, 64), Silence(64));
  const auto frames = Ramp(64, 0.25f);
  Write(kHostApp, 1000, frames);
  EXPECT_EQ(Read(kReader, 1000, 64), frames);
  // An offset read sees the written part and silence around it.
  const auto shifted = Read(kReader, 1032, 64);
  // Frames 1032 to 1063 are the second half of the write, which begins at sample index 64 because
  // each frame holds two samples. Frames 1064 to 1095 were never written.
  EXPECT_EQ(std::vector<Float32>(shifted.begin(), shifted.begin() + 64),
            std::vector<Float32>(frames.begin() + 64, frames.end()));
  EXPECT_EQ(std::vector<Float32>(shifted.begin() + 64, shifted.end()), Silence(32));
  // Fractional times round to the nearest frame.
  EXPECT_EQ(Read(kReader, 999.6, 64), frames);
}

TEST_F(LoopbackTest, AReaderALapBehindGetsSilence) {
  const auto first = Ramp(16, 0.1f);
  const auto lap = Ramp(8, 0.7f);
  Write(kHostApp, 100, first);
  // Time 65636 maps to slot 100 again, so these 8 frames replace slots 100 to 107 while 108 to 115
  // keep the first pass.
  Write(kHostApp, 100 + 65536, lap);
  const auto old = Read(kReader, 100, 16);
  // The slots hold newer audio, but it belongs to another sample time, so a read for the old time
  // must give silence rather than the later lap.
  EXPECT_EQ(std::vector<Float32>(old.begin(), old.begin() + 16), Silence(8));
  EXPECT_EQ(std::vector<Float32>(old.begin() + 16, old.end()),
            std::vector<Float32>(first.begin() + 16, first.end()));
  EXPECT_EQ(Read(kReader, 100 + 65536, 8), lap);
}

TEST_F(LoopbackTest, UnusableSampleTimesStoreNothingAndReadSilence) {
  // The last entry is 2^52, the first time past the usable range; from there on a double has no
  // fractional part.
  const Float64 unusable[] = {-1.0, -65536.0, std::nan(""),
                              std::numeric_limits<Float64>::infinity(), 4503599627370496.0};
  for (const Float64 t : unusable) {
    Write(kHostApp, t, Ramp(1, 0.5f));
    EXPECT_EQ(Read(kReader, t, 1), Silence(1)) << t;
  }
  // Slot 65535 (= -1 mod 65536) and slot 0 were never written by the negative writes.
  EXPECT_EQ(Read(kReader, 65535, 1), Silence(1));
  // -65536 is a multiple of the ring length, so a write that merely wrapped its time would have
  // landed here.
  EXPECT_EQ(Read(kReader, 0, 1), Silence(1));

  // A write straddling zero keeps only its non-negative frames; negative zero is usable.
  const auto frames = Ramp(4, 0.5f);
  // The four frames fall on times -2, -1, 0 and 1. The first two are dropped and the rest, from
  // sample index 4 on, are stored at 0 and 1.
  Write(kHostApp, -2, frames);
  EXPECT_EQ(Read(kReader, -0.0, 2), std::vector<Float32>(frames.begin() + 4, frames.end()));
  // 2^52 - 1 is the largest whole usable time. It shares slot 65535 with much earlier times, and
  // nothing was written for it.
  EXPECT_EQ(Read(kReader, 4503599627370495.0, 1), Silence(1));
}

TEST_F(LoopbackTest, OutputVolumeAndMuteShapeWhatIsStored) {
  const Float32 half = 0.5f;
  ASSERT_EQ(Set(7, kAudioLevelControlPropertyScalarValue, half), 0);
  // Halving changes only a float's exponent here, so 0.8 becomes exactly 0.4 and the comparison
  // needs no tolerance.
  Write(kHostApp, 0, {0.8f, -0.4f});
  EXPECT_EQ(Read(kReader, 0, 1), (std::vector<Float32>{0.4f, -0.2f}));
  // Input volume scales again on the way out.
  ASSERT_EQ(Set(5, kAudioLevelControlPropertyScalarValue, half), 0);
  // The stored frame is still 0.4, -0.2: reading scales a copy and leaves the ring alone.
  EXPECT_EQ(Read(kReader, 0, 1), (std::vector<Float32>{0.2f, -0.1f}));

  // Frames written while muted stay silent after unmuting.
  const UInt32 on = 1;
  const UInt32 off = 0;
  ASSERT_EQ(Set(8, kAudioBooleanControlPropertyValue, on), 0);
  // Output mute acts when frames are stored, so the ring holds zeros for this time and unmuting
  // has nothing to bring back.
  Write(kHostApp, 10, {0.8f, 0.8f});
  ASSERT_EQ(Set(8, kAudioBooleanControlPropertyValue, off), 0);
  EXPECT_EQ(Read(kReader, 10, 1), Silence(1));

  // A volume set to -0.0 is zero: silence written under it reads back as +0.0, bit for bit.
  ASSERT_EQ(Set(7, kAudioLevelControlPropertyScalarValue, -0.0f), 0);
  Write(kHostApp, 20, Silence(2));
  // 0.0f times -0.0f is -0.0f, which == treats as equal to 0.0f. Checking the sign bit is what
  // tells them apart.
  for (Float32 sample : Read(kReader, 20, 2)) EXPECT_FALSE(std::signbit(sample));
}

TEST_F(LoopbackTest, InputMuteSilencesEveryRead) {
  // Stored before the mute, because input mute acts on reads: the same frames must return
  // unchanged once it is lifted.
  Write(kHostApp, 0, Ramp(8, 0.3f));
  const UInt32 on = 1;
  ASSERT_EQ(Set(6, kAudioBooleanControlPropertyValue, on), 0);
  EXPECT_EQ(Read(kReader, 0, 8), Silence(8));
  const UInt32 off = 0;
  ASSERT_EQ(Set(6, kAudioBooleanControlPropertyValue, off), 0);
  EXPECT_EQ(Read(kReader, 0, 8), Ramp(8, 0.3f));
}

TEST_F(LoopbackTest, NonFiniteSamplesBecomeZeroInTheirChannelOnly) {
  const Float32 inf = std::numeric_limits<Float32>::infinity();
  // The NaN is the left sample of frame 0 and the infinity the right sample of frame 1. Zeroing
  // whole frames would also lose 0.5 and 0.25.
  Write(kHostApp, 0, {std::nanf(""), 0.5f, 0.25f, -inf});
  EXPECT_EQ(Read(kReader, 0, 2), (std::vector<Float32>{0.0f, 0.5f, 0.25f, 0.0f}));
  // The same holds when a volume below 1 scales the other channel.
  const Float32 quarter = 0.25f;
  ASSERT_EQ(Set(7, kAudioLevelControlPropertyScalarValue, quarter), 0);
  Write(kHostApp, 2, {0.5f, std::nanf("")});
  EXPECT_EQ(Read(kReader, 2, 1), (std::vector<Float32>{0.125f, 0.0f}));
}

TEST_F(LoopbackTest, IoOperationArguments) {
  AudioServerPlugInIOCycleInfo cycle{};
  Float32 frame[2] = {};
  const UInt32 read = kAudioServerPlugInIOOperationReadInput;
  const UInt32 rite = kAudioServerPlugInIOOperationWriteMix;
  // With zero frames there is nothing to move, so null cycle and buffer pointers are accepted. One
  // frame makes both of them required, as the next two calls show.
  EXPECT_EQ(Table().DoIOOperation(driver_, 2, 3, kReader, read, 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Table().DoIOOperation(driver_, 2, 3, kReader, read, 1, &cycle, nullptr, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Table().DoIOOperation(driver_, 2, 4, kReader, rite, 1, nullptr, frame, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Table().DoIOOperation(driver_, 3, 3, kReader, read, 1, &cycle, frame, nullptr),
            kAudioHardwareBadObjectError);
  // The driver reference is checked even for an empty operation, which would otherwise succeed as
  // above.
  EXPECT_EQ(Table().DoIOOperation(nullptr, 2, 3, kReader, read, 0, nullptr, nullptr, nullptr),
            kAudioHardwareBadObjectError);

  // Only 'read' and 'rite' are taken part in; everything else is ignored.
  const UInt32 operations[] = {read,
                               rite,
                               kAudioServerPlugInIOOperationThread,
                               kAudioServerPlugInIOOperationCycle,
                               kAudioServerPlugInIOOperationConvertInput,
                               kAudioServerPlugInIOOperationProcessInput,
                               kAudioServerPlugInIOOperationProcessOutput,
                               kAudioServerPlugInIOOperationMixOutput,
                               kAudioServerPlugInIOOperationProcessMix,
                               kAudioServerPlugInIOOperationConvertMix};
  for (const UInt32 op : operations) {
    // Starts nonzero so that an ignored operation passes only if the call really stores false.
    Boolean willDo = 7;
    Boolean inPlace = 7;
    ASSERT_EQ(Table().WillDoIOOperation(driver_, 2, kReader, op, &willDo, &inPlace), 0);
    EXPECT_EQ(willDo != 0, op == read || op == rite) << std::hex << op;
    EXPECT_TRUE(inPlace);
    EXPECT_EQ(Table().BeginIOOperation(driver_, 2, kReader, op, 512, &cycle), 0);
    EXPECT_EQ(Table().EndIOOperation(driver_, 2, kReader, op, 512, &cycle), 0);
    if (op != read && op != rite) {
      Float32 buffer[2] = {0.5f, 0.5f};
      EXPECT_EQ(Table().DoIOOperation(driver_, 2, 4, kHostApp, op, 1, &cycle, buffer, nullptr), 0);
      EXPECT_EQ(buffer[0], 0.5f);
    }
  }
  // None of the ignored operations may have carried its 0.5 samples into the ring.
  EXPECT_EQ(Read(kReader, 0, 1), Silence(1));
  Boolean flag = 0;
  EXPECT_EQ(Table().WillDoIOOperation(driver_, 2, kReader, read, nullptr, &flag),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Table().WillDoIOOperation(driver_, 2, kReader, read, &flag, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Table().BeginIOOperation(driver_, 9, kReader, read, 1, &cycle),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(Table().EndIOOperation(nullptr, 2, kReader, read, 1, &cycle),
            kAudioHardwareBadObjectError);
}

TEST_F(LoopbackTest, OutsideReadsAreMarkedAndTrustedReadsAreNot) {
  // The host app counts as trusted, so its read leaves the mark at zero.
  Read(kHostApp, 0, 4);
  EXPECT_EQ(State().lastExternalReadHostTime.load(), 0u);
  Read(0, 0, 4);  // an unidentified reader counts as outside
  EXPECT_NE(State().lastExternalReadHostTime.load(), 0u);
  // Cleared so that a nonzero value below can come only from the muted read.
  State().lastExternalReadHostTime.store(0);
  const UInt32 on = 1;
  ASSERT_EQ(Set(6, kAudioBooleanControlPropertyValue, on), 0);
  Read(kReader, 0, 4);  // muted input still counts
  EXPECT_NE(State().lastExternalReadHostTime.load(), 0u);
}

// No client and no start exist at the beginning, so the first client to appear takes slot 0 and
// the count begins at zero.
class IoStateTest : public DriverTest {};

TEST_F(IoStateTest, StartAndStopAreCountedAndAnnounced) {
  RecordingHost& host = AttachHost(true);
  AddClient(5, 50, "app.kestrune.voice-audio");
  // True for exactly one notification carrying exactly one address, the running state of device 2,
  // so duplicates and extra properties fail too.
  const auto goin = [](const std::vector<Notification>& list) {
    return list.size() == 1 && list[0].objectId == 2 && list[0].addresses.size() == 1 &&
           list[0].addresses[0].mSelector == kAudioDevicePropertyDeviceIsRunning &&
           list[0].addresses[0].mScope == kAudioObjectPropertyScopeGlobal;
  };
  ASSERT_EQ(Table().StartIO(driver_, 2, 5), 0);
  EXPECT_TRUE(goin(host.Take()));
  EXPECT_EQ(GetU32(2, kAudioDevicePropertyDeviceIsRunning), 1u);
  // The count goes from 1 to 2 but the device was already running, so nothing is announced.
  ASSERT_EQ(Table().StartIO(driver_, 2, 5), 0);
  EXPECT_TRUE(host.Take().empty());
  Write(5, 0, Ramp(4, 0.5f));

  // One start is still open, so the running state and the ring's contents must survive this stop.
  ASSERT_EQ(Table().StopIO(driver_, 2, 5), 0);
  EXPECT_TRUE(host.Take().empty());
  EXPECT_EQ(GetU32(2, kAudioDevicePropertyDeviceIsRunning), 1u);
  EXPECT_EQ(Read(5, 0, 4), Ramp(4, 0.5f));

  ASSERT_EQ(Table().StopIO(driver_, 2, 5), 0);
  EXPECT_TRUE(goin(host.Take()));
  EXPECT_EQ(GetU32(2, kAudioDevicePropertyDeviceIsRunning), 0u);
  EXPECT_EQ(Read(5, 0, 4), Silence(4));  // the last stop cleared the ring
  // The added client keeps its slot after its last stop.
  EXPECT_TRUE(State().clientSlots[0].inUse);

  // An unmatched stop changes nothing and still succeeds.
  ASSERT_EQ(Table().StopIO(driver_, 2, 5), 0);
  // The count is unsigned: taking one from zero would wrap to its maximum and leave the device
  // looking busy.
  EXPECT_EQ(State().ioStartCount, 0u);
  EXPECT_TRUE(host.Take().empty());
}

TEST_F(IoStateTest, AClientNeverAddedGetsAnUntrustedSlotUntilItsLastStop) {
  ASSERT_EQ(Table().StartIO(driver_, 2, 77), 0);
  // A second start by the same id raises ioCount on the existing slot instead of claiming another.
  ASSERT_EQ(Table().StartIO(driver_, 2, 77), 0);
  const ClientSlot& slot = State().clientSlots[0];
  EXPECT_TRUE(slot.inUse);
  EXPECT_EQ(slot.clientId, 77u);
  EXPECT_FALSE(slot.registered);
  EXPECT_FALSE(slot.trusted);
  EXPECT_EQ(slot.ioCount, 2u);
  // ioCount falls to 1, which still holds the slot. The next stop brings it to 0, and with no
  // registration to keep it the slot is freed.
  ASSERT_EQ(Table().StopIO(driver_, 2, 77), 0);
  EXPECT_TRUE(State().clientSlots[0].inUse);
  ASSERT_EQ(Table().StopIO(driver_, 2, 77), 0);
  EXPECT_FALSE(State().clientSlots[0].inUse);
  EXPECT_EQ(State().trustedClientIds[0], 0u);
}

TEST_F(IoStateTest, LastStopAnnouncesAPendingOutsideReadAfterTheRunningState) {
  RecordingHost& host = AttachHost(true);
  AddClient(9, 90, "com.example.meeting");
  ASSERT_EQ(Table().StartIO(driver_, 2, 9), 0);
  // Drops the start's notification so that the later Take holds just what followed.
  host.Take();
  // Leaves a nonzero lastExternalReadHostTime, which the last stop must announce and then reset to
  // zero.
  Read(9, 0, 16);
  ASSERT_EQ(Table().StopIO(driver_, 2, 9), 0);
  const auto sent = host.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].addresses[0].mSelector, kAudioDevicePropertyDeviceIsRunning);
  EXPECT_EQ(sent[1].objectId, 2u);
  ASSERT_EQ(sent[1].addresses.size(), 1u);
  EXPECT_EQ(sent[1].addresses[0].mSelector, kExternalReader);
  EXPECT_EQ(sent[1].addresses[0].mScope, kAudioObjectPropertyScopeInput);
  EXPECT_EQ(State().lastExternalReadHostTime.load(), 0u);
}

TEST_F(IoStateTest, StartRefusedAtTheMaximumCountAndBadArguments) {
  // Set directly, since this many real starts is impractical. One more would wrap the count to
  // zero, as if no IO were running.
  State().ioStartCount = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(Table().StartIO(driver_, 2, 1), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(State().ioStartCount, std::numeric_limits<std::uint32_t>::max());
  // A refused start must not leave a slot claimed, because no matching stop would come to free it.
  EXPECT_FALSE(State().clientSlots[0].inUse);
  // Reset so that the count cannot be the reason for the next refusal.
  State().ioStartCount = 0;
  EXPECT_EQ(Table().StartIO(driver_, 3, 1), kAudioHardwareBadObjectError);
  EXPECT_EQ(Table().StopIO(nullptr, 2, 1), kAudioHardwareBadObjectError);
}

TEST_F(IoStateTest, ZeroTimeStampsRestartAtEveryFirstStart) {
  // Neither -1 nor a zero host time matches the expected stamp, so both outputs must really be
  // written.
  Float64 sampleTime = -1;
  UInt64 hostTime = 0;
  UInt64 seed = 0;
  ASSERT_EQ(Table().StartIO(driver_, 2, 1), 0);
  ASSERT_EQ(Table().GetZeroTimeStamp(driver_, 2, 1, &sampleTime, &hostTime, &seed), 0);
  EXPECT_EQ(sampleTime, 0.0);
  EXPECT_EQ(hostTime, State().anchorHostTime.load());
  const UInt64 firstSeed = seed;

  // A period (16384 frames at 48 kHz) later the stamp has stepped by whole periods, its host
  // time rounded from the exact product.
  std::this_thread::sleep_for(std::chrono::milliseconds(360));
  ASSERT_EQ(Table().GetZeroTimeStamp(driver_, 2, 1, &sampleTime, &hostTime, &seed), 0);
  // 16384 / 48000 s is about 341.3 ms, so 360 ms covers at least one period. A late wake-up may
  // cover more, hence the check for a whole number rather than for 1.
  const Float64 periods = sampleTime / 16384.0;
  EXPECT_GE(periods, 1.0);
  EXPECT_EQ(periods, std::floor(periods));
  // Rounding the ticks of one period before multiplying could add up to half a tick of drift per
  // period.
  EXPECT_EQ(hostTime, State().anchorHostTime.load() + static_cast<UInt64>(std::llround(
                                                          HostTicks(341333333.3333333) * periods)));
  EXPECT_EQ(seed, firstSeed);

  ASSERT_EQ(Table().StopIO(driver_, 2, 1), 0);
  // The count went to zero and back to one, so the timeline begins again at sample 0. The raised
  // seed tells the host not to relate new stamps to old ones.
  ASSERT_EQ(Table().StartIO(driver_, 2, 1), 0);
  ASSERT_EQ(Table().GetZeroTimeStamp(driver_, 2, 1, &sampleTime, &hostTime, &seed), 0);
  EXPECT_EQ(sampleTime, 0.0);
  EXPECT_EQ(seed, firstSeed + 1);

  EXPECT_EQ(Table().GetZeroTimeStamp(driver_, 2, 1, nullptr, &hostTime, &seed),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Table().GetZeroTimeStamp(driver_, 2, 1, &sampleTime, nullptr, &seed),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Table().GetZeroTimeStamp(driver_, 2, 1, &sampleTime, &hostTime, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Table().GetZeroTimeStamp(driver_, 1, 1, &sampleTime, &hostTime, &seed),
            kAudioHardwareBadObjectError);
}

TEST_F(IoStateTest, InitializeStoresTheHostAndReanchors) {
  const UInt64 seedBefore = State().timestampSeed.load();
  EXPECT_EQ(seedBefore, 2u);  // 1, then 2 after the factory's anchor
  EXPECT_EQ(State().clockSequence.load(), 4u);
  // The argument is one period in nanoseconds, 16384 / 48000 s, with its fraction kept.
  EXPECT_DOUBLE_EQ(State().hostTicksPerPeriod.load(), HostTicks(341333333.3333333));
  RecordingHost& host = AttachHost(true);
  // The driver holds the address of the table inside the recording host, so that object must
  // outlive the driver's use of it.
  EXPECT_EQ(State().host.load(), &host.table);
  EXPECT_EQ(State().timestampSeed.load(), seedBefore + 1);
  // One anchoring moves the sequence by two, from 4 to 6, while the seed moves by one.
  EXPECT_EQ(State().clockSequence.load(), 6u);
}

}  // namespace
