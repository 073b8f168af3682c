// The hardware layer: the system object, devices, process objects, process taps, aggregate
// devices, IOProcs, and the property calls that reach all of them.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CFDictionary.h>

// The target's tap description object. Only its pointer crosses these calls: code builds one
// through kestrune::platform::TapDescription and hands over its native().
class CATapDescription;

// More class ids of the hardware layer.
enum : AudioClassID {
  kAudioSystemObjectClassID = KESTRUNE_FOURCC('a', 's', 'y', 's'),
  kAudioAggregateDeviceClassID = KESTRUNE_FOURCC('a', 'a', 'g', 'g'),
  kAudioSubDeviceClassID = KESTRUNE_FOURCC('a', 's', 'u', 'b'),
  kAudioSubTapClassID = KESTRUNE_FOURCC('s', 't', 'a', 'p'),
  kAudioProcessClassID = KESTRUNE_FOURCC('c', 'l', 'n', 't'),
  kAudioTapClassID = KESTRUNE_FOURCC('t', 'c', 'l', 's'),
};

// Properties of the system object (kAudioObjectSystemObject).
enum : AudioObjectPropertySelector {
  kAudioHardwarePropertyDevices = KESTRUNE_FOURCC('d', 'e', 'v', '#'),
  kAudioHardwarePropertyDefaultInputDevice = KESTRUNE_FOURCC('d', 'I', 'n', ' '),
  kAudioHardwarePropertyDefaultOutputDevice = KESTRUNE_FOURCC('d', 'O', 'u', 't'),
  kAudioHardwarePropertyDefaultSystemOutputDevice = KESTRUNE_FOURCC('s', 'O', 'u', 't'),
  kAudioHardwarePropertyTranslateUIDToDevice = KESTRUNE_FOURCC('u', 'i', 'd', 'd'),
  // Older form of the UID translation: the data is an AudioValueTranslation whose input is a
  // CFStringRef and whose output is an AudioObjectID.
  kAudioHardwarePropertyDeviceForUID = KESTRUNE_FOURCC('d', 'u', 'i', 'd'),
  kAudioHardwarePropertyMixStereoToMono = KESTRUNE_FOURCC('s', 't', 'm', 'o'),
  kAudioHardwarePropertyPlugInList = KESTRUNE_FOURCC('p', 'l', 'g', '#'),
  kAudioHardwarePropertyTranslateBundleIDToPlugIn = KESTRUNE_FOURCC('b', 'i', 'd', 'p'),
  kAudioHardwarePropertyBoxList = KESTRUNE_FOURCC('b', 'o', 'x', '#'),
  kAudioHardwarePropertyClockDeviceList = KESTRUNE_FOURCC('c', 'l', 'k', '#'),
  kAudioHardwarePropertyProcessIsMain = KESTRUNE_FOURCC('m', 'a', 'i', 'n'),
  kAudioHardwarePropertyIsInitingOrExiting = KESTRUNE_FOURCC('i', 'n', 'o', 't'),
  kAudioHardwarePropertyProcessInputMute = KESTRUNE_FOURCC('p', 'm', 'i', 'n'),
  kAudioHardwarePropertyProcessIsAudible = KESTRUNE_FOURCC('p', 'm', 'u', 't'),
  kAudioHardwarePropertySleepingIsAllowed = KESTRUNE_FOURCC('s', 'l', 'e', 'p'),
  kAudioHardwarePropertyUnloadingIsAllowed = KESTRUNE_FOURCC('u', 'n', 'l', 'd'),
  kAudioHardwarePropertyHogModeIsAllowed = KESTRUNE_FOURCC('h', 'o', 'g', 'r'),
  kAudioHardwarePropertyServiceRestarted = KESTRUNE_FOURCC('s', 'r', 's', 't'),
  kAudioHardwarePropertyProcessObjectList = KESTRUNE_FOURCC('p', 'r', 's', '#'),
  kAudioHardwarePropertyTranslatePIDToProcessObject = KESTRUNE_FOURCC('i', 'd', '2', 'p'),
  kAudioHardwarePropertyTapList = KESTRUNE_FOURCC('t', 'p', 's', '#'),
  kAudioHardwarePropertyTranslateUIDToTap = KESTRUNE_FOURCC('u', 'i', 'd', 't'),
};

// Properties of audio process objects (one per process that uses audio).
enum : AudioObjectPropertySelector {
  kAudioProcessPropertyPID = KESTRUNE_FOURCC('p', 'p', 'i', 'd'),
  kAudioProcessPropertyBundleID = KESTRUNE_FOURCC('p', 'b', 'i', 'd'),
  kAudioProcessPropertyDevices = KESTRUNE_FOURCC('p', 'd', 'v', '#'),
  kAudioProcessPropertyIsRunning = KESTRUNE_FOURCC('p', 'i', 'r', '?'),
  kAudioProcessPropertyIsRunningInput = KESTRUNE_FOURCC('p', 'i', 'r', 'i'),
  kAudioProcessPropertyIsRunningOutput = KESTRUNE_FOURCC('p', 'i', 'r', 'o'),
};

