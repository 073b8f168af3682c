// The one audio unit property the system sets: the device an engine's input or output unit is
// bound to. The units themselves come from the audio engine's input and output nodes.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>

typedef struct ComponentInstanceRecord* AudioComponentInstance;
typedef AudioComponentInstance AudioUnit;
typedef UInt32 AudioUnitPropertyID;
typedef UInt32 AudioUnitScope;
typedef UInt32 AudioUnitElement;

enum : AudioUnitPropertyID {
  kAudioOutputUnitProperty_CurrentDevice = 2000,  // an AudioDeviceID
};

enum : AudioUnitScope {
  kAudioUnitScope_Global = 0,
  kAudioUnitScope_Input = 1,
  kAudioUnitScope_Output = 2,
};

enum : OSStatus {
  kAudioUnitErr_InvalidProperty = -10879,
  kAudioUnitErr_InvalidParameter = -10878,
  kAudioUnitErr_InvalidElement = -10877,
  kAudioUnitErr_FailedInitialization = -10875,
  kAudioUnitErr_FormatNotSupported = -10868,
  kAudioUnitErr_InvalidScope = -10866,
  kAudioUnitErr_CannotDoInCurrentContext = -10863,
  kAudioUnitErr_InvalidPropertyValue = -10851,
};

#ifdef __cplusplus
extern "C" {
#endif

// Element 1 of an input node's unit is the input device, element 0 of an output node's unit the
// output device; the binding applies from the engine's next start.
OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize);

#ifdef __cplusplus
}
#endif
