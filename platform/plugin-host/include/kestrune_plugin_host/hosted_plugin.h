// One audio server plug-in hosted in the stand-in: loaded from its bundle, initialised with a
// host table, its objects mapped into the hardware object space and published through the
// object provider seam, with the clients the world lists. The plug-in host's code lives in the
// platform's shared library (a hosted bundle and its host share one Core Foundation runtime and
// one machine); these headers are what a program hosting a plug-in includes.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kestrune_common/annotated_mutex.h"
#include "kestrune_plugin_host/device_io_loop.h"
#include "kestrune_plugin_host/plugin_bundle.h"

namespace kestrune::platform {

class ObjectProvider;

class HostedPlugin {
 public:
  // A device of the plug-in as the object space lists it.
  struct Device {
    AudioObjectID id;  // its hardware id
    std::string uid;   // kAudioDevicePropertyDeviceUID
  };

  // Loads and initialises the bundle and maps its objects; publishes nothing yet.
  static std::variant<std::shared_ptr<HostedPlugin>, std::string> Load(
      const std::string& bundle_path, UInt32 buffer_frames = 512);
  ~HostedPlugin();
  HostedPlugin(const HostedPlugin&) = delete;
  HostedPlugin& operator=(const HostedPlugin&) = delete;

  // Joins the hardware object space; Withdraw leaves it and ends every client (recordings that
  // met a write error are added to `unwritten` when given).
  void Publish();
  void Withdraw(std::vector<std::string>* unwritten = nullptr);

  const LoadedDriver& Driver() const { return *driver_; }
  // The plug-in's objects in tree order (the plug-in object first), by plug-in ID.
  const std::vector<AudioObjectID>& PluginObjects() const { return plugin_objects_; }
  AudioObjectID ToHardware(AudioObjectID plugin_object) const;
  AudioObjectID ToPlugin(AudioObjectID hardware_object) const;
  // The plug-in's first device (plug-in ID), 0 when it has none.
  AudioObjectID PluginDevice() const { return plugin_device_; }

  // The clients of the plug-in's device; see DeviceIoLoop::SetClients.
  std::string SetClients(const std::vector<HostedClientSpec>& clients,
                         std::vector<std::string>* unwritten = nullptr);
  std::optional<ReadStats> ClientStats(UInt32 client_id) const;
  bool PlaybackFinished() const;

  // Hardware calls on the mapped objects, forwarded with the caller's pid (the provider
  // published into the object space answers through these).
  bool Owns(AudioObjectID object) const;
  Boolean HasProperty(AudioObjectID object, pid_t client,
                      const AudioObjectPropertyAddress& address);
  OSStatus IsPropertySettable(AudioObjectID object, pid_t client,
                              const AudioObjectPropertyAddress& address, Boolean* out_settable);
  OSStatus GetPropertyDataSize(AudioObjectID object, pid_t client,
                               const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                               const void* qualifier, UInt32* out_size);
  OSStatus GetPropertyData(AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                           const void* qualifier, UInt32 in_size, UInt32* out_size, void* out_data);
  OSStatus SetPropertyData(AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                           const void* qualifier, UInt32 size, const void* data);
  const std::vector<Device>& Devices() const { return devices_; }

 private:
  // The host table handed to the driver, with the way back to its host.
  struct HostTable {
    AudioServerPlugInHostInterface table;
    HostedPlugin* owner;
  };
  struct ConfigurationChange {
    AudioObjectID device;
    UInt64 action;
    void* info;
  };

  class Provider;

  explicit HostedPlugin(std::unique_ptr<LoadedDriver> driver);
  std::string MapObjects();
  void RunConfigurationChanges();

  static OSStatus HostPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object,
                                        UInt32 count, const AudioObjectPropertyAddress* addresses);
  static OSStatus HostRequestConfigurationChange(AudioServerPlugInHostRef host,
                                                 AudioObjectID device, UInt64 action, void* info);

  std::unique_ptr<LoadedDriver> driver_;
  HostTable host_table_{};

  // Fixed once loaded: the plug-in's objects and their hardware IDs.
  std::vector<AudioObjectID> plugin_objects_;
  std::map<AudioObjectID, AudioObjectID> to_hardware_;
  std::map<AudioObjectID, AudioObjectID> to_plugin_;
  AudioObjectID plugin_device_ = 0;
  std::vector<Device> devices_;

  std::unique_ptr<DeviceIoLoop> io_;
  // Owned by the object space while published; withdrawn (waiting for calls in flight)
  // before this plug-in goes away.
  const ObjectProvider* published_ = nullptr;

  // The stand-in's own thread that answers configuration-change requests.
  Mutex change_mutex_;
  CondVar change_wake_;
  std::deque<ConfigurationChange> changes_ GUARDED_BY(change_mutex_);
  bool stop_changes_ GUARDED_BY(change_mutex_) = false;
  std::thread change_thread_;
};

}  // namespace kestrune::platform
