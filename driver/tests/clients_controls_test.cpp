// Clients and their trust, the outside-reader property, volume and mute controls, and the
// sample-rate change with and without a requesting host.
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "Clients.h"
#include "DriverFixture.h"
#include "DriverInterface.h"
#include "DriverState.h"
#include "VolumeCurve.h"

namespace {

// Calls the driver through its interface table, then checks the results, the state behind them and
// the notifications that reach a recording host. Tests that look at notifications attach the host
// first and call Take after their set-up, so that the next Take returns just what the step under
// test caused. IO is simulated by direct StartIO, Read and Write calls, and the passing of time by
// changing a stored host time. Objects appear as bare numbers: 2 is the device, 3 and 4 its
// streams, 5 to 8 its controls.
constexpr UInt32 kHostApp = 1;
// Both constants are client IDs. The process IDs are given separately, 100 for the host
// application and 300 for the outside one, because the outside-reader property compares processes.
constexpr UInt32 kOutsider = 2;

// A name is trusted when it equals the Electron one or continues it after a dot, or when it starts
// with the Kestrune prefix including its dot. So "app.kestrune." passes with nothing after the dot
// and "app.kestrune" does not. Case counts, and the prefix must stand at the very start.
TEST(ClientTrust, BundleIdentifiers) {
  struct Case {
    const char* bundleId;
    bool trusted;
  };
  const Case cases[] = {
      {"com.github.Electron", true},         {"com.github.Electron.helper", true},
      {"app.kestrune.desktop", true},        {"app.kestrune.", true},
      {"com.github.ElectronFork", false},    {"com.github.electron", false},
      {"APP.KESTRUNE.desktop", false},       {"app.kestrune", false},
      {"com.example.app.kestrune.x", false}, {"", false},
  };
  for (const Case& c : cases) {
    CFStringRef id = CFStringCreateWithCString(nullptr, c.bundleId, kCFStringEncodingUTF8);
    EXPECT_EQ(IsTrustedBundleId(id), c.trusted) << c.bundleId;
    CFRelease(id);
  }
  // A client may come without a bundle ID, which must count as untrusted and not crash.
  EXPECT_FALSE(IsTrustedBundleId(nullptr));
}

class ClientsTest : public DriverTest {
 protected:
  // The answer depends on who asks, so the caller's process ID is a parameter. Process 0 stands
  // for a caller that is none of the clients.
  UInt32 ExternalReader(pid_t callerPid) {
    return GetU32(2, kExternalReader, kAudioObjectPropertyScopeInput, callerPid);
  }
  // The samples are dropped; what matters is whether the read leaves the mark of an outside
  // reader.
  void ReadOnce(UInt32 clientId) { Read(clientId, 0, 8); }
};

// A start that arrives before the add already takes a slot for the client. The first add must find
// that slot and keep its count of 1, and the second must replace process and trust in place.
TEST_F(ClientsTest, AddingTheSameClientAgainUpdatesItsOneSlot) {
  ASSERT_EQ(Table().StartIO(driver_, 2, 40), 0);  // started before it was added
  AddClient(40, 400, "com.example.a");
  AddClient(40, 401, "app.kestrune.b");
  // Counts over the whole table, since a duplicate could sit in any slot.
  int slots = 0;
  for (const ClientSlot& slot : State().clientSlots) slots += slot.inUse ? 1 : 0;
  EXPECT_EQ(slots, 1);
  const ClientSlot& slot = State().clientSlots[0];
  EXPECT_EQ(slot.processId, 401);
  EXPECT_TRUE(slot.trusted);
  EXPECT_TRUE(slot.registered);
  EXPECT_EQ(slot.ioCount, 1u);
  // The mirror uses the same index as the slot, so client 40 in slot 0 shows up in entry 0.
  EXPECT_EQ(State().trustedClientIds[0], 40u);
  // Losing trust clears the mirror the IO thread checks.
  AddClient(40, 401, nullptr);
  EXPECT_FALSE(State().clientSlots[0].trusted);
  // Zero marks an empty entry. That works because client ID 0 is never given a slot, as the next
  // test checks.
  EXPECT_EQ(State().trustedClientIds[0], 0u);
}

// Null records and client 0 are accepted with status 0 but leave no trace, while a wrong object or
// a null driver is an error even when the record is good.
TEST_F(ClientsTest, NullRecordsAndClientZeroAreIgnored) {
  EXPECT_EQ(Table().AddDeviceClient(driver_, 2, nullptr), 0);
  const AudioServerPlugInClientInfo zero{0, 10, true, nullptr};
  EXPECT_EQ(Table().AddDeviceClient(driver_, 2, &zero), 0);
  EXPECT_EQ(Table().RemoveDeviceClient(driver_, 2, &zero), 0);
  EXPECT_EQ(Table().RemoveDeviceClient(driver_, 2, nullptr), 0);
  EXPECT_FALSE(State().clientSlots[0].inUse);
  const AudioServerPlugInClientInfo one{1, 10, true, nullptr};
  // Clients belong to the device, object 2, so the same valid record is refused for the plug-in
  // here and for a stream below.
  EXPECT_EQ(Table().AddDeviceClient(driver_, 1, &one), kAudioHardwareBadObjectError);
  EXPECT_EQ(Table().AddDeviceClient(nullptr, 2, &one), kAudioHardwareBadObjectError);
  EXPECT_EQ(Table().RemoveDeviceClient(driver_, 3, &one), kAudioHardwareBadObjectError);
}

// IDs 100 to 163 fill the 64 slots, so client 999 finds none free.
TEST_F(ClientsTest, ASixtyFifthClientIsRefusedNotOverwritten) {
  for (UInt32 id = 100; id < 164; ++id) AddClient(id, 1000, "app.kestrune.x");
  AddClient(999, 5000, "com.example.extra");
  for (UInt32 k = 0; k < kClientSlotCount; ++k) {
    // Slots fill in order, so slot k holds client 100 + k; the last one, 63, must still hold 163.
    EXPECT_EQ(State().clientSlots[k].clientId, 100 + k);
    EXPECT_TRUE(State().clientSlots[k].trusted);
  }
  // Its IO still counts, and its reads still mark, but it never counts as a running outside
  // client.
  ASSERT_EQ(Table().StartIO(driver_, 2, 999), 0);
  ReadOnce(999);
  // A client without a slot is not in the trusted list, so its read is marked like that of any
  // outsider.
  EXPECT_NE(State().lastExternalReadHostTime.load(), 0u);
  // The mark alone is not enough: the property also wants a running outside client in a slot, and
  // the slots here hold trusted clients that have not started.
  EXPECT_EQ(ExternalReader(0), 0u);
  // The total of starts is kept apart from the counts in the slots, so StopIO can bring it back to
  // 0 for a client that has none.
  EXPECT_EQ(State().ioStartCount, 1u);
  ASSERT_EQ(Table().StopIO(driver_, 2, 999), 0);
  EXPECT_EQ(State().ioStartCount, 0u);
}

// Adds the conditions one by one: running IO, then a read, then a read by an untrusted client. The
// answer turns to 1 at the last of these, and only for callers outside that client's process.
TEST_F(ClientsTest, ExternalReaderNeedsRunningIoARecentReadAndAnotherProcess) {
  AddClient(kHostApp, 100, "com.github.Electron");
  AddClient(kOutsider, 300, "com.example.meeting");
  ReadOnce(kOutsider);  // before IO runs: not counted
  EXPECT_EQ(ExternalReader(0), 0u);

  ASSERT_EQ(Table().StartIO(driver_, 2, kHostApp), 0);
  ASSERT_EQ(Table().StartIO(driver_, 2, kOutsider), 0);
  EXPECT_EQ(ExternalReader(0), 0u);  // the first start cleared the mark
  ReadOnce(kHostApp);
  EXPECT_EQ(ExternalReader(0), 0u);  // trusted reads do not mark
  ReadOnce(kOutsider);
  EXPECT_EQ(ExternalReader(100), 1u);
  EXPECT_EQ(ExternalReader(300), 0u);  // asked from the outside client's own process
  EXPECT_EQ(ExternalReader(0), 1u);
  EXPECT_EQ(ExternalReader(1), 1u);
  // The property has one value for the whole device, so scope makes no difference.
  for (const UInt32 scope : {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeOutput}) {
    EXPECT_EQ(GetU32(2, kExternalReader, scope, 100), 1u);
  }

  // A read older than half a second no longer counts; the next read counts again.
  State().lastExternalReadHostTime.store(State().lastExternalReadHostTime.load() - 600000000);
  // The 600000000 ticks taken off are 0.6 s at a 1/1 time base and 25 s at 125/3, both past the
  // half second.
  EXPECT_EQ(ExternalReader(100), 0u);
  ReadOnce(kOutsider);
  EXPECT_EQ(ExternalReader(100), 1u);
  // A stored time later than now counts as recent.
  State().lastExternalReadHostTime.store(std::numeric_limits<std::uint64_t>::max());
  // With unsigned times, now minus a later time would wrap to a huge age, so this case needs its
  // own answer.
  EXPECT_EQ(ExternalReader(100), 1u);

  // The size call answers without evaluating.
  const AudioObjectPropertyAddress address =
      Address(kExternalReader, kAudioObjectPropertyScopeInput);
  UInt32 size = 0;
  ASSERT_EQ(Table().GetPropertyDataSize(driver_, 2, 100, &address, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 4u);
}

// Two starts without a stop leave a count of 2, and the removal has to take off both. The total
// then reaches 0, which stops the device and clears the ring as a last StopIO would.
TEST_F(ClientsTest, RemovingARunningClientSubtractsItsStarts) {
  RecordingHost& host = AttachHost(true);
  AddClient(kOutsider, 300, "com.example.meeting");
  ASSERT_EQ(Table().StartIO(driver_, 2, kOutsider), 0);
  ASSERT_EQ(Table().StartIO(driver_, 2, kOutsider), 0);
  // Puts non-zero samples at time 0, so that the silence read back after the removal proves that
  // the ring was cleared.
  Write(kOutsider, 0, {0.5f, 0.5f});
  ReadOnce(kOutsider);
  // Drops what the set-up announced, so that the list taken below holds the removal's
  // notifications alone.
  host.Take();

  RemoveClient(kOutsider);
  EXPECT_EQ(State().ioStartCount, 0u);
  EXPECT_FALSE(State().isRunning.load());
  EXPECT_FALSE(State().clientSlots[0].inUse);
  EXPECT_EQ(Read(0, 0, 1), (std::vector<Float32>{0.0f, 0.0f}));  // ring cleared
  const auto sent = host.Take();
  // Two separate notifications, the running state first and the outside reader after it.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].addresses[0].mSelector, kAudioDevicePropertyDeviceIsRunning);
  EXPECT_EQ(sent[1].addresses[0].mSelector, kExternalReader);
}

// The host application keeps running, so removing the outsider must leave the running state alone
// and announce just the outside reader.
TEST_F(ClientsTest, RemovingTheLastOutsideClientClearsOnlyThePendingMark) {
  RecordingHost& host = AttachHost(true);
  AddClient(kHostApp, 100, "app.kestrune.host");
  AddClient(kOutsider, 300, "com.example.meeting");
  ASSERT_EQ(Table().StartIO(driver_, 2, kHostApp), 0);
  ASSERT_EQ(Table().StartIO(driver_, 2, kOutsider), 0);
  ReadOnce(kOutsider);
  host.Take();

  RemoveClient(kOutsider);
  EXPECT_TRUE(State().isRunning.load());
  // Two clients had one start each; the outsider's is subtracted and the host application's
  // remains.
  EXPECT_EQ(State().ioStartCount, 1u);
  const auto sent = host.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].addresses[0].mSelector, kExternalReader);
  EXPECT_EQ(ExternalReader(100), 0u);

