// Property calls on the simulated machine: the system object, devices, streams, process
// objects, error codes and fault switches.
#include <gtest/gtest.h>

#include "world_fixture.h"

namespace kestrune::platform::test {
namespace {

// Checks property calls against simulated worlds written as JSON. Each test first builds a
// WorldFile, since the object ids it asks for come from that world, then reads through the
// fixture's Read, ReadList, ReadString and DeviceForUid. Where a size, a qualifier or a null
// pointer is itself under test, the CoreAudio functions are called directly. Fault tests put their
// switches into the same JSON, and Rewrite swaps the world under a live test. This shared world
// holds three devices: one input, one output and one with both.
constexpr const char* kTwoDevices = R"({
  "devices": [
    {"uid": "mic", "name": "Desk Mic", "transport": "usb",
     "input": {"channels": 2, "rate": 44100}},
    {"uid": "out", "name": "Speakers", "output": {"channels": 2, "rate": 48000}},
    {"uid": "virtual-mic", "name": "Virtual", "transport": "virtual",
     "input": {"channels": 1}, "output": {"channels": 1}}
  ],
  "defaultInput": "mic",
  "defaultOutput": "out"
})";

TEST(HardwareProperties, SystemObjectListsDevicesAndDefaults) {
  WorldFile world(kTwoDevices);
  // The ids come back in the order of the JSON's "devices" array, which is what lets the checks
  // below pair devices[0] with "mic" and devices[1] with "out".
  std::vector<AudioObjectID> devices =
      ReadList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  // An assert, because the indexing up to devices[2] would run past the end of a shorter list. The
  // virtual device counts like the others.
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0], DeviceForUid("mic"));
  EXPECT_EQ(devices[1], DeviceForUid("out"));
  // A UID that no device has translates to 0, the id that stands for no object.
  EXPECT_EQ(DeviceForUid("nobody"), 0u);

  AudioObjectID input = 0, output = 0;
  EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, input), noErr);
  EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, output),
            noErr);
  EXPECT_EQ(input, devices[0]);
  EXPECT_EQ(output, devices[1]);
  EXPECT_EQ(ReadString(devices[0], kAudioObjectPropertyName), "Desk Mic");
  EXPECT_EQ(ReadString(devices[0], kAudioDevicePropertyDeviceUID), "mic");

  // The world's word "virtual" has to come back as CoreAudio's own transport constant.
  UInt32 transport = 0;
  EXPECT_EQ(Read(devices[2], kAudioDevicePropertyTransportType, transport), noErr);
  EXPECT_EQ(transport, kAudioDeviceTransportTypeVirtual);
}

// This property takes no qualifier. The UID goes in and the id comes out through pointers inside
// the AudioValueTranslation, so the data buffer serves as input and output at once.
TEST(HardwareProperties, OlderUidTranslationFillsTheCallersTranslation) {
  WorldFile world(kTwoDevices);
  CFStringRef uid = CFSTR("out");
  // A value no lookup should give: a call that returned noErr without writing the id would leave
  // it here and fail the comparison below.
  AudioObjectID device = 0xDEAD;
  // The struct only points at uid and device, so both locals have to outlive each call that uses
  // it.
  AudioValueTranslation translation{&uid, sizeof uid, &device, sizeof device};
  AudioObjectPropertyAddress address = Address(kAudioHardwarePropertyDeviceForUID);
  UInt32 size = sizeof translation;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size,
                                       &translation),
            noErr);
  EXPECT_EQ(device, DeviceForUid("out"));

  // The outer size still fits the struct, so the expected error can only come from the inner
  // output size: 2 bytes where an AudioObjectID needs 4.
  translation.mOutputDataSize = 2;  // too small for an object id
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size,
                                       &translation),
            kAudioHardwareBadPropertySizeError);
}

