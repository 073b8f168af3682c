// The driver made through its factory and driven through its interface table: property calls
// with any object, address, qualifier and data size; clients; IO. The calls must agree with each
// other, and IO must never hand out a sample that is not finite.
#include <CoreAudio/AudioServerPlugIn.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "DriverInterface.h"
#include "fuzz_check.h"

namespace {

// Host callback that takes the driver's change notices and drops them, since the checks read
// properties back directly.
OSStatus IgnoreChanges(AudioServerPlugInHostRef, AudioObjectID, UInt32,
                       const AudioObjectPropertyAddress*) {
  return 0;
}
// Says yes to a configuration change request and does nothing more: no call here goes on to
// perform the change, so the driver also runs with a request left pending.
OSStatus AcceptRequest(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*) {
  return 0;
}

// Known selectors let short inputs reach real properties, which a random 32-bit value would seldom
// hit.
constexpr AudioObjectPropertySelector kSelectors[] = {
    kAudioObjectPropertyBaseClass,
    kAudioObjectPropertyClass,
    kAudioObjectPropertyOwner,
    kAudioObjectPropertyName,
    kAudioObjectPropertyOwnedObjects,
    kAudioObjectPropertyControlList,
    kAudioPlugInPropertyDeviceList,
    kAudioPlugInPropertyTranslateUIDToDevice,
    kAudioPlugInPropertyBoxList,
    kAudioDevicePropertyDeviceUID,
    kAudioDevicePropertyStreams,
    kAudioDevicePropertyNominalSampleRate,
    kAudioDevicePropertyAvailableNominalSampleRates,
    kAudioDevicePropertyDeviceIsRunning,
    kAudioDevicePropertyZeroTimeStampPeriod,
    kAudioDevicePropertyPreferredChannelLayout,
    kAudioStreamPropertyVirtualFormat,
    kAudioStreamPropertyPhysicalFormat,
    kAudioStreamPropertyAvailableVirtualFormats,
    kAudioLevelControlPropertyScalarValue,
    kAudioLevelControlPropertyDecibelValue,
    kAudioLevelControlPropertyConvertScalarToDecibels,
    kAudioBooleanControlPropertyValue,
    KESTRUNE_FOURCC('k', 't', 'i', 'n')};
constexpr AudioObjectPropertyScope kScopes[] = {
    kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput,
    kAudioObjectPropertyScopeOutput, KESTRUNE_FOURCC('x', 'x', 'x', 'x')};
// Null and the empty string are different cases: the first gives a client with no bundle ID at
// all, the second a real CFString of length zero.
constexpr const char* kBundleIds[] = {nullptr,
                                      "app.kestrune.host",
                                      "com.github.Electron",
                                      "com.github.Electron.helper",
                                      "com.example.meeting",
                                      ""};

// Each part is chosen separately, so a known selector can meet an unknown scope or element, and
// the other way round.
AudioObjectPropertyAddress AnyAddress(FuzzedDataProvider& in) {
  AudioObjectPropertyAddress address;
  address.mSelector =
      in.ConsumeBool() ? in.PickValueInArray(kSelectors) : in.ConsumeIntegral<UInt32>();
  address.mScope = in.ConsumeBool() ? in.PickValueInArray(kScopes) : in.ConsumeIntegral<UInt32>();
  address.mElement = in.ConsumeBool() ? 0 : in.ConsumeIntegral<UInt32>();
  return address;
}

// Asks the same question of one property in several ways, then tries to set it. The order matters:
// the value read before the set is what the value after a refused set is compared with.
void PropertyCalls(FuzzedDataProvider& in, AudioServerPlugInDriverRef driver,
                   const AudioServerPlugInDriverInterface& table) {
  const AudioObjectID object = in.ConsumeIntegralInRange<AudioObjectID>(0, 10);
  const pid_t pid = in.ConsumeIntegralInRange<pid_t>(-1, 5000);
  const AudioObjectPropertyAddress address = AnyAddress(in);
  // Fewer bytes may come back than were asked for when the input runs low, so the size is taken
  // from the vector afterwards.
  std::vector<uint8_t> qualifier = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 16));
  // A pointer-sized qualifier is a string reference in the UID translations, and the server
  // always passes a real one: give a real string, the device's UID or another.
  if (qualifier.size() == sizeof(CFStringRef)) {
    static const CFStringRef kUids[] = {CFSTR("app.kestrune.virtual-mic"), CFSTR("other")};
    // The first byte picks the string before the copy overwrites it: 3 % 2 is 1, which gives
    // "other". The strings are static, so the pointer stays good for every call below.
    std::memcpy(qualifier.data(), &kUids[qualifier[0] % 2], sizeof(CFStringRef));
  }
  const auto qualifier_size = static_cast<UInt32>(qualifier.size());
  const void* qualifier_data = qualifier.empty() ? nullptr : qualifier.data();

  const bool has = table.HasProperty(driver, object, pid, &address);
  // A size call that reports success without storing a size leaves this huge value, which then
  // fails the 65536 limit.
  UInt32 size = 0xdeadbeef;
  const OSStatus size_status = table.GetPropertyDataSize(driver, object, pid, &address,
                                                         qualifier_size, qualifier_data, &size);
  // 2 is neither true nor false, so a successful call that stores nothing is caught.
  Boolean settable = 2;
  const OSStatus settable_status =
      table.IsPropertySettable(driver, object, pid, &address, &settable);
  // An absent property must be refused by both calls with the same error. A present one must
  // answer the settable question, but its size call may still fail, for instance over the
  // qualifier.
  if (!has) {
    FUZZ_CHECK(size_status == kAudioHardwareUnknownPropertyError);
    FUZZ_CHECK(settable_status == kAudioHardwareUnknownPropertyError);
  } else {
    FUZZ_CHECK(settable_status == 0 && (settable == 0 || settable == 1));
  }

  // The data call agrees with the size call: the size it names fits, one byte less does not.
  std::vector<uint8_t> before;
  if (size_status == 0) {
    FUZZ_CHECK(size <= 65536);
    // The extra byte is a guard. For a 4-byte value the buffer has 5, and data[4] must still be
    // 0xa5 after the driver writes.
    std::vector<uint8_t> data(size + 1, 0xa5);
    UInt32 got = 0;
    FUZZ_CHECK(table.GetPropertyData(driver, object, pid, &address, qualifier_size, qualifier_data,
                                     size, &got, data.data()) == 0);
    FUZZ_CHECK(got == size && data[size] == 0xa5);
    before.assign(data.begin(), data.begin() + size);
    // A size of 0 has no smaller size to try: size - 1 would wrap to the largest UInt32.
    if (size > 0) {
      FUZZ_CHECK(table.GetPropertyData(driver, object, pid, &address, qualifier_size,
                                       qualifier_data, size - 1, &got,
                                       data.data()) == kAudioHardwareBadPropertySizeError);
    }
  }

  // A set: refused when the property is not settable, and a refused set changes nothing.
  std::vector<uint8_t> value = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 48));
  const OSStatus set_status = table.SetPropertyData(
      driver, object, pid, &address, qualifier_size, qualifier_data,
      static_cast<UInt32>(value.size()), value.empty() ? nullptr : value.data());
  // The settable flag means something only when its call succeeded. A settable property may still
  // refuse a set, for example over the length of the value.
  if (!has || (settable_status == 0 && !settable)) FUZZ_CHECK(set_status != 0);
  // The outside-reader state follows the clock, not the call; every other value stays put.
  const bool follows_time = address.mSelector == KESTRUNE_FOURCC('k', 't', 'i', 'n');
  // Without a successful size call there is no earlier value to compare. A set that succeeds is
  // not compared either, as it may change the value.
  if (set_status != 0 && size_status == 0 && !follows_time) {
    std::vector<uint8_t> after(size + 1);
    UInt32 got = 0;
    // This time the driver is offered one byte more than it needs, and must still report the true
    // length.
    FUZZ_CHECK(table.GetPropertyData(driver, object, pid, &address, qualifier_size, qualifier_data,
                                     size + 1, &got, after.data()) == 0);
    FUZZ_CHECK(got == size && (size == 0 || std::memcmp(after.data(), before.data(), size) == 0));
  }
}