  // Without a pending mark nothing is announced.
  AddClient(kOutsider, 300, "com.example.meeting");
  // The client starts but does not read this time, so no mark is set, and its removal changes
  // neither the running state nor the property.
  ASSERT_EQ(Table().StartIO(driver_, 2, kOutsider), 0);
  RemoveClient(kOutsider);
  EXPECT_TRUE(host.Take().empty());
}

// The same outcome as for a removal, reached through StopIO. The device goes on running for the
// host application, so there is a single notification.
TEST_F(ClientsTest, StoppingTheOutsideClientWhileAnotherRunsClearsTheMark) {
  RecordingHost& host = AttachHost(true);
  AddClient(kHostApp, 100, "app.kestrune.host");
  AddClient(kOutsider, 300, "com.example.meeting");
  ASSERT_EQ(Table().StartIO(driver_, 2, kHostApp), 0);
  ASSERT_EQ(Table().StartIO(driver_, 2, kOutsider), 0);
  ReadOnce(kOutsider);
  host.Take();
  ASSERT_EQ(Table().StopIO(driver_, 2, kOutsider), 0);
  const auto sent = host.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].addresses[0].mSelector, kExternalReader);
  // The host application was added first and took slot 0, which puts the outsider in slot 1.
  EXPECT_TRUE(State().clientSlots[1].inUse);  // added clients keep their slot
}