TEST(HardwareProperties, StreamsAndFormatsPerScope) {
  WorldFile world(kTwoDevices);
  AudioObjectID mic = DeviceForUid("mic");
  AudioObjectID out = DeviceForUid("out");
  // Two channels still make one stream: the list counts streams, not channels.
  EXPECT_EQ(ReadList(mic, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).size(), 1u);
  // An output-only device answers the input-scope size with 0, not an error.
  AudioObjectPropertyAddress streams =
      Address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
  // Starts at 99 so that the 0 checked below must have been written by the call.
  UInt32 size = 99;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(out, &streams, 0, nullptr, &size), noErr);
  EXPECT_EQ(size, 0u);

  AudioStreamBasicDescription format{};
  ASSERT_EQ(Read(mic, kAudioDevicePropertyStreamFormat, format, kAudioObjectPropertyScopeInput),
            noErr);
  // Rate and channel count come from the "input" entry of the microphone, not from the default
  // output's 48000.
  EXPECT_EQ(format.mSampleRate, 44100.0);
  EXPECT_EQ(format.mChannelsPerFrame, 2u);
  // Masked to the one bit under test, because other format flags may be set beside it.
  EXPECT_EQ(format.mFormatFlags & kAudioFormatFlagIsFloat, kAudioFormatFlagIsFloat);
  EXPECT_EQ(format.mBitsPerChannel, 32u);
  // Unlike the stream list, which is merely empty, a format asked for in a direction the device
  // lacks is an unknown property.
  EXPECT_EQ(Read(out, kAudioDevicePropertyStreamFormat, format, kAudioObjectPropertyScopeInput),
            kAudioHardwareUnknownPropertyError);
  Float64 rate = 0;
  // The nominal rate follows the same rule by scope: refused for input on an output-only device,
  // then answered with 48000 when Read is left at its default scope.
  EXPECT_EQ(Read(out, kAudioDevicePropertyNominalSampleRate, rate, kAudioObjectPropertyScopeInput),
            kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(Read(out, kAudioDevicePropertyNominalSampleRate, rate), noErr);
  EXPECT_EQ(rate, 48000.0);

  // at(0) throws on an empty list, so a missing stream fails the test instead of reading past the
  // end.
  AudioObjectID stream =
      ReadList(mic, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).at(0);
  // Starts at 9, which is no direction. CoreAudio uses 1 for an input stream and 0 for an output
  // stream.
  UInt32 direction = 9;
  EXPECT_EQ(Read(stream, kAudioStreamPropertyDirection, direction), noErr);
  EXPECT_EQ(direction, 1u);
}

TEST(HardwareProperties, BadCallsReturnTheCoreAudioErrors) {
  WorldFile world(kTwoDevices);
  AudioObjectID out = DeviceForUid("out");
  AudioObjectPropertyAddress transport = Address(kAudioDevicePropertyTransportType);
  AudioObjectPropertyAddress bogus = Address(0x7A7A7A7A);  // 'zzzz'
  UInt32 value = 0;
  UInt32 size = sizeof value;

  // Each bad call keeps its other arguments valid, so the error names one cause. Here only the
  // object id is wrong.
  EXPECT_EQ(AudioObjectGetPropertyData(424242, &transport, 0, nullptr, &size, &value),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(AudioObjectGetPropertyData(out, &bogus, 0, nullptr, &size, &value),
            kAudioHardwareUnknownPropertyError);
  // HasProperty has no status to return, so the selector that gave an error above is simply absent
  // here.
  EXPECT_FALSE(AudioObjectHasProperty(out, &bogus));
  EXPECT_TRUE(AudioObjectHasProperty(out, &transport));
  // A single value is refused when the buffer is short: 2 bytes for a 4-byte UInt32. Lists behave
  // differently, as the end of this test shows.
  size = 2;
  EXPECT_EQ(AudioObjectGetPropertyData(out, &transport, 0, nullptr, &size, &value),
            kAudioHardwareBadPropertySizeError);
  // Back to a fitting size, so that the next three calls fail for their null address, null size
  // and null data and not for a short buffer.
  size = sizeof value;
  EXPECT_EQ(AudioObjectGetPropertyData(out, nullptr, 0, nullptr, &size, &value),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioObjectGetPropertyData(out, &transport, 0, nullptr, nullptr, &value),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioObjectGetPropertyData(out, &transport, 0, nullptr, &size, nullptr),
            kAudioHardwareIllegalOperationError);
  // A UID translation without its qualifier.
  AudioObjectPropertyAddress translate = Address(kAudioHardwarePropertyTranslateUIDToDevice);
  // The size of 4 fits the returned id, so the size error concerns the qualifier, which is passed
  // as 0 bytes.
  EXPECT_EQ(
      AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, 0, nullptr, &size, &value),
      kAudioHardwareBadPropertySizeError);
  // Read-only properties cannot be set.
  EXPECT_EQ(AudioObjectSetPropertyData(out, &transport, 0, nullptr, sizeof value, &value),
            kAudioHardwareUnsupportedOperationError);
  // A list read into a small buffer is cut to whole ids.
  AudioObjectPropertyAddress devices = Address(kAudioHardwarePropertyDevices);
  AudioObjectID two[2] = {0, 0};
  // 7 bytes hold one whole 4-byte id and a rest of 3. The call succeeds with one of the three ids
  // and reports 4 bytes, never part of an id.
  size = 7;
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, two),
            noErr);
  EXPECT_EQ(size, 4u);
}