// Adds, removes, starts and stops in any order the input gives, including a start before an add or
// a second remove. The statuses are not judged; what matters is that the driver survives and that
// the later checks hold.
void ClientCall(FuzzedDataProvider& in, AudioServerPlugInDriverRef driver,
                const AudioServerPlugInDriverInterface& table) {
  const AudioObjectID device =
      in.ConsumeBool() ? 2 : in.ConsumeIntegralInRange<AudioObjectID>(0, 9);
  // IoCall draws from the same small range, so its IDs often match clients added here.
  const UInt32 client = in.ConsumeIntegralInRange<UInt32>(0, 80);
  const char* bundle = in.PickValueInArray(kBundleIds);
  // This function owns the string and releases it after the call, so the driver must hold its own
  // reference to use it later.
  CFStringRef id =
      bundle ? CFStringCreateWithCString(nullptr, bundle, kCFStringEncodingUTF8) : nullptr;
  const AudioServerPlugInClientInfo info{client, in.ConsumeIntegral<pid_t>(), in.ConsumeBool(), id};
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      table.AddDeviceClient(driver, device, &info);
      break;
    case 1:
      table.RemoveDeviceClient(driver, device, &info);
      break;
    case 2:
      table.StartIO(driver, device, client);
      break;
    case 3:
      table.StopIO(driver, device, client);
      break;
  }
  if (id != nullptr) CFRelease(id);
}

