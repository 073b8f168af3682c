// The driver's interface functions, in the order of the table the server calls through.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

// The state block begins with a pointer to an interface table, so one driver reference serves both
// the server, which calls through the table, and StateOf, which casts it back to the state.
extern AudioServerPlugInDriverInterface gDriverInterface;

extern "C" {
// The bundle's two exports.
__attribute__((visibility("default"))) void* KestruneAudioPlugIn_Create(
    CFAllocatorRef allocator, CFUUIDRef requestedType) noexcept;
// The plug-in loader finds a factory by its symbol name, so the exports need C linkage and default
// visibility; a renamed factory must also be renamed in the bundle's property list.
__attribute__((visibility("default"))) void* AudioServerPlugIn_Main(
    CFAllocatorRef allocator, CFUUIDRef requestedType) noexcept;
}

// The three COM calls take the driver as a plain void pointer, which selects the other StateOf
// overload. An interface handed out here carries a reference that the caller must release.
HRESULT Kestrune_QueryInterface(void* driver, REFIID interfaceId, LPVOID* out) noexcept;
ULONG Kestrune_AddRef(void* driver) noexcept;
ULONG Kestrune_Release(void* driver) noexcept;
// The host pointer received here is the way back to the server. HostCalls.cpp tests the stored
// pointer for null, so a notification sent before it is set is dropped.
OSStatus Kestrune_Initialize(AudioServerPlugInDriverRef driver,
                             AudioServerPlugInHostRef host) noexcept;
OSStatus Kestrune_CreateDevice(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                               const AudioServerPlugInClientInfo* clientInfo,
                               AudioObjectID* outDeviceId) noexcept;
OSStatus Kestrune_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID deviceId) noexcept;
// Success does not prove that the client got a slot: a null client, ID 0 and a full table also
// return no error.
OSStatus Kestrune_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                                  const AudioServerPlugInClientInfo* client) noexcept;
// Also takes back the starts the client never stopped, so this call can end IO for the device.
OSStatus Kestrune_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                                     const AudioServerPlugInClientInfo* client) noexcept;
// Second half of RequestConfigurationChange: the server calls it with the same action number once
// IO on the device is stopped, which is when a change of rate or format may be applied. The info
// pointer is null for requests made by this driver.
OSStatus Kestrune_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                   AudioObjectID deviceId, UInt64 action,
                                                   void* info) noexcept;
// Called in place of the function above when the server turns the request down.
OSStatus Kestrune_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                 AudioObjectID deviceId, UInt64 action,
                                                 void* info) noexcept;
// The process ID names the asking process, and an answer may depend on it: IsExternalReaderActive
// ignores readers that belong to the caller.
Boolean Kestrune_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                             pid_t clientPid, const AudioObjectPropertyAddress* address) noexcept;
OSStatus Kestrune_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                                     pid_t clientPid, const AudioObjectPropertyAddress* address,
                                     Boolean* out) noexcept;
OSStatus Kestrune_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                                      pid_t clientPid, const AudioObjectPropertyAddress* address,
                                      UInt32 qualifierSize, const void* qualifier,
                                      UInt32* outSize) noexcept;
// dataSize is the room in outData in bytes, and outSize receives the bytes used.
OSStatus Kestrune_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                                  pid_t clientPid, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                  UInt32* outSize, void* outData) noexcept;
OSStatus Kestrune_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                                  pid_t clientPid, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                  const void* data) noexcept;
// Starts are counted per client and in total, so each start needs its own stop, and one client's
// stop leaves the device running for the others.
OSStatus Kestrune_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                          UInt32 clientId) noexcept;
OSStatus Kestrune_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                         UInt32 clientId) noexcept;
// Runs on the IO thread, which is why ReadZeroTimeStamp takes no lock. A changed seed tells the
// server that the time line has restarted and older time stamps no longer apply.
OSStatus Kestrune_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                                   UInt32 clientId, Float64* outSampleTime, UInt64* outHostTime,
                                   UInt64* outSeed) noexcept;
// The server asks this to learn which operations of the IO cycle the driver takes part in, and
// whether each works within the main buffer alone.
OSStatus Kestrune_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                                    UInt32 clientId, UInt32 operationId, Boolean* outWillDo,
                                    Boolean* outWillDoInPlace) noexcept;
OSStatus Kestrune_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                                   UInt32 clientId, UInt32 operationId, UInt32 frameCount,
                                   const AudioServerPlugInIOCycleInfo* cycleInfo) noexcept;
// Called between the matching begin and end calls under real-time limits, so it must neither
// allocate nor block. frameCount counts frames, not samples: a stereo frame holds two.
OSStatus Kestrune_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                                AudioObjectID streamId, UInt32 clientId, UInt32 operationId,
                                UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycleInfo,
                                void* mainBuffer, void* secondaryBuffer) noexcept;
OSStatus Kestrune_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceId,
                                 UInt32 clientId, UInt32 operationId, UInt32 frameCount,
                                 const AudioServerPlugInIOCycleInfo* cycleInfo) noexcept;

// One function answers both the size and the data call, so the two always agree.
OSStatus Kestrune_GetOrSizeProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectId,
                                    pid_t clientPid, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                    UInt32* outSize, void* outData, bool sizeOnly) noexcept;