TEST(HardwareProperties, StringsAreNewReferencesForTheCaller) {
  WorldFile world(kTwoDevices);
  CFStringRef name = nullptr;
  ASSERT_EQ(Read(DeviceForUid("out"), kAudioObjectPropertyName, name), noErr);
  // A count of 1 means the caller holds the only reference, so the caller has to release it, and
  // doing so takes nothing from the platform.
  EXPECT_EQ(CFGetRetainCount(name), 1);
  CFRelease(name);
}

TEST(HardwareProperties, ProcessObjectsFollowLiveProcesses) {
  ChildProcess player;
  ChildProcess ended;
  // The pids are known only at run time, hence the JSON put together from pieces. The children are
  // declared first, so they outlive the world that names them.
  WorldFile world(R"({"processes": [{"pid": )" + std::to_string(player.pid()) +
                  R"(, "bundleId": "com.example.player"}, {"pid": )" + std::to_string(ended.pid()) +
                  "}]}");
  std::vector<AudioObjectID> list =
      ReadList(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  ASSERT_EQ(list.size(), 2u);
  pid_t pid = 0;
  EXPECT_EQ(Read(list[0], kAudioProcessPropertyPID, pid), noErr);
  EXPECT_EQ(pid, player.pid());
  EXPECT_EQ(ReadString(list[0], kAudioProcessPropertyBundleID), "com.example.player");

  AudioObjectPropertyAddress translate = Address(kAudioHardwarePropertyTranslatePIDToProcessObject);
  AudioObjectID object = 0;
  UInt32 size = sizeof object;
  // The pid to translate travels as the qualifier, and the object id comes back as the data.
  pid_t wanted = player.pid();
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof wanted, &wanted,
                                       &size, &object),
            noErr);
  EXPECT_EQ(object, list[0]);

  ended.End();  // an exited process leaves the list, as on the target
  list = ReadList(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  // The world was not rewritten and its JSON still names both pids: the list shrank because the
  // process ended.
  EXPECT_EQ(list.size(), 1u);
  wanted = getpid();  // a process that never used audio translates to 0
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof wanted, &wanted,
                                       &size, &object),
            noErr);
  // An unknown pid is a success with the answer 0. object still held list[0] from the earlier
  // call, so the 0 must have been written.
  EXPECT_EQ(object, 0u);
}

TEST(HardwareProperties, ListLengthOverridesPadTheLists) {
  WorldFile world(R"({"deviceListLength": 257, "processListLength": 1025})");
  AudioObjectPropertyAddress devices = Address(kAudioHardwarePropertyDevices);
  AudioObjectPropertyAddress processes = Address(kAudioHardwarePropertyProcessObjectList);
  UInt32 size = 0;
  ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size),
            noErr);
  // Sizes are in bytes at 4 per id: 257 devices make 1028, and the 1025 processes below make 4100.
  EXPECT_EQ(size, 257u * 4);
  ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &processes, 0, nullptr, &size),
            noErr);
  EXPECT_EQ(size, 1025u * 4);
  // The padding devices are real objects.
  AudioObjectID last = ReadList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).back();
  UInt32 transport = 0;
  EXPECT_EQ(Read(last, kAudioDevicePropertyTransportType, transport), noErr);
}

TEST(HardwareProperties, PropertyFaultsFailTheChosenCall) {
  // The three property faults cover the forms of the switch: an error as a four-character code, as
  // a number, or left out, and with or without a "call" that limits the fault to one kind of call.
  // "processList" and "listenerRegistration" are switches of their own beside that list.
  WorldFile world(R"({
    "devices": [{"uid": "out", "output": {}}],
    "faults": {
      "properties": [
        {"object": "out", "selector": "tran", "error": "nope"},
        {"object": "system", "selector": "dev#", "call": "data", "error": 1234},
        {"object": "system", "selector": "dOut", "call": "size"}
      ],
      "processList": "what",
      "listenerRegistration": "!obj"
    }
  })");
  AudioObjectID out = DeviceForUid("out");
  UInt32 transport = 0;
  // This fault names its object by device UID and has no "call", so it covers a data read. The
  // code "nope" is CoreAudio's illegal-operation error.
  EXPECT_EQ(Read(out, kAudioDevicePropertyTransportType, transport),
            kAudioHardwareIllegalOperationError);
  AudioObjectPropertyAddress devices = Address(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  // The fault on this selector is limited to "data", so the size query still works and leaves a
  // size for the read that follows.
  EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size),
            noErr);
  AudioObjectID ids[4];
  // A numeric error comes back unchanged, even though 1234 is no CoreAudio code.
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids),
            1234);
  AudioObjectID device = 0;
  EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
            noErr);
  AudioObjectPropertyAddress output = Address(kAudioHardwarePropertyDefaultOutputDevice);
  // The reverse case: the data read above passed and only the size query fails. With no "error"
  // given, the fault falls back to the unspecified error.
  EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &output, 0, nullptr, &size),
            kAudioHardwareUnspecifiedError);
  AudioObjectPropertyAddress processes = Address(kAudioHardwarePropertyProcessObjectList);
  EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &processes, 0, nullptr, &size),
            kAudioHardwareUnspecifiedError);
  // The registration is refused with the switch's "!obj" code, so there is no listener to remove
  // afterwards.
  EXPECT_EQ(AudioObjectAddPropertyListener(
                kAudioObjectSystemObject, &output,
                [](AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void*) -> OSStatus {
                  return noErr;
                },
                nullptr),
            kAudioHardwareBadObjectError);
}