// Properties of process taps.
enum : AudioObjectPropertySelector {
  kAudioTapPropertyUID = KESTRUNE_FOURCC('t', 'u', 'i', 'd'),
  // Data: one CATapDescription* (8 bytes). Reading returns a new reference the caller releases;
  // writing replaces the running tap's description.
  kAudioTapPropertyDescription = KESTRUNE_FOURCC('t', 'd', 's', 'c'),
  kAudioTapPropertyFormat = KESTRUNE_FOURCC('t', 'f', 'm', 't'),
};

// More device properties of the hardware layer.
enum : AudioObjectPropertySelector {
  kAudioDevicePropertyDeviceName = KESTRUNE_FOURCC('n', 'a', 'm', 'e'),
  kAudioDevicePropertyDeviceNameCFString = kAudioObjectPropertyName,
  kAudioDevicePropertyDeviceIsRunningSomewhere = KESTRUNE_FOURCC('g', 'o', 'n', 'e'),
  kAudioDevicePropertyHogMode = KESTRUNE_FOURCC('o', 'i', 'n', 'k'),
  kAudioDevicePropertyBufferFrameSize = KESTRUNE_FOURCC('f', 's', 'i', 'z'),
  kAudioDevicePropertyBufferFrameSizeRange = KESTRUNE_FOURCC('f', 's', 'z', '#'),
  kAudioDevicePropertyStreamConfiguration = KESTRUNE_FOURCC('s', 'l', 'a', 'y'),
  kAudioDevicePropertyActualSampleRate = KESTRUNE_FOURCC('a', 's', 'r', 't'),
  kAudioDevicePropertyProcessMute = KESTRUNE_FOURCC('a', 'p', 'p', 'm'),
  kAudioDevicePropertyStreamFormat = KESTRUNE_FOURCC('s', 'f', 'm', 't'),
};

// Properties of aggregate devices.
enum : AudioObjectPropertySelector {
  kAudioAggregateDevicePropertyFullSubDeviceList = KESTRUNE_FOURCC('g', 'r', 'u', 'p'),
  kAudioAggregateDevicePropertyActiveSubDeviceList = KESTRUNE_FOURCC('a', 'g', 'r', 'p'),
  kAudioAggregateDevicePropertyComposition = KESTRUNE_FOURCC('a', 'c', 'o', 'm'),
  kAudioAggregateDevicePropertyMainSubDevice = KESTRUNE_FOURCC('a', 'm', 's', 't'),
  kAudioAggregateDevicePropertyClockDevice = KESTRUNE_FOURCC('a', 'p', 'c', 'd'),
  kAudioAggregateDevicePropertyTapList = KESTRUNE_FOURCC('t', 'a', 'p', '#'),
  kAudioAggregateDevicePropertySubTapList = KESTRUNE_FOURCC('a', 't', 'a', 'p'),
};

// Keys of an aggregate device description (AudioHardwareCreateAggregateDevice).
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceMainSubDeviceKey "master"
#define kAudioAggregateDeviceClockDeviceKey "clock"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioAggregateDeviceTapAutoStartKey "tapautostart"
#define kAudioSubDeviceUIDKey "uid"
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"

// IOProcs and listeners.
typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData,
                                      const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData,
                                      const AudioTimeStamp* inOutputTime, void* inClientData);
typedef AudioDeviceIOProc AudioDeviceIOProcID;

typedef OSStatus (*AudioObjectPropertyListenerProc)(AudioObjectID inObjectID,
                                                    UInt32 inNumberAddresses,
                                                    const AudioObjectPropertyAddress* inAddresses,
                                                    void* inClientData);

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID inObjectID,
                               const AudioObjectPropertyAddress* inAddress);
OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID,
                                       const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);
// ioDataSize holds the buffer's size on entry and the bytes written on return. Object lists
// that do not fit are cut to the whole ids that fit; fixed-size values need their full size.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32 inDataSize, const void* inData);

// Listeners run on the stand-in's notification thread, one call per changed address.
OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener,
                                        void* inClientData);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID,
                                           const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener,
                                           void* inClientData);

OSStatus AudioHardwareCreateProcessTap(CATapDescription* inDescription, AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription,
                                            AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc,
                                   void* inClientData, AudioDeviceIOProcID* outIOProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
}
