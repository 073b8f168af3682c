/*
 * Builds the JSON answers to the two queries from the state of the system at the time of the call.
 * Capabilities asks the audio server about the default output and the virtual microphone, while
 * ApplicationList filters the running applications through a map that orders them by process id.
 */
#include "queries.h"

#include <CoreFoundation/CoreFoundation.h>
#include <kestrune_platform/running_applications.h>
#include <unistd.h>

#include <map>
#include <string>

#include "processes.h"

namespace kestrune::probe {
namespace {

constexpr size_t kMaxApplications = 128;
constexpr size_t kMaxNameUnits = 256;
constexpr AudioObjectPropertySelector kOutsideReaderProperty = FourCharCode("ktin");

// Whether the virtual microphone is installed and an outside application reads it.
bool VirtualMicExternalReader() {
  CFStringRef uid = CFSTR("app.kestrune.virtual-mic");
  AudioObjectID device = 0;
  // The qualifier is the address of the string reference, not the string. An unknown UID can
  // succeed with device 0, so both results are checked.
  if (ReadProperty(kAudioObjectSystemObject, kAudioHardwarePropertyTranslateUIDToDevice, device,
                   kAudioObjectPropertyScopeGlobal, sizeof uid, &uid) != kAudioHardwareNoError ||
      device == 0)
    return false;
  AudioObjectPropertyAddress address{kOutsideReaderProperty, kAudioObjectPropertyScopeInput,
                                     kAudioObjectPropertyElementMain};
  if (!AudioObjectHasProperty(device, &address)) return false;
  UInt32 reading = 0;
  if (ReadProperty(device, kOutsideReaderProperty, reading, kAudioObjectPropertyScopeInput) !=
      kAudioHardwareNoError)
    return false;
  return reading != 0;
}

// Length in UTF-16 code units of UTF-8 text (four-byte sequences take two units).
size_t Utf16Length(const std::string& utf8) {
  size_t units = 0;
  for (unsigned char byte : utf8) {
    if ((byte & 0xC0) != 0x80) ++units;  // a lead byte or ASCII starts a code point
    // A lead byte from 0xF0 up passes both tests and adds two; continuation bytes add nothing. F0
    // 9F 98 80 gives 2 units, C3 A9 gives 1.
    if (byte >= 0xF0) ++units;           // beyond the basic plane: a surrogate pair
  }
  return units;
}

}  // namespace

nlohmann::json Capabilities() {
  return {{"processTree", true},
          {"selectedMedia", true},
          {"defaultOutput", DefaultOutputSupported()},
          {"virtualMicExternalReader", VirtualMicExternalReader()}};
}

nlohmann::json ApplicationList() {
  // If no application is found above the parent, host is 0 and excludes nothing.
  const pid_t host = Application(getppid());
  std::map<pid_t, std::string> names;
  for (const auto& application : platform::Workspace::RunningApplications()) {
    const pid_t pid = application.processIdentifier;
    if (application.activationPolicy != platform::ApplicationActivationPolicy::kRegular ||
        pid < 2 || pid == host)
      continue;
    // Once 128 names are held, later applications are passed over in the order the platform lists
    // them, not by process id.
    if (names.size() > kMaxApplications - 1) continue;
    const size_t units = Utf16Length(application.localizedName);
    // An empty or overlong name drops the application rather than being cut, and takes up no place
    // in the limit.
    if (units == 0 || units > kMaxNameUnits) continue;
    names[pid] = application.localizedName;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [pid, name] : names) list.push_back({{"pid", pid}, {"name", name}});
  return {{"applications", list}};
}

}  // namespace kestrune::probe