// A "has" fault concerns AudioObjectHasProperty alone: settability, sets and reads answer as
// without it.
TEST(HardwareProperties, AHasFaultOnlyFailsHasProperty) {
  WorldFile world(R"({"devices": [{"uid": "out", "output": {}}],
    "faults": {"properties": [{"object": "system", "selector": "dOut", "call": "has",
                               "error": "nope"}]}})");
  AudioObjectPropertyAddress output = Address(kAudioHardwarePropertyDefaultOutputDevice);
  EXPECT_FALSE(AudioObjectHasProperty(kAudioObjectSystemObject, &output));
  // Starts as TRUE so that the FALSE checked below has to come from the call.
  Boolean settable = TRUE;
  EXPECT_EQ(AudioObjectIsPropertySettable(kAudioObjectSystemObject, &output, &settable), noErr);
  EXPECT_FALSE(settable);
  AudioObjectID device = DeviceForUid("out");
  // The set is refused because the property is read-only. The fault's own "nope" code would be a
  // different error.
  EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &output, 0, nullptr, sizeof device,
                                       &device),
            kAudioHardwareUnsupportedOperationError);
  AudioObjectID read = 0;
  // The world names no default output, so its only output device is expected to take that place.
  EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, read), noErr);
  EXPECT_EQ(read, device);
}

TEST(HardwareProperties, PropertyFaultsCanWaitForTheNthCallAndNameProcessObjects) {
  ChildProcess player;
  // "fromCall": 3 lets calls 1 and 2 through. The second fault picks its target by pid instead of
  // by "object", which is how a process object is named here.
  WorldFile world(R"({"devices": [{"uid": "out", "output": {}}], "processes": [{"pid": )" +
                  std::to_string(player.pid()) + R"(}],
    "faults": {"properties": [
      {"object": "system", "selector": "dOut", "call": "data", "fromCall": 3},
      {"process": )" +
                  std::to_string(player.pid()) + R"(, "selector": "ppid", "error": "nope"}]}})");
  AudioObjectID device = 0;
  // Two reads pass, then every later one fails.
  EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
            noErr);
  EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
            noErr);
  // Calls 3, 4 and 5 all fail, so "fromCall" marks where the failures begin and is not a single
  // failure.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
              kAudioHardwareUnspecifiedError);
  std::vector<AudioObjectID> list =
      ReadList(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  ASSERT_EQ(list.size(), 1u);
  pid_t pid = 0;
  EXPECT_EQ(Read(list[0], kAudioProcessPropertyPID, pid), kAudioHardwareIllegalOperationError);
  UInt32 running = 0;
  // Another selector on the same process object still answers: the fault is bound to the selector
  // as well as the object.
  EXPECT_EQ(Read(list[0], kAudioProcessPropertyIsRunning, running), noErr);
  // A rewritten world counts afresh.
  world.Rewrite(R"({"devices": [{"uid": "out", "output": {}}], "faults": {"properties": [
      {"object": "system", "selector": "dOut", "call": "data", "fromCall": 2}]}})");
  // Five reads were made before the rewrite. Had that count carried over, this read would already
  // be past the limit of 2 and would fail.
  EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
            noErr);
  EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
            kAudioHardwareUnspecifiedError);
}

TEST(HardwareProperties, MalformedWorldFailsEveryCall) {
  // An input with 0 channels makes the whole world invalid, so even a question about the default
  // output fails.
  WorldFile world(R"({"devices": [{"uid": "x", "input": {"channels": 0}}]})");
  AudioObjectID device = 7;
  EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
            kAudioHardwareNotRunningError);
  // A valid file brings the machine back without a restart, and the id read next must belong to
  // the new world's device.
  world.Rewrite(R"({"devices": [{"uid": "x", "output": {}}]})");
  EXPECT_EQ(Read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
            noErr);
  EXPECT_EQ(device, DeviceForUid("x"));
}

}  // namespace
}  // namespace kestrune::platform::test