// Runs one IO operation through its begin, do and end steps, then asks for the zero time stamp.
// Nothing requires the client to be added or started first.
void IoCall(FuzzedDataProvider& in, AudioServerPlugInDriverRef driver,
            const AudioServerPlugInDriverInterface& table) {
  const UInt32 client = in.ConsumeIntegralInRange<UInt32>(0, 80);
  const UInt32 frames = in.ConsumeIntegralInRange<UInt32>(0, 1024);
  AudioServerPlugInIOCycleInfo cycle{};
  // Half the times can be negative or far too large to be a usable position. The others stay
  // within 200000, enough to go round a ring of 65536 frames three times.
  const Float64 time = in.ConsumeBool()
                           ? in.ConsumeFloatingPoint<Float64>()
                           : static_cast<Float64>(in.ConsumeIntegralInRange(0, 200000));
  // Both times are set alike, so a write and a later read with the same value refer to the same
  // frames.
  cycle.mInputTime.mSampleTime = time;
  cycle.mOutputTime.mSampleTime = time;
  // Two interleaved channels per frame, with one spare frame so that the pointer is real even when
  // frames is 0.
  std::vector<Float32> buffer(2 * static_cast<size_t>(frames) + 2);
  for (Float32& sample : buffer)
    sample = in.ConsumeBool() ? in.ConsumeFloatingPointInRange(-1.0f, 1.0f)
                              : in.ConsumeFloatingPoint<Float32>();
  const UInt32 operations[] = {kAudioServerPlugInIOOperationWriteMix,
                               kAudioServerPlugInIOOperationReadInput,
                               in.ConsumeIntegral<UInt32>()};
  const UInt32 operation = in.PickValueInArray(operations);
  // Stream 4 goes with the write and 3 with the read. The other half of the choices may pair an
  // operation with the wrong stream or with an object that is no stream.
  const AudioObjectID stream = in.ConsumeBool()
                                   ? (operation == kAudioServerPlugInIOOperationWriteMix ? 4u : 3u)
                                   : in.ConsumeIntegralInRange<AudioObjectID>(0, 9);
  // Both start at 2, so a successful answer that leaves either one unset fails the check.
  Boolean will = 2, in_place = 2;
  if (table.WillDoIOOperation(driver, 2, client, operation, &will, &in_place) == 0)
    FUZZ_CHECK(will <= 1 && in_place <= 1);
  table.BeginIOOperation(driver, 2, client, operation, frames, &cycle);
  const OSStatus status = table.DoIOOperation(driver, 2, stream, client, operation, frames, &cycle,
                                              buffer.data(), nullptr);
  // The end call is made whatever the operation returned, so a refused operation is still closed.
  table.EndIOOperation(driver, 2, client, operation, frames, &cycle);
  // For 512 frames this covers 1024 values. The spare frame is left out, since the driver was not
  // asked to fill it.
  if (status == 0 && operation == kAudioServerPlugInIOOperationReadInput)
    for (UInt32 i = 0; i < 2 * frames; ++i) FUZZ_CHECK(std::isfinite(buffer[i]));
  Float64 sample_time = 0;
  // The seed starts at 0, so a successful call that does not store one is caught.
  UInt64 host_time = 0, seed = 0;
  if (table.GetZeroTimeStamp(driver, 2, client, &sample_time, &host_time, &seed) == 0)
    FUZZ_CHECK(std::isfinite(sample_time) && seed != 0);
}

}  // namespace

// Makes the driver, perhaps initialises it, then mixes up to 48 property, client and IO calls so
// that each kind meets the state left by the others.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto driver = static_cast<AudioServerPlugInDriverRef>(
      KestruneAudioPlugIn_Create(nullptr, kAudioServerPlugInTypeUUID));
  FUZZ_CHECK(driver != nullptr);
  // The driver reference points to a pointer to the function table, hence the two dereferences.
  const AudioServerPlugInDriverInterface& table = **driver;
  // Callbacks not set below stay null. The struct lives until this function returns, so a pointer
  // to it kept by the driver is good through the release.
  AudioServerPlugInHostInterface host{};
  host.PropertiesChanged = IgnoreChanges;
  if (in.ConsumeBool()) host.RequestDeviceConfigurationChange = AcceptRequest;
  // Some inputs skip this, so every later call must also cope with a driver that has no host.
  if (in.ConsumeBool()) FUZZ_CHECK(table.Initialize(driver, &host) == 0);
  for (int call = 0; call < 48 && in.remaining_bytes() > 0; ++call) {
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        PropertyCalls(in, driver, table);
        break;
      case 1:
        ClientCall(in, driver, table);
        break;
      case 2:
        IoCall(in, driver, table);
        break;
    }
  }
  // The factory's reference is the one given back here, and the count must reach 0. A higher
  // result would mean that a call above left a reference behind.
  FUZZ_CHECK(table.Release(driver) == 0);
  return 0;
}
