// The helper's queries of the hardware layer, each with its fixed failure word.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <vector>

// Default output device, 0 for none. "device-property".
AudioObjectID DefaultOutputDevice();
// Default input device. "device-property".
AudioObjectID DefaultInputDevice();
// True when the device's transport type is virtual. "device-property".
bool IsVirtualDevice(AudioObjectID device);
// True when the device has input streams; a failed call means false.
bool HasInputStreams(AudioObjectID device);
// A string property of an object (global scope); the caller owns the returned reference.
// "device-property".
CFStringRef StringProperty(AudioObjectID object, AudioObjectPropertySelector selector);
// Every slot of the system's device list; zero slots are left for the caller to skip.
// "devices" when a read fails, "device-limit" above 1024 bytes.
std::vector<AudioObjectID> DeviceList();
// The device with this UID, 0 for none. "input-selection" when the call fails.
AudioObjectID DeviceForInputUID(CFStringRef uid);
// Whether an outside application reads the virtual microphone; false whenever unknown.
bool VirtualMicHasExternalReader();
// The capture device named by a stream's start line: found, not 0 ("invalid-input"), not
// virtual ("invalid-input", "device-property").
AudioObjectID ValidatedInputDevice(CFStringRef uid);