// Gain to decibels is 20 * log10(gain), so 0.5 gives -6.0206. A gain of 1e-6 would be -120 dB and
// is held at -96, and 2.0 is held at 0. Infinity counts as an invalid input and gives -96, not 0.
TEST(VolumeCurve, BothDirections) {
  const Float32 nan = std::nanf("");
  const Float32 inf = std::numeric_limits<Float32>::infinity();
  struct Case {
    Float32 in;
    Float32 out;
  };
  const Case toDecibels[] = {{1.0f, 0.0f},   {0.1f, -20.0f},  {0.5f, -6.0206f},
                             {0.0f, -96.0f}, {-1.0f, -96.0f}, {2.0f, 0.0f},
                             {nan, -96.0f},  {1e-6f, -96.0f}, {inf, -96.0f}};
  for (const Case& c : toDecibels) EXPECT_NEAR(ScalarToDecibels(c.in), c.out, 1e-4) << c.in;
  // The way back is 10^(dB / 20): -95 dB gives 1.7783e-5. At -96 the formula would give about
  // 1.58e-5, but that level means silence and must give 0, a difference the 1e-6 tolerance can
  // tell.
  const Case toScalar[] = {{0.0f, 1.0f},   {-20.0f, 0.1f},  {-40.0f, 0.01f},     {6.0f, 1.0f},
                           {-96.0f, 0.0f}, {-200.0f, 0.0f}, {-95.0f, 1.7783e-5f}};
  for (const Case& c : toScalar) EXPECT_NEAR(DecibelsToScalar(c.in), c.out, 1e-6) << c.in;
}

