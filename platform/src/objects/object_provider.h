// The seam through which objects hosted outside the simulated machine (the audio objects of
// hosted plug-ins) join the hardware object space.
//
// How it works:
//   1. The host reserves hardware object ids with ReserveObjectIds. Ids come from the machine's
//      own allocator, so they never collide with the machine's devices, streams, processes, taps
//      or aggregate devices, and are never handed out twice.
//   2. The host maps each of its objects to one reserved id (translating any object ids that
//      appear inside property data both ways) and registers an ObjectProvider with AddProvider.
//   3. Every hardware property call (AudioObjectHasProperty, ...IsPropertySettable,
//      ...GetPropertyDataSize, ...GetPropertyData, ...SetPropertyData) on an id that a provider
//      Owns is forwarded to it unchanged, with the caller's process id (getpid()). Arguments
//      are already checked for null pointers; sizes are not. The provider's status is returned
//      to the caller as is.
//   4. The devices a provider lists in Devices() appear in the system object's device list
//      (after the machine's own devices) and are found by
//      kAudioHardwarePropertyTranslateUIDToDevice and kAudioHardwarePropertyDeviceForUID.
//   5. The host turns its objects' property changes into listener calls with
//      NotifyPropertiesChanged (listeners run later on the notification thread), and tells the
//      machine that its device list changed with NotifyDevicesChanged (fires the system object's
//      kAudioHardwarePropertyDevices listeners).
//
// Threads and locks: provider methods are called on the caller's thread (any thread, several at
// once) and never with a lock of the stand-in held, so a provider may call back into the
// hardware calls and into this registry. AddProvider, RemoveProvider and the Notify calls may be
// made from any thread. RemoveProvider waits until no call into that provider is running.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace kestrune::platform {

struct HostedDevice {
  AudioObjectID id;  // a reserved hardware id
  std::string uid;   // kAudioDevicePropertyDeviceUID of the device
};

class ObjectProvider {
 public:
  virtual ~ObjectProvider() = default;

  // True for every hardware id this provider answers for.
  virtual bool Owns(AudioObjectID object) const = 0;

  virtual Boolean HasProperty(AudioObjectID object, pid_t client,
                              const AudioObjectPropertyAddress& address) = 0;
  virtual OSStatus IsPropertySettable(AudioObjectID object, pid_t client,
                                      const AudioObjectPropertyAddress& address,
                                      Boolean* out_settable) = 0;
  virtual OSStatus GetPropertyDataSize(AudioObjectID object, pid_t client,
                                       const AudioObjectPropertyAddress& address,
                                       UInt32 qualifier_size, const void* qualifier,
                                       UInt32* out_size) = 0;
  // `in_size` is the caller's buffer size; on success `*out_size` holds the bytes written.
  virtual OSStatus GetPropertyData(AudioObjectID object, pid_t client,
                                   const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                                   const void* qualifier, UInt32 in_size, UInt32* out_size,
                                   void* out_data) = 0;
  virtual OSStatus SetPropertyData(AudioObjectID object, pid_t client,
                                   const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                                   const void* qualifier, UInt32 size, const void* data) = 0;

  // The devices this provider publishes, in the order they are listed.
  virtual std::vector<HostedDevice> Devices() const = 0;
};

// Returns the first of `count` consecutive hardware ids reserved for the caller.
AudioObjectID ReserveObjectIds(UInt32 count);

// Publishes a provider's objects; fires the system object's device-list listeners.
void AddProvider(std::shared_ptr<ObjectProvider> provider);
// Withdraws a provider; fires the device-list listeners. Waits for running calls into it.
void RemoveProvider(const ObjectProvider* provider);

// Queues one listener call per address for `object` (a hosted or a machine object).
void NotifyPropertiesChanged(AudioObjectID object,
                             const std::vector<AudioObjectPropertyAddress>& addresses);
// The provider's Devices() changed: fires the system object's device-list listeners.
void NotifyDevicesChanged();

// The world file's top-level "plugins" key: an array of objects that the stand-in does not
// interpret. Register one handler (typically from a static initializer in the plug-in host's
// source). Each time a world is loaded (at the first platform call, and again after every
// change of the file) the handler receives the array ("plugins" missing = empty array) and the
// world file's path ("" for the built-in world). It returns "" on success or a one-line problem,
// which makes the world malformed. A world that has the "plugins" key while no handler is
// registered is malformed too. The handler runs on the thread loading the world, with no lock
// of the stand-in held.
using PluginWorldHandler =
    std::function<std::string(const nlohmann::json& plugins, const std::string& world_path)>;
void SetPluginWorldHandler(PluginWorldHandler handler);

}  // namespace kestrune::platform
