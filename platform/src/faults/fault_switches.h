// The named fault switches of the loaded world, as a registry of their own: every machine and
// the pieces above the machines (converters, buffers, the audio engine) ask it, not a machine.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kestrune_common/annotated_mutex.h"

namespace kestrune::platform {

// Named fault switches (the key in "faults"): each makes one platform call fail.
inline constexpr const char* kCallFaultNames[] = {
    "listenerRegistration",    // AudioObjectAddPropertyListener
    "processList",             // size and data of kAudioHardwarePropertyProcessObjectList
    "tapCreate",               // AudioHardwareCreateProcessTap
    "tapFormat",               // kAudioTapPropertyFormat
    "tapDescriptionUpdate",    // setting kAudioTapPropertyDescription
    "aggregateCreate",         // AudioHardwareCreateAggregateDevice
    "ioProcCreate",            // AudioDeviceCreateIOProcID
    "ioProcStart",             // AudioDeviceStart
    "ioProcStop",              // AudioDeviceStop (the IOProc keeps running)
    "ioProcDestroy",           // AudioDeviceDestroyIOProcID (the IOProc stays)
    "ioMissingInput",          // IOProcs of devices set up from now on get no input buffer list
    "ioStall",                 // running devices call no IOProc while it is on (cycles are lost)
    "aggregateDestroy",        // AudioHardwareDestroyAggregateDevice (the device stays)
    "tapDestroy",              // AudioHardwareDestroyProcessTap (the tap stays)
    "voiceProcessing",         // enabling the audio engine's voice processing
    "inputBinding",            // binding the audio engine's input node to a device
    "outputBinding",           // binding the audio engine's output node to a device
    "engineStart",             // starting the audio engine
    "formatCreate",            // creating an audio engine format
    "engineConverterNew",      // creating an audio engine converter
    "engineConverterConvert",  // an audio engine converter's conversion
    "inputTapStall",           // the input node's tap delivers nothing while the render tap goes on
    "converterNew",            // AudioConverterNew
    "converterFill",           // AudioConverterFillComplexBuffer
};

class FaultSwitches {
 public:
  using Table = std::map<std::string, OSStatus, std::less<>>;

  // The status the switch `name` makes its call fail with; kAudioHardwareNotRunningError while
  // no world is loaded (the world file is malformed, or the first load has not finished).
  std::optional<OSStatus> Check(std::string_view name) const;

  // The switches of a newly applied world; null when the world is lost.
  void Replace(std::shared_ptr<const Table> switches);

  // Changes with every Replace: an audio thread keeps what it read while this stays the same.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable Mutex mutex_;  // a leaf: nothing is called while it is held
  std::shared_ptr<const Table> switches_ GUARDED_BY(mutex_);
  std::atomic<uint64_t> version_{0};
};

// The status the switch `name` makes its call fail with, once the platform is started (the first
// call of the process loads the world). These two are defined by the platform's root
// (config/platform_root.cpp), which owns the one registry of the process.
std::optional<OSStatus> CallFault(std::string_view name);

// The registry itself, once the platform is started.
const FaultSwitches& TheFaultSwitches();

}  // namespace kestrune::platform