// No exception may reach the server: every function of the interface table is noexcept, and the
// state lock they take cannot throw.
template <typename R, typename... A>
constexpr bool IsNoexcept(R (*)(A...) noexcept) {
  return true;
}
// Since C++17 noexcept is part of a function's type. A noexcept function fits both overloads and
// the more specialised one above wins; a function that may throw fits only this one.
template <typename R, typename... A>
constexpr bool IsNoexcept(R (*)(A...)) {
  return false;
}
// Checked at compile time: a function that loses its noexcept breaks the build instead of failing
// a test. A function added to the interface table has to be added to these lists by hand.
static_assert(IsNoexcept(&KestruneAudioPlugIn_Create) && IsNoexcept(&AudioServerPlugIn_Main));
static_assert(IsNoexcept(&Kestrune_QueryInterface) && IsNoexcept(&Kestrune_AddRef) &&
              IsNoexcept(&Kestrune_Release) && IsNoexcept(&Kestrune_Initialize) &&
              IsNoexcept(&Kestrune_CreateDevice) && IsNoexcept(&Kestrune_DestroyDevice) &&
              IsNoexcept(&Kestrune_AddDeviceClient) && IsNoexcept(&Kestrune_RemoveDeviceClient) &&
              IsNoexcept(&Kestrune_PerformDeviceConfigurationChange) &&
              IsNoexcept(&Kestrune_AbortDeviceConfigurationChange));
static_assert(IsNoexcept(&Kestrune_HasProperty) && IsNoexcept(&Kestrune_IsPropertySettable) &&
              IsNoexcept(&Kestrune_GetPropertyDataSize) && IsNoexcept(&Kestrune_GetPropertyData) &&
              IsNoexcept(&Kestrune_SetPropertyData));
static_assert(IsNoexcept(&Kestrune_StartIO) && IsNoexcept(&Kestrune_StopIO) &&
              IsNoexcept(&Kestrune_GetZeroTimeStamp) && IsNoexcept(&Kestrune_WillDoIOOperation) &&
              IsNoexcept(&Kestrune_BeginIOOperation) && IsNoexcept(&Kestrune_DoIOOperation) &&
              IsNoexcept(&Kestrune_EndIOOperation));
