/*
 * Drives the driver through its own function table, as the audio server would, and records what it
 * sends back to its host. SetUp creates a driver for each test and TearDown releases it; a test
 * that needs callbacks calls AttachHost, after which notifications and change requests collect in
 * the RecordingHost. The remaining helpers wrap property reads, client registration and IO
 * operations and check their status.
 */
#include "DriverFixture.h"

namespace {

RecordingHost& RecorderOf(AudioServerPlugInHostRef host) {
  // The driver is given the address of the recorder's table, so this cast holds only while table
  // sits at the very start of RecordingHost.
  return *reinterpret_cast<RecordingHost*>(const_cast<AudioServerPlugInHostInterface*>(host));
}

OSStatus RecordPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID objectId,
                                 UInt32 count, const AudioObjectPropertyAddress* addresses) {
  RecordingHost& recorder = RecorderOf(host);
  std::lock_guard lock(recorder.mutex);
  // Copies the addresses, since the array belongs to the caller and need not outlive the call.
  recorder.notifications.push_back({objectId, {addresses, addresses + count}});
  return 0;
}

OSStatus RecordRequest(AudioServerPlugInHostRef host, AudioObjectID deviceId, UInt64 action,
                       void* info) {
  RecordingHost& recorder = RecorderOf(host);
  EXPECT_EQ(deviceId, 2u);
  EXPECT_EQ(info, nullptr);
  std::lock_guard lock(recorder.mutex);
  recorder.requestedActions.push_back(action);
  // The test chooses this status, so it can also play a host that refuses the request.
  return recorder.requestResult;
}

}  // namespace

RecordingHost::RecordingHost(bool takesRequests) {
  table.PropertiesChanged = RecordPropertiesChanged;
  // Set only on demand, so tests can cover both the deferred and the immediate rate change.
  if (takesRequests) table.RequestDeviceConfigurationChange = RecordRequest;
}

std::vector<Notification> RecordingHost::Take() {
  std::lock_guard lock(mutex);
  // Empties the list while returning it, so the next call yields only notifications that arrived
  // in between.
  return std::exchange(notifications, {});
}

AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope,
                                   AudioObjectPropertyElement element) {
  return AudioObjectPropertyAddress{selector, scope, element};
}

void DriverTest::SetUp() {
  driver_ = static_cast<AudioServerPlugInDriverRef>(
      KestruneAudioPlugIn_Create(nullptr, kAudioServerPlugInTypeUUID));
  ASSERT_NE(driver_, nullptr);
}

void DriverTest::TearDown() {
  // SetUp may have failed to create a driver. A count of 0 after the release shows that no
  // reference is left over.
  if (driver_ != nullptr) {
    EXPECT_EQ(Table().Release(driver_), 0u);
  }
}

// The fixture owns the recorder, and a second call destroys the previous one along with any
// reference returned for it.
RecordingHost& DriverTest::AttachHost(bool takesRequests) {
  host_ = std::make_unique<RecordingHost>(takesRequests);
  EXPECT_EQ(Table().Initialize(driver_, &host_->table), 0);
  return *host_;
}

OSStatus DriverTest::Get(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         UInt32 size, void* data, UInt32* outSize, pid_t pid, UInt32 qualifierSize,
                         const void* qualifier) {
  // Starts at 0 so that a call which fails before reporting a size yields 0, not garbage.
  UInt32 written = 0;
  const OSStatus status = Table().GetPropertyData(driver_, object, pid, &address, qualifierSize,
                                                  qualifier, size, &written, data);
  if (outSize != nullptr) *outSize = written;
  return status;
}

UInt32 DriverTest::GetU32(AudioObjectID object, AudioObjectPropertySelector selector,
                          AudioObjectPropertyScope scope, pid_t pid) {
  // Preset to a conspicuous value so that a result the driver never wrote is not mistaken for 0.
  UInt32 value = 0xDEADBEEF;
  EXPECT_EQ(Get(object, Address(selector, scope), sizeof value, &value, nullptr, pid), 0);
  return value;
}

Float32 DriverTest::GetF32(AudioObjectID object, AudioObjectPropertySelector selector) {
  Float32 value = -1.0f;
  EXPECT_EQ(Get(object, Address(selector), sizeof value, &value), 0);
  return value;
}

Float64 DriverTest::GetF64(AudioObjectID object, AudioObjectPropertySelector selector) {
  Float64 value = -1.0;
  EXPECT_EQ(Get(object, Address(selector), sizeof value, &value), 0);
  return value;
}

void DriverTest::AddClient(UInt32 clientId, pid_t pid, const char* bundleId) {
  CFStringRef id =
      bundleId ? CFStringCreateWithCString(nullptr, bundleId, kCFStringEncodingUTF8) : nullptr;
  const AudioServerPlugInClientInfo info{clientId, pid, true, id};
  EXPECT_EQ(Table().AddDeviceClient(driver_, 2, &info), 0);
  // Drops the test's own reference right after the call, so the driver cannot lean on it later.
  if (id != nullptr) CFRelease(id);
}

void DriverTest::RemoveClient(UInt32 clientId) {
  const AudioServerPlugInClientInfo info{clientId, 0, true, nullptr};
  EXPECT_EQ(Table().RemoveDeviceClient(driver_, 2, &info), 0);
}

void DriverTest::Write(UInt32 clientId, Float64 sampleTime, const std::vector<Float32>& frames) {
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mOutputTime.mSampleTime = sampleTime;
  // The operation takes a writable buffer, so it works on a copy and the caller's samples stay as
  // they were.
  std::vector<Float32> buffer = frames;
  // The samples are interleaved stereo, so 960 values are passed as 480 frames.
  ASSERT_EQ(
      Table().DoIOOperation(driver_, 2, 4, clientId, kAudioServerPlugInIOOperationWriteMix,
                            static_cast<UInt32>(frames.size() / 2), &cycle, buffer.data(), nullptr),
      0);
}

std::vector<Float32> DriverTest::Read(UInt32 clientId, Float64 sampleTime, UInt32 frameCount) {
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mInputTime.mSampleTime = sampleTime;
  // Filled with 7 so that samples the driver leaves untouched stand out from silence.
  std::vector<Float32> buffer(2 * static_cast<std::size_t>(frameCount), 7.0f);
  // The fatal ASSERT form works only in functions returning void, hence EXPECT here, unlike in
  // Write.
  EXPECT_EQ(Table().DoIOOperation(driver_, 2, 3, clientId, kAudioServerPlugInIOOperationReadInput,
                                  frameCount, &cycle, buffer.data(), nullptr),
            0);
  return buffer;
}
