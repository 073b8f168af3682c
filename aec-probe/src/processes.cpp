/*
 * Relates process ids to applications by walking up parent processes, and sorts the audio server's
 * process objects by that relation. The object selections start from Processes, read each object's
 * owner and compare the application found above it, so they are snapshots that a later call may
 * not repeat. The last part judges whether a stream format, and the current default output device,
 * can be used.
 */
#include "processes.h"

#include <kestrune_platform/running_applications.h>
#include <libproc.h>

#include <algorithm>
#include <cmath>

#include "conventions.h"

namespace kestrune::probe {
namespace {

// Step 0 tests the process itself and step 23 its 23rd ancestor, so a walk looks at 24 processes
// at most and ends even if the parent links change while they are being read.
constexpr int kMaxStepsUp = 23;
constexpr UInt32 kMaxProcessListBytes = 4096;

bool IsRegularApplication(pid_t pid) {
  auto application = platform::Workspace::RunningApplicationWithProcessIdentifier(pid);
  return application &&
         application->activationPolicy == platform::ApplicationActivationPolicy::kRegular;
}

// The parent of `pid`, or 0 when its record cannot be read.
pid_t ParentOf(pid_t pid) {
  proc_bsdinfo info{};
  // The call returns the number of bytes it filled in, so a failed or partial read counts as no
  // parent.
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) return 0;
  return static_cast<pid_t>(info.pbi_ppid);
}

// Whether `ancestor` is `pid` or one of its first 23 ancestors.
bool IsAtOrBelow(pid_t pid, pid_t ancestor) {
  pid_t current = pid;
  for (int step = 0;; ++step) {
    if (current == ancestor) return true;
    if (step == kMaxStepsUp) return false;
    pid_t parent = ParentOf(current);
    // The walk stops below process 1, which is above nearly everything: a match there would say
    // nothing about kinship.
    if (parent == 0 || parent == current || parent <= 1) return false;
    current = parent;
  }
}

}  // namespace

pid_t Application(pid_t pid) {
  if (pid < 2) return 0;
  pid_t current = pid;
  for (int step = 0;; ++step) {
    if (IsRegularApplication(current)) return current;
    if (step == kMaxStepsUp) return 0;
    pid_t parent = ParentOf(current);
    if (parent == 0 || parent == current || parent < 2) return 0;
    current = parent;
  }
}

std::vector<AudioObjectID> Processes() {
  AudioObjectPropertyAddress address{kAudioHardwarePropertyProcessObjectList,
                                     kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) !=
      kAudioHardwareNoError)
    throw Failure{"process-list"};
  if (size > kMaxProcessListBytes) throw Failure{"process-limit"};
  // One spare element keeps the buffer a real one when the list is empty.
  std::vector<AudioObjectID> objects(size / sizeof(AudioObjectID) + 1, 0);
  // Offers the measured room without the spare element; the call then overwrites size with the
  // bytes it really wrote.
  size = static_cast<UInt32>((objects.size() - 1) * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size,
                                 objects.data()) != kAudioHardwareNoError)
    throw Failure{"process-list"};
  // The list can shrink between the two calls. With 5 objects measured, 20 bytes are offered; if
  // 12 come back, 3 objects are kept and the zero filler is dropped.
  objects.resize(std::min<size_t>(objects.size() - 1, size / sizeof(AudioObjectID)));
  return objects;
}

pid_t ProcessIdOfObject(AudioObjectID object) {
  pid_t pid = 0;
  if (ReadProperty(object, kAudioProcessPropertyPID, pid) != kAudioHardwareNoError) return 0;
  return pid;
}

std::vector<AudioObjectID> ExcludedObjects(pid_t pid) {
  const pid_t application = Application(pid);
  std::vector<AudioObjectID> taken;
  for (AudioObjectID object : Processes()) {
    pid_t owner = ProcessIdOfObject(object);
    if (owner < 2) continue;
    // The test for 2 or more matters when pid has no regular application: Application then gives 0
    // for it and for every unrelated background process, and all of those would be left out of the
    // tap too.
    if (IsAtOrBelow(owner, pid) || (application >= 2 && Application(owner) == application))
      taken.push_back(object);
  }
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  return taken;
}

std::vector<AudioObjectID> ApplicationObjects(pid_t application) {
  std::vector<AudioObjectID> kept;
  // An unreadable owner gives 0, and Application(0) is 0, so such an object matches no real
  // application. The argument must therefore be a found application, not 0.
  for (AudioObjectID object : Processes())
    if (Application(ProcessIdOfObject(object)) == application) kept.push_back(object);
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::vector<AudioObjectID> ObjectNumbers(const std::vector<AudioObjectID>& objects) {
  return objects;
}

bool IsAcceptedFormat(const AudioStreamBasicDescription& format) {
  const double rate = format.mSampleRate;
  // Interleaving is not tested, so both layouts pass. The floor test admits 44100 and rejects
  // 44100.5.
  return format.mFormatID == kAudioFormatLinearPCM &&
         (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0 && format.mBitsPerChannel == 32 &&
         std::isfinite(rate) && std::floor(rate) == rate && rate >= 16000.0 && rate <= 192000.0 &&
         (format.mChannelsPerFrame == 1 || format.mChannelsPerFrame == 2);
}

// A property that cannot be read answers false instead of throwing, so Capabilities can still
// report the rest.
bool DefaultOutputSupported() {
  AudioObjectID device = 0;
  if (ReadProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device) !=
          kAudioHardwareNoError ||
      device == 0)
    return false;
  UInt32 transport = 0;
  if (ReadProperty(device, kAudioDevicePropertyTransportType, transport) != kAudioHardwareNoError ||
      transport == kAudioDeviceTransportTypeAggregate ||
      transport == kAudioDeviceTransportTypeVirtual)
    return false;
  AudioStreamBasicDescription format{};
  if (ReadProperty(device, kAudioDevicePropertyStreamFormat, format,
                   kAudioObjectPropertyScopeOutput) != kAudioHardwareNoError)
    return false;
  return IsAcceptedFormat(format);
}

}  // namespace kestrune::probe