static_assert(
    noexcept(std::declval<StateLock&>().lock()) && noexcept(std::declval<StateLock&>().unlock()));
// Ties the check on StateLock to the driver: giving the state another mutex type, such as
// std::mutex, whose lock may throw, stops the build here.
static_assert(std::is_same_v<decltype(KestruneDriverState::stateMutex), StateLock>);

class ControlsTest : public DriverTest {};

// A set in either unit is stored as one gain held within 0 to 1: 6 dB would be about 2.0 and
// becomes 1.0. The notification names both the scalar and the decibel selector, since both
// readings follow from that gain.
TEST_F(ControlsTest, VolumeSetsClampConvertAndAnnounce) {
  RecordingHost& host = AttachHost(true);
  struct Case {
    UInt32 selector;
    Float32 value;
    Float32 stored;
  };
  const Case cases[] = {
      {kAudioLevelControlPropertyScalarValue, 1.5f, 1.0f},
      {kAudioLevelControlPropertyScalarValue, -0.2f, 0.0f},
      {kAudioLevelControlPropertyScalarValue, 0.5f, 0.5f},
      {kAudioLevelControlPropertyScalarValue, -0.0f, 0.0f},
      {kAudioLevelControlPropertyDecibelValue, 6.0f, 1.0f},
      {kAudioLevelControlPropertyDecibelValue, -96.0f, 0.0f},
      {kAudioLevelControlPropertyDecibelValue, -200.0f, 0.0f},
      {kAudioLevelControlPropertyDecibelValue, -20.0f, 0.1f},
  };
  // Objects 5 and 7 are the input and the output volume.
  for (const AudioObjectID control : {5u, 7u}) {
    for (const Case& c : cases) {
      ASSERT_EQ(Set(control, c.selector, c.value), 0);
      const Float32 stored = GetF32(control, kAudioLevelControlPropertyScalarValue);
      EXPECT_NEAR(stored, c.stored, 1e-6);
      // EXPECT_NEAR cannot tell -0.0 from 0.0, so the sign bit is checked separately; a set of
      // -0.0 must be stored as plain zero.
      EXPECT_FALSE(std::signbit(stored)) << c.value;
      const auto sent = host.Take();
      // One notification per set, even when the stored gain stays the same: -200 dB follows -96
      // dB, and both store 0.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].objectId, control);
      ASSERT_EQ(sent[0].addresses.size(), 2u);
      EXPECT_EQ(sent[0].addresses[0].mSelector, kAudioLevelControlPropertyScalarValue);
      EXPECT_EQ(sent[0].addresses[1].mSelector, kAudioLevelControlPropertyDecibelValue);
    }
  }
  // Each side has its own value.
  ASSERT_EQ(Set(5, kAudioLevelControlPropertyScalarValue, 0.5f), 0);
  ASSERT_EQ(Set(7, kAudioLevelControlPropertyScalarValue, 0.0f), 0);
  EXPECT_NEAR(GetF32(5, kAudioLevelControlPropertyDecibelValue), -6.0206f, 1e-3);
  EXPECT_EQ(GetF32(7, kAudioLevelControlPropertyDecibelValue), -96.0f);
}

