// Sample-rate conversion of 16-bit signed packed mono linear PCM between any two rates, with the
// target's input-callback protocol. The converter keeps its filter state between calls.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

typedef struct KestruneAudioConverter* AudioConverterRef;
typedef UInt32 AudioConverterPropertyID;

enum : AudioConverterPropertyID {
  kAudioConverterPrimeMethod = KESTRUNE_FOURCC('p', 'r', 'm', 'm'),
  kAudioConverterSampleRateConverterQuality = KESTRUNE_FOURCC('s', 'r', 'c', 'q'),
};

// Values of kAudioConverterPrimeMethod (UInt32). They are accepted and kept; output always
// starts with the filter's own delay, as with kConverterPrimeMethod_None.
enum : UInt32 {
  kConverterPrimeMethod_Pre = 0,
  kConverterPrimeMethod_Normal = 1,
  kConverterPrimeMethod_None = 2,
};

enum : OSStatus {
  kAudioConverterErr_FormatNotSupported =
      static_cast<OSStatus>(KESTRUNE_FOURCC('f', 'm', 't', '?')),
  kAudioConverterErr_OperationNotSupported = 0x6F703F3F,  // 'op??'
  kAudioConverterErr_PropertyNotSupported =
      static_cast<OSStatus>(KESTRUNE_FOURCC('p', 'r', 'o', 'p')),
  kAudioConverterErr_InvalidInputSize = static_cast<OSStatus>(KESTRUNE_FOURCC('i', 'n', 's', 'z')),
  kAudioConverterErr_InvalidOutputSize = static_cast<OSStatus>(KESTRUNE_FOURCC('o', 't', 's', 'z')),
  kAudioConverterErr_UnspecifiedError = static_cast<OSStatus>(KESTRUNE_FOURCC('w', 'h', 'a', 't')),
  kAudioConverterErr_BadPropertySizeError =
      static_cast<OSStatus>(KESTRUNE_FOURCC('!', 's', 'i', 'z')),
  kAudioConverterErr_RequiresPacketDescriptionsError =
      static_cast<OSStatus>(KESTRUNE_FOURCC('!', 'p', 'k', 'd')),
  kAudioConverterErr_InputSampleRateOutOfRange =
      static_cast<OSStatus>(KESTRUNE_FOURCC('!', 'i', 's', 'r')),
  kAudioConverterErr_OutputSampleRateOutOfRange =
      static_cast<OSStatus>(KESTRUNE_FOURCC('!', 'o', 's', 'r')),
};

// Asked for up to *ioNumberDataPackets input packets: sets the count it gives, points
// ioData->mBuffers[0] at them (valid until the next call) and returns noErr. noErr with 0
// packets ends the input (the converter flushes); a non-zero status with 0 packets means "no
// input now": the fill stops and returns that status with the packets made so far.
typedef OSStatus (*AudioConverterComplexInputDataProc)(
    AudioConverterRef inAudioConverter, UInt32* ioNumberDataPackets, AudioBufferList* ioData,
    AudioStreamPacketDescription** outDataPacketDescription, void* inUserData);

extern "C" {
// kAudioConverterErr_FormatNotSupported unless both sides are 16-bit signed packed mono PCM.
OSStatus AudioConverterNew(const AudioStreamBasicDescription* inSourceFormat,
                           const AudioStreamBasicDescription* inDestinationFormat,
                           AudioConverterRef* outAudioConverter);
OSStatus AudioConverterDispose(AudioConverterRef inAudioConverter);
// Drops buffered audio and filter state.
OSStatus AudioConverterReset(AudioConverterRef inAudioConverter);
OSStatus AudioConverterSetProperty(AudioConverterRef inAudioConverter,
                                   AudioConverterPropertyID inPropertyID, UInt32 inPropertyDataSize,
                                   const void* inPropertyData);
// Fills up to *ioOutputDataPacketSize packets into outOutputData->mBuffers[0]; on return the
// count and the buffer's byte size say how many were made.
OSStatus AudioConverterFillComplexBuffer(AudioConverterRef inAudioConverter,
                                         AudioConverterComplexInputDataProc inInputDataProc,
                                         void* inInputDataProcUserData,
                                         UInt32* ioOutputDataPacketSize,
                                         AudioBufferList* outOutputData,
                                         AudioStreamPacketDescription* outPacketDescription);
}
