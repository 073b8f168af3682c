// The fixed object tree of the plug-in: IDs, classes and owners never change at run time.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

inline constexpr AudioObjectID kObjectPlugIn = 1;
inline constexpr AudioObjectID kObjectDevice = 2;
inline constexpr AudioObjectID kObjectInputStream = 3;
inline constexpr AudioObjectID kObjectOutputStream = 4;
inline constexpr AudioObjectID kObjectInputVolume = 5;
inline constexpr AudioObjectID kObjectInputMute = 6;
inline constexpr AudioObjectID kObjectOutputVolume = 7;
inline constexpr AudioObjectID kObjectOutputMute = 8;

// The device's one custom property: non-zero while an outside application reads the input.
inline constexpr AudioObjectPropertySelector kKestruneDevicePropertyExternalReader = 0x6B74696E;

// The class of each object, 0 for an ID outside the tree.
AudioClassID ClassOfObject(AudioObjectID objectId);

inline bool IsVolumeControl(AudioObjectID id) {
  return id == kObjectInputVolume || id == kObjectOutputVolume;
}
inline bool IsMuteControl(AudioObjectID id) {
  return id == kObjectInputMute || id == kObjectOutputMute;
}
inline bool IsStream(AudioObjectID id) {
  return id == kObjectInputStream || id == kObjectOutputStream;
}