// Each kind of refusal has its own error: a non-finite value is an illegal operation, a wrong size
// a bad size, a read-only property an unsupported operation, a property the object lacks an
// unknown property, and a null argument a bad object.
TEST_F(ControlsTest, BadControlSetsChangeNothing) {
  RecordingHost& host = AttachHost(true);
  const Float32 nan = std::nanf("");
  const Float32 inf = std::numeric_limits<Float32>::infinity();
  EXPECT_EQ(Set(5, kAudioLevelControlPropertyScalarValue, nan),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Set(7, kAudioLevelControlPropertyDecibelValue, -inf),
            kAudioHardwareIllegalOperationError);
  // The literal 0.5 makes the template send 8 bytes where a Float32 of 4 is expected.
  EXPECT_EQ(Set(5, kAudioLevelControlPropertyScalarValue, 0.5),  // a float64
            kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(Set(6, kAudioBooleanControlPropertyValue, UInt64{1}),
            kAudioHardwareBadPropertySizeError);
  // The range is 16 bytes and this sends 4, yet the answer is the unsupported operation, so a
  // read-only property is refused before its size is looked at.
  EXPECT_EQ(Set(5, kAudioLevelControlPropertyDecibelRange, 0.5f),
            kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(Set(5, kAudioLevelControlPropertyConvertScalarToDecibels, 0.5f),
            kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(Set(6, kAudioControlPropertyScope, UInt32{1}), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(Set(1, kAudioPlugInPropertyDeviceList, UInt32{3}),
            kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(Set(2, kAudioObjectPropertyName, UInt64{0}), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(Set(6, kAudioLevelControlPropertyScalarValue, 0.5f),
            kAudioHardwareUnknownPropertyError);
  // Object 9 lies outside the tree; the answer is an unknown property and not a bad object.
  EXPECT_EQ(Set(9, kAudioBooleanControlPropertyValue, UInt32{1}),
            kAudioHardwareUnknownPropertyError);
  const AudioObjectPropertyAddress mute = Address(kAudioBooleanControlPropertyValue);
  EXPECT_EQ(Table().SetPropertyData(driver_, 6, 1, &mute, 0, nullptr, 4, nullptr),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(Table().SetPropertyData(driver_, 6, 1, nullptr, 0, nullptr, 4, &mute),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(Table().SetPropertyData(nullptr, 6, 1, &mute, 0, nullptr, 4, &mute),
            kAudioHardwareBadObjectError);
  // The starting values, full gain on both sides and no mute, have to survive every refusal above,
  // and nothing may be announced.
  EXPECT_EQ(GetF32(5, kAudioLevelControlPropertyScalarValue), 1.0f);
  EXPECT_EQ(GetF32(7, kAudioLevelControlPropertyScalarValue), 1.0f);
  EXPECT_EQ(GetU32(6, kAudioBooleanControlPropertyValue), 0u);
  EXPECT_TRUE(host.Take().empty());
}

// The value 2 reads back as 1, so what is kept is whether the number was non-zero. Control 6, the
// input mute, must not follow control 8. Unlike a volume, a mute announces one address.
TEST_F(ControlsTest, MuteStoresWhetherTheValueIsNonZero) {
  RecordingHost& host = AttachHost(true);
  ASSERT_EQ(Set(8, kAudioBooleanControlPropertyValue, UInt32{2}), 0);
  EXPECT_EQ(GetU32(8, kAudioBooleanControlPropertyValue), 1u);
  EXPECT_EQ(GetU32(6, kAudioBooleanControlPropertyValue), 0u);
  const auto sent = host.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].objectId, 8u);
  ASSERT_EQ(sent[0].addresses.size(), 1u);
  EXPECT_EQ(sent[0].addresses[0].mSelector, kAudioBooleanControlPropertyValue);
  ASSERT_EQ(Set(8, kAudioBooleanControlPropertyValue, UInt32{0}), 0);
  EXPECT_EQ(GetU32(8, kAudioBooleanControlPropertyValue), 0u);
}

class SampleRateTest : public DriverTest {
 protected:
  // The one sample layout that the streams take, at a rate of the test's choice. Tests of refusals
  // change single fields of it.
  AudioStreamBasicDescription Format(Float64 rate) {
    AudioStreamBasicDescription format{};
    format.mSampleRate = rate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    format.mBytesPerPacket = 8;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = 8;
    format.mChannelsPerFrame = 2;
    format.mBitsPerChannel = 32;
    return format;
  }
  // A change of rate is announced in exactly three notifications: the device's nominal rate, then
  // the virtual and physical formats of stream 3 and of stream 4, in that order.
  static bool IsRateAnnouncement(const std::vector<Notification>& sent) {
    if (sent.size() != 3) return false;
    const bool device = sent[0].objectId == 2 && sent[0].addresses.size() == 1 &&
                        sent[0].addresses[0].mSelector == kAudioDevicePropertyNominalSampleRate;
    bool streams = true;
    // The index leads to the stream's object ID: 1 + 2 = 3 and 2 + 2 = 4.
    for (int i = 1; i < 3; ++i) {
      streams = streams && sent[i].objectId == static_cast<AudioObjectID>(i + 2) &&
                sent[i].addresses.size() == 2 &&
                sent[i].addresses[0].mSelector == kAudioStreamPropertyVirtualFormat &&
                sent[i].addresses[1].mSelector == kAudioStreamPropertyPhysicalFormat;
    }
    return device && streams;
  }
};

// With a host that takes requests, a set only asks; the rate changes when the host calls back with
// the same action.
TEST_F(SampleRateTest, ARequestingHostIsAskedAndThePerformAppliesIt) {
  RecordingHost& host = AttachHost(true);
  ASSERT_EQ(Set(2, kAudioDevicePropertyNominalSampleRate, 44100.0), 0);
  // The action holds the kind 1 in its high word and the rate in its low word: 0xAC44 is 44100.
  EXPECT_EQ(host.requestedActions, (std::vector<UInt64>{0x10000AC44}));
  // Until the host performs the change the old rate stays in force, and nothing is announced.
  EXPECT_EQ(GetF64(2, kAudioDevicePropertyNominalSampleRate), 48000.0);
  EXPECT_TRUE(host.Take().empty());

  // A stream format asks as well, rounded to whole hertz; the host's answer is the result.
  host.requestResult = kAudioHardwareNotReadyError;
  EXPECT_EQ(Set(3, kAudioStreamPropertyVirtualFormat, Format(24000.3)),
            kAudioHardwareNotReadyError);
  // The rate of 24000.3 is rounded to 24000, which is 0x5DC0. The host was asked although its
  // answer was an error.
  EXPECT_EQ(host.requestedActions.back(), 0x100005DC0u);

  const UInt64 seed = State().timestampSeed.load();
  ASSERT_EQ(Table().PerformDeviceConfigurationChange(driver_, 2, 0x10000AC44, nullptr), 0);
  EXPECT_EQ(GetF64(2, kAudioDevicePropertyNominalSampleRate), 44100.0);
  AudioStreamBasicDescription format{};
  // The change was asked for on the device, and the output stream's format has to show it too,
  // since both read the same rate.
  ASSERT_EQ(Get(4, Address(kAudioStreamPropertyPhysicalFormat), sizeof format, &format), 0);
  EXPECT_EQ(format.mSampleRate, 44100.0);
  // One step of the seed tells the server that earlier time stamps no longer belong to the current
  // time line.
  EXPECT_EQ(State().timestampSeed.load(), seed + 1);
  EXPECT_TRUE(IsRateAnnouncement(host.Take()));
}

TEST_F(SampleRateTest, WithoutARequestingHostTheRateAppliesAtOnce) {
  RecordingHost& host = AttachHost(false);
  ASSERT_EQ(Table().StartIO(driver_, 2, 1), 0);
  Write(1, 0, {0.5f, 0.5f});
  host.Take();
  const UInt64 seed = State().timestampSeed.load();

  ASSERT_EQ(Set(2, kAudioDevicePropertyNominalSampleRate, 16000.0), 0);
  EXPECT_EQ(GetF64(2, kAudioDevicePropertyNominalSampleRate), 16000.0);
  EXPECT_TRUE(IsRateAnnouncement(host.Take()));
  // At 16000 Hz a period lasts 1024000000 ns, or 1.024 s, which is 16384 frames.
  EXPECT_DOUBLE_EQ(State().hostTicksPerPeriod.load(), HostTicks(1024000000.0));
  Float64 sampleTime = -1;
  UInt64 hostTime = 0;
  UInt64 newSeed = 0;
  // The time line restarts with the change: sample time 0 falls on the new anchor. The -1 set
  // beforehand shows that the call really wrote the 0.
  ASSERT_EQ(Table().GetZeroTimeStamp(driver_, 2, 1, &sampleTime, &hostTime, &newSeed), 0);
  EXPECT_EQ(sampleTime, 0.0);
  EXPECT_EQ(hostTime, State().anchorHostTime.load());
  EXPECT_EQ(newSeed, seed + 1);
  EXPECT_EQ(Read(1, 0, 1), (std::vector<Float32>{0.0f, 0.0f}));  // ring cleared
}

TEST_F(SampleRateTest, RefusedAndUnchangedRates) {
  RecordingHost& host = AttachHost(true);
  // 48000.4 is within 0.5 Hz of the current 48000, so the set succeeds without a request; the
  // empty list of actions at the end confirms it.
  EXPECT_EQ(Set(2, kAudioDevicePropertyNominalSampleRate, 48000.4), 0);
  EXPECT_EQ(Set(2, kAudioDevicePropertyNominalSampleRate, 32000.0),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(Set(2, kAudioDevicePropertyNominalSampleRate, 44100.5),
            kAudioHardwareIllegalOperationError);  // strictly within 0.5 Hz
  EXPECT_EQ(Set(2, kAudioDevicePropertyNominalSampleRate, std::nan("")),
            kAudioHardwareIllegalOperationError);
  // The float literal sends 4 bytes where the rate is a Float64 of 8.
  EXPECT_EQ(Set(2, kAudioDevicePropertyNominalSampleRate, 44100.0f),
            kAudioHardwareBadPropertySizeError);

  AudioStreamBasicDescription mono = Format(44100);
  mono.mChannelsPerFrame = 1;
  AudioStreamBasicDescription integer16 = Format(44100);
  integer16.mBitsPerChannel = 16;
  integer16.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  AudioStreamBasicDescription notPcm = Format(44100);
  notPcm.mFormatID = KESTRUNE_FOURCC('a', 'a', 'c', ' ');
  // The first three formats have a supported rate but a wrong layout, and the last has the right
  // layout at a rate the device does not offer, so either fault alone must be enough.
  for (const auto& format : {mono, integer16, notPcm, Format(96000)}) {
    EXPECT_EQ(Set(4, kAudioStreamPropertyPhysicalFormat, format),
              kAudioHardwareIllegalOperationError);
  }
  const Float64 tooShort = 44100;
  const AudioObjectPropertyAddress sfmt = Address(kAudioStreamPropertyVirtualFormat);
  // Sends the 8 bytes of a bare rate where a format of 40 bytes is expected.
  EXPECT_EQ(Table().SetPropertyData(driver_, 3, 1, &sfmt, 0, nullptr, 8, &tooShort),
            kAudioHardwareBadPropertySizeError);

  // Performing a change of another kind, or to an unsupported rate, changes nothing.
  const UInt64 seed = State().timestampSeed.load();
  // The high word 2 is another kind of change: it is accepted with status 0 and ignored, although
  // its low word is a supported rate.
  EXPECT_EQ(Table().PerformDeviceConfigurationChange(driver_, 2, 0x20000AC44, nullptr), 0);
  // The kind is right, but 0x7D00 is 32000, so the rate is checked again when a change is
  // performed and not only when it is asked for.
  EXPECT_EQ(Table().PerformDeviceConfigurationChange(driver_, 2, 0x100007D00, nullptr),
            kAudioHardwareIllegalOperationError);
  // Aborting has nothing to undo, because a request alone changes no state.
  EXPECT_EQ(Table().AbortDeviceConfigurationChange(driver_, 2, 0x10000AC44, nullptr), 0);
  EXPECT_EQ(Table().PerformDeviceConfigurationChange(driver_, 3, 0x10000AC44, nullptr),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(Table().AbortDeviceConfigurationChange(nullptr, 2, 0, nullptr),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(State().timestampSeed.load(), seed);
  EXPECT_EQ(GetF64(2, kAudioDevicePropertyNominalSampleRate), 48000.0);
  EXPECT_TRUE(host.requestedActions.empty());
  EXPECT_TRUE(host.Take().empty());
}

// A set to the current rate does nothing, but a perform of it, here 0xBB80 for 48000, goes through
// in full: new seed, empty ring and the three notifications.
TEST_F(SampleRateTest, PerformingTheCurrentRateStillRestartsTheTimeLine) {
  RecordingHost& host = AttachHost(true);
  ASSERT_EQ(Table().StartIO(driver_, 2, 1), 0);
  Write(1, 0, {0.5f, 0.5f});
  host.Take();
  const UInt64 seed = State().timestampSeed.load();
  ASSERT_EQ(Table().PerformDeviceConfigurationChange(driver_, 2, 0x10000BB80, nullptr), 0);
  EXPECT_EQ(State().timestampSeed.load(), seed + 1);
  EXPECT_EQ(Read(1, 0, 1), (std::vector<Float32>{0.0f, 0.0f}));
  EXPECT_TRUE(IsRateAnnouncement(host.Take()));
}

}  // namespace
