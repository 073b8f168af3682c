// The Core Audio hardware calls: argument checks, then the machine.
#include <CoreAudio/AudioHardware.h>

#include "cf/tap_description_object.h"
#include "machine/machine.h"

using kestrune::platform::TheMachine;

extern "C" {

// The result is a Boolean with no room for an error code, so a null address reads as a property
// that does not exist.
Boolean AudioObjectHasProperty(AudioObjectID inObjectID,
                               const AudioObjectPropertyAddress* inAddress) {
  if (inAddress == nullptr) return FALSE;
  return TheMachine().HasProperty(inObjectID, *inAddress);
}

// A null output pointer is refused here, because the machine is handed the pointer itself to write
// the answer through.
OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID,
                                       const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable) {
  if (inAddress == nullptr || outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
  return TheMachine().IsPropertySettable(inObjectID, *inAddress, outIsSettable);
}

// Callers use this to size the buffer they then pass to AudioObjectGetPropertyData. The qualifier
// and its size go on unchecked, since most properties take none and a null qualifier is normal.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize) {
  if (inAddress == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  return TheMachine().GetPropertyDataSize(inObjectID, *inAddress, inQualifierDataSize,
                                          inQualifierData, outDataSize);
}

// ioDataSize works both ways, as usual in Core Audio: the caller sets it to the capacity of
// outData and reads back the number of bytes written. It therefore must be initialised before the
// call, and neither pointer may be null.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData) {
  if (inAddress == nullptr || ioDataSize == nullptr || outData == nullptr)
    return kAudioHardwareIllegalOperationError;
  return TheMachine().GetPropertyData(inObjectID, *inAddress, inQualifierDataSize, inQualifierData,
                                      ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32 inDataSize, const void* inData) {
  // Null data is refused only when a size claims there is some: null with 0 bytes goes on to the
  // machine, null with 4 bytes does not.
  if (inAddress == nullptr || (inData == nullptr && inDataSize > 0))
    return kAudioHardwareIllegalOperationError;
  return TheMachine().SetPropertyData(inObjectID, *inAddress, inQualifierDataSize, inQualifierData,
                                      inDataSize, inData);
}

// The client data may be null, as it is only an opaque value for the listener. Whatever it points
// to has to outlive the registration.
OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener,
                                        void* inClientData) {
  if (inAddress == nullptr || inListener == nullptr) return kAudioHardwareIllegalOperationError;
  return TheMachine().AddPropertyListener(inObjectID, *inAddress, inListener, inClientData);
}

// Needs the same object, address, listener and client data as the call that added it, since
// together they identify the registration.
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID,
                                           const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener,
                                           void* inClientData) {
  if (inAddress == nullptr || inListener == nullptr) return kAudioHardwareIllegalOperationError;
  return TheMachine().RemovePropertyListener(inObjectID, *inAddress, inListener, inClientData);
}

// Besides a null output pointer, this refuses a description that FromNative finds no
// TapDescriptionObject for. The check comes first, so a refused call leaves outTapID unwritten.
OSStatus AudioHardwareCreateProcessTap(CATapDescription* inDescription, AudioObjectID* outTapID) {
  if (outTapID == nullptr ||
      kestrune::platform::TapDescriptionObject::FromNative(inDescription) == nullptr)
    return kAudioHardwareIllegalOperationError;
  return TheMachine().CreateProcessTap(inDescription, outTapID);
}

// There is no pointer to check, so the ID goes on as it is and an unknown one is for the machine
// to judge.
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID) {
  return TheMachine().DestroyProcessTap(inTapID);
}

// Only null pointers are caught here; the contents of the dictionary are left to the machine. On
// refusal outDeviceID keeps its old value.
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription,
                                            AudioObjectID* outDeviceID) {
  if (inDescription == nullptr || outDeviceID == nullptr)
    return kAudioHardwareIllegalOperationError;
  return TheMachine().CreateAggregateDevice(inDescription, outDeviceID);
}

// Takes the ID that AudioHardwareCreateAggregateDevice wrote; the status is the machine's own.
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
  return TheMachine().DestroyAggregateDevice(inDeviceID);
}

// The ID written to outIOProcID is what starting, stopping and destroying the callback take
// afterwards, so a caller without a place for it is refused. Null client data is allowed.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc,
                                   void* inClientData, AudioDeviceIOProcID* outIOProcID) {
  if (inProc == nullptr || outIOProcID == nullptr) return kAudioHardwareIllegalOperationError;
  return TheMachine().CreateIOProcID(inDevice, inProc, inClientData, outIOProcID);
}

// Destroying needs one particular callback, so a null ID is refused here, unlike in
// AudioDeviceStart and AudioDeviceStop.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
  if (inIOProcID == nullptr) return kAudioHardwareIllegalOperationError;
  return TheMachine().DestroyIOProcID(inDevice, inIOProcID);
}

// A null proc ID is passed on rather than refused, because Core Audio gives it a meaning: start
// the device itself, without naming a callback.
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  return TheMachine().StartDevice(inDevice, inProcID);
}

// Passes a null proc ID on too, so that a start made without a callback can be matched by a stop.
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  return TheMachine().StopDevice(inDevice, inProcID);
}
}
