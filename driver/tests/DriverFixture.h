// A driver made through its factory and driven through its interface table, with a host
// table that records every call the driver makes to it.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>
#include <gtest/gtest.h>
#include <mach/mach_time.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "DriverInterface.h"
#include "DriverState.h"

struct Notification {
  AudioObjectID objectId;
  std::vector<AudioObjectPropertyAddress> addresses;
};

// The host table is the first member, so the pointer the driver passes back is the recorder.
struct RecordingHost {
  AudioServerPlugInHostInterface table{};
  std::mutex mutex;
  std::vector<Notification> notifications;
  std::vector<UInt64> requestedActions;
  OSStatus requestResult = 0;

  explicit RecordingHost(bool takesRequests);
  std::vector<Notification> Take();
};

AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                   AudioObjectPropertyElement element = 0);

inline constexpr AudioObjectPropertySelector kExternalReader = KESTRUNE_FOURCC('k', 't', 'i', 'n');

// Host ticks of this process's time base (ctest runs the clock tests at 1/1 and at Apple
// silicon's 125/3).
inline Float64 HostTicks(Float64 nanoseconds) {
  mach_timebase_info_data_t base{};
  mach_timebase_info(&base);
  return nanoseconds * base.denom / base.numer;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Gives the driver a host table; with takesRequests false it has no request function.
  RecordingHost& AttachHost(bool takesRequests);

  KestruneDriverState& State() { return *StateOf(driver_); }
  const AudioServerPlugInDriverInterface& Table() { return **driver_; }

  OSStatus Get(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 size,
               void* data, UInt32* outSize = nullptr, pid_t pid = 100, UInt32 qualifierSize = 0,
               const void* qualifier = nullptr);
  UInt32 GetU32(AudioObjectID object, AudioObjectPropertySelector selector,
                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal, pid_t pid = 100);
  Float32 GetF32(AudioObjectID object, AudioObjectPropertySelector selector);
  Float64 GetF64(AudioObjectID object, AudioObjectPropertySelector selector);
  template <typename T>
  OSStatus Set(AudioObjectID object, AudioObjectPropertySelector selector, const T& value) {
    const AudioObjectPropertyAddress address = Address(selector);
    return Table().SetPropertyData(driver_, object, 100, &address, 0, nullptr, sizeof(T), &value);
  }

  void AddClient(UInt32 clientId, pid_t pid, const char* bundleId);
  void RemoveClient(UInt32 clientId);
  // One 'rite' of interleaved stereo frames at the output sample time.
  void Write(UInt32 clientId, Float64 sampleTime, const std::vector<Float32>& frames);
  // One 'read' of frameCount frames at the input sample time.
  std::vector<Float32> Read(UInt32 clientId, Float64 sampleTime, UInt32 frameCount);

  AudioServerPlugInDriverRef driver_ = nullptr;
  std::unique_ptr<RecordingHost> host_;
};
