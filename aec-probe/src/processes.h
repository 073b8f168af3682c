// Processes, applications and the audio process objects behind them. Nothing here keeps state,
// so the stream's main thread and its route watcher may call these at the same time.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <sys/types.h>

#include <vector>

namespace kestrune::probe {

// The nearest process at or above `pid` in its parent chain (`pid` and up to 23 ancestors) that
// is a regular application; 0 when there is none.
pid_t Application(pid_t pid);

// The audio server's process object list. Throws Failure "process-list" or "process-limit"
// (more than 1024 objects).
std::vector<AudioObjectID> Processes();

// The process id of an audio process object; 0 when it cannot be read.
pid_t ProcessIdOfObject(AudioObjectID object);

// The process objects a default-output tap leaves out for `pid`: its own, its descendants', and
// those of every process whose nearest regular application is `pid`'s. Sorted, no duplicates.
std::vector<AudioObjectID> ExcludedObjects(pid_t pid);

// The process objects whose nearest regular application is `application`, sorted.
std::vector<AudioObjectID> ApplicationObjects(pid_t application);

// The form a tap description takes for its process list.
std::vector<AudioObjectID> ObjectNumbers(const std::vector<AudioObjectID>& objects);

// Float linear PCM, 32 bits, an integral rate from 16000 to 192000 Hz, 1 or 2 channels.
bool IsAcceptedFormat(const AudioStreamBasicDescription& format);

// Whether the default output device can be tapped: it exists, is neither an aggregate nor a
// virtual device, and its output format is accepted.
bool DefaultOutputSupported();

// A four-character code, most significant byte first.
constexpr UInt32 FourCharCode(const char (&code)[5]) {
  return (UInt32(UInt8(code[0])) << 24) | (UInt32(UInt8(code[1])) << 16) |
         (UInt32(UInt8(code[2])) << 8) | UInt32(UInt8(code[3]));
}

// Reads a fixed-size property (global scope, main element unless given).
template <typename T>
OSStatus ReadProperty(AudioObjectID object, AudioObjectPropertySelector selector, T& value,
                      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                      UInt32 qualifier_size = 0, const void* qualifier = nullptr) {
  AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  UInt32 size = sizeof value;
  return AudioObjectGetPropertyData(object, &address, qualifier_size, qualifier, &size, &value);
}

}  // namespace kestrune::probe
