// Loading an audio server plug-in bundle the way the audio server does: its Info.plist names
// the factory registered for the plug-in type; the factory makes the object, which is asked
// for the driver interface.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <memory>
#include <string>
#include <variant>

namespace kestrune::platform {

// What a bundle's Info.plist says about its plug-in.
struct BundleInfo {
  std::string bundle_path;
  std::string bundle_id;        // CFBundleIdentifier, "" when absent
  std::string executable_path;  // Contents/MacOS/<CFBundleExecutable>
  std::string factory_uuid;     // the factory registered for kAudioServerPlugInTypeUUID
  std::string factory_name;     // its function name in the executable
};

// Reads <bundle>/Contents/Info.plist. On failure returns the problem as one line.
std::variant<BundleInfo, std::string> ReadBundleInfo(const std::string& bundle_path);

// The loaded executable and the driver interface obtained from it. Releasing the last
// reference to the driver and unloading the executable happen on destruction.
class LoadedDriver {
 public:
  ~LoadedDriver();
  LoadedDriver(const LoadedDriver&) = delete;
  LoadedDriver& operator=(const LoadedDriver&) = delete;

  AudioServerPlugInDriverRef Ref() const { return driver_; }
  const AudioServerPlugInDriverInterface& Table() const { return **driver_; }
  const BundleInfo& Info() const { return info_; }

  // Loads the bundle and queries the driver interface; does not call Initialize.
  static std::variant<std::unique_ptr<LoadedDriver>, std::string> Load(
      const std::string& bundle_path);

 private:
  LoadedDriver(BundleInfo info, void* library, AudioServerPlugInDriverRef driver)
      : info_(std::move(info)), library_(library), driver_(driver) {}

  BundleInfo info_;
  void* library_;
  AudioServerPlugInDriverRef driver_;
};

}  // namespace kestrune::platform
