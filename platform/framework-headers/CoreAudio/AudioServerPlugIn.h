// The audio server plug-in interface: the table of functions a driver bundle implements, the
// host table the server hands it, and the records passed along with IO and client calls.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CoreFoundation.h>
#include <sys/types.h>

// 443ABAB8-E7B3-491A-B985-BEB9187030DB: the type a factory is asked to create.
#define kAudioServerPlugInTypeUUID                                                                 \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, \
                                 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)

// EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the driver interface queried on the created object.
#define kAudioServerPlugInDriverInterfaceUUID                                                      \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, \
                                 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)

typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;
typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

typedef struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  CFStringRef mBundleID;
} AudioServerPlugInClientInfo;

typedef struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mCurrentTime;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  union {
    Float64 mMainHostTicksPerFrame;
    [[deprecated("use mMainHostTicksPerFrame")]] Float64 mMasterHostTicksPerFrame;
  };
  Float64 mDeviceHostTicksPerFrame;
} AudioServerPlugInIOCycleInfo;

// The steps of one IO cycle that a driver may take part in.
enum : UInt32 {
  kAudioServerPlugInIOOperationThread = KESTRUNE_FOURCC('t', 'h', 'r', 'd'),
  kAudioServerPlugInIOOperationCycle = KESTRUNE_FOURCC('c', 'y', 'c', 'l'),
  kAudioServerPlugInIOOperationReadInput = KESTRUNE_FOURCC('r', 'e', 'a', 'd'),
  kAudioServerPlugInIOOperationConvertInput = KESTRUNE_FOURCC('c', 'i', 'n', 'p'),
  kAudioServerPlugInIOOperationProcessInput = KESTRUNE_FOURCC('p', 'i', 'n', 'p'),
  kAudioServerPlugInIOOperationProcessOutput = KESTRUNE_FOURCC('p', 'o', 'u', 't'),
  kAudioServerPlugInIOOperationMixOutput = KESTRUNE_FOURCC('m', 'i', 'x', 'o'),
  kAudioServerPlugInIOOperationProcessMix = KESTRUNE_FOURCC('p', 'm', 'i', 'x'),
  kAudioServerPlugInIOOperationConvertMix = KESTRUNE_FOURCC('c', 'm', 'i', 'x'),
  kAudioServerPlugInIOOperationWriteMix = KESTRUNE_FOURCC('r', 'i', 't', 'e'),
};

// Property lists travel through the host's storage functions as plain CF objects.
typedef CFTypeRef CFPropertyListRef;

struct AudioServerPlugInHostInterface {
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID objectId,
                                UInt32 addressCount, const AudioObjectPropertyAddress* addresses);
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key,
                              CFPropertyListRef* outData);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key,
                             CFPropertyListRef data);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host,
                                               AudioObjectID deviceId, UInt64 changeAction,
                                               void* changeInfo);
};

struct AudioServerPlugInDriverInterface {
  IUNKNOWN_C_GUTS;
  OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                           const AudioServerPlugInClientInfo* clientInfo,
                           AudioObjectID* outDeviceId);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID deviceId);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                              const AudioServerPlugInClientInfo* clientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                                 const AudioServerPlugInClientInfo* clientInfo);
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                               AudioObjectID deviceId, UInt64 changeAction,
                                               void* changeInfo);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                             AudioObjectID deviceId, UInt64 changeAction,
                                             void* changeInfo);
  Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID objectId, pid_t clientPid,
                         const AudioObjectPropertyAddress* address);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                                 pid_t clientPid, const AudioObjectPropertyAddress* address,
                                 Boolean* outIsSettable);
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                                  pid_t clientPid, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32* outSize);
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                              pid_t clientPid, const AudioObjectPropertyAddress* address,
                              UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                              UInt32* outSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                              pid_t clientPid, const AudioObjectPropertyAddress* address,
                              UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                              const void* data);
  OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceId, UInt32 clientId);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceId, UInt32 clientId);
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                               UInt32 clientId, Float64* outSampleTime, UInt64* outHostTime,
                               UInt64* outSeed);
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                                UInt32 clientId, UInt32 operationId, Boolean* outWillDo,
                                Boolean* outWillDoInPlace);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                               UInt32 clientId, UInt32 operationId, UInt32 frameCount,
                               const AudioServerPlugInIOCycleInfo* cycleInfo);
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                            AudioObjectID streamId, UInt32 clientId, UInt32 operationId,
                            UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycleInfo,
                            void* mainBuffer, void* secondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                             UInt32 clientId, UInt32 operationId, UInt32 frameCount,
                             const AudioServerPlugInIOCycleInfo* cycleInfo);
};
