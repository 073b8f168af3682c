// A provider of one hosted device with one custom property, for tests of the provider seam.
#pragma once

#include <atomic>
#include <cstring>

#include "objects/object_provider.h"

namespace kestrune::platform::test {

// Stands in for a hosted device with a single 32-bit property kept in memory. A set stores the
// value and a get returns it, while both record the calling process so that a test can see which
// client reached the provider. These two fields are atomic because calls may come from a thread
// other than the test's.
constexpr AudioObjectPropertySelector kCustom = 0x6B74696E;  // 'ktin'

class FakeProvider : public ObjectProvider {
 public:
  FakeProvider() : device_(ReserveObjectIds(2)) {}
  AudioObjectID device() const { return device_; }

  bool Owns(AudioObjectID object) const override {
    // Two consecutive ids are reserved and both are owned, though the device list names only the
    // first.
    return object == device_ || object == device_ + 1;
  }
  Boolean HasProperty(AudioObjectID, pid_t, const AudioObjectPropertyAddress& address) override {
    return address.mSelector == kCustom;
  }
  OSStatus IsPropertySettable(AudioObjectID, pid_t, const AudioObjectPropertyAddress&,
                              Boolean* settable) override {
    *settable = TRUE;
    return noErr;
  }
  OSStatus GetPropertyDataSize(AudioObjectID, pid_t, const AudioObjectPropertyAddress&, UInt32,
                               const void*, UInt32* size) override {
    *size = 4;
    return noErr;
  }
  OSStatus GetPropertyData(AudioObjectID, pid_t client, const AudioObjectPropertyAddress& address,
                           UInt32, const void*, UInt32 in_size, UInt32* out_size,
                           void* data) override {
    last_client = client;
    if (address.mSelector != kCustom) return kAudioHardwareUnknownPropertyError;
    // The selector is checked before the size, so an unknown property is reported as such even
    // with a short buffer.
    if (in_size < 4) return kAudioHardwareBadPropertySizeError;
    UInt32 value = reader.load();
    std::memcpy(data, &value, 4);
    *out_size = 4;
    return noErr;
  }
  OSStatus SetPropertyData(AudioObjectID, pid_t client, const AudioObjectPropertyAddress&, UInt32,
                           const void*, UInt32, const void* data) override {
    last_client = client;
    UInt32 value = 0;
    // Copying bytes avoids assuming that the caller's pointer is aligned for a 32-bit value.
    std::memcpy(&value, data, 4);
    reader = value;
    return noErr;
  }
  std::vector<HostedDevice> Devices() const override { return {{device_, "hosted-mic"}}; }

  std::atomic<pid_t> last_client{0};
  std::atomic<UInt32> reader{0};

 private:
  AudioObjectID device_;
};

}  // namespace kestrune::platform::test
