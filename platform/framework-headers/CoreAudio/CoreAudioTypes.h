// Core Audio's basic data types: stream descriptions, buffers, time stamps, channel layouts.
// Layouts and values are those of the target (64-bit), checked by the static_asserts below.
#pragma once

#include <CoreFoundation/CFBase.h>

// Four-character code 'abcd' as a 32-bit value, most significant byte first.
#define KESTRUNE_FOURCC(a, b, c, d)                                  \
  ((static_cast<UInt32>(a) << 24) | (static_cast<UInt32>(b) << 16) | \
   (static_cast<UInt32>(c) << 8) | static_cast<UInt32>(d))

enum : OSStatus {
  kAudio_UnimplementedError = -4,
  kAudio_FileNotFoundError = -43,
  kAudio_FilePermissionError = -54,
  kAudio_TooManyFilesOpenError = -42,
  kAudio_BadFilePathError = static_cast<OSStatus>(KESTRUNE_FOURCC('!', 'p', 't', 'h')),
  kAudio_ParamError = -50,
  kAudio_MemFullError = -108,
};

struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};
static_assert(sizeof(AudioValueRange) == 16);

struct AudioValueTranslation {
  void* mInputData;
  UInt32 mInputDataSize;
  void* mOutputData;
  UInt32 mOutputDataSize;
};
static_assert(sizeof(AudioValueTranslation) == 32);

struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};
static_assert(sizeof(AudioBuffer) == 16);

// Declared with one buffer; a list of n buffers occupies offsetof(mBuffers) + n * 16 bytes.
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};
static_assert(sizeof(AudioBufferList) == 24);

typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

constexpr Float64 kAudioStreamAnyRate = 0.0;

enum : AudioFormatID {
  kAudioFormatLinearPCM = KESTRUNE_FOURCC('l', 'p', 'c', 'm'),
  kAudioFormatAC3 = KESTRUNE_FOURCC('a', 'c', '-', '3'),
  kAudioFormatAppleIMA4 = KESTRUNE_FOURCC('i', 'm', 'a', '4'),
  kAudioFormatMPEG4AAC = KESTRUNE_FOURCC('a', 'a', 'c', ' '),
};

enum : AudioFormatFlags {
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsBigEndian = 1u << 1,
  kAudioFormatFlagIsSignedInteger = 1u << 2,
  kAudioFormatFlagIsPacked = 1u << 3,
  kAudioFormatFlagIsAlignedHigh = 1u << 4,
  kAudioFormatFlagIsNonInterleaved = 1u << 5,
  kAudioFormatFlagIsNonMixable = 1u << 6,
  kAudioFormatFlagsAreAllClear = 0x80000000u,
  kLinearPCMFormatFlagIsFloat = kAudioFormatFlagIsFloat,
  kLinearPCMFormatFlagIsBigEndian = kAudioFormatFlagIsBigEndian,
  kLinearPCMFormatFlagIsSignedInteger = kAudioFormatFlagIsSignedInteger,
  kLinearPCMFormatFlagIsPacked = kAudioFormatFlagIsPacked,
  kLinearPCMFormatFlagIsAlignedHigh = kAudioFormatFlagIsAlignedHigh,
  kLinearPCMFormatFlagIsNonInterleaved = kAudioFormatFlagIsNonInterleaved,
  kLinearPCMFormatFlagIsNonMixable = kAudioFormatFlagIsNonMixable,
  kLinearPCMFormatFlagsAreAllClear = kAudioFormatFlagsAreAllClear,
  kAudioFormatFlagsNativeEndian = 0,
  kAudioFormatFlagsNativeFloatPacked =
      kAudioFormatFlagIsFloat | kAudioFormatFlagsNativeEndian | kAudioFormatFlagIsPacked,
};

struct AudioStreamPacketDescription {
  SInt64 mStartOffset;
  UInt32 mVariableFramesInPacket;
  UInt32 mDataByteSize;
};
static_assert(sizeof(AudioStreamPacketDescription) == 16);

enum SMPTETimeType : UInt32 {
  kSMPTETimeType24 = 0,
  kSMPTETimeType25 = 1,
  kSMPTETimeType30Drop = 2,
  kSMPTETimeType30 = 3,
  kSMPTETimeType2997 = 4,
  kSMPTETimeType2997Drop = 5,
  kSMPTETimeType60 = 6,
  kSMPTETimeType5994 = 7,
  kSMPTETimeType60Drop = 8,
  kSMPTETimeType5994Drop = 9,
  kSMPTETimeType50 = 10,
  kSMPTETimeType2398 = 11,
};
typedef UInt32 SMPTETimeFlags;

struct SMPTETime {
  SInt16 mSubframes;
  SInt16 mSubframeDivisor;
  UInt32 mCounter;
  SMPTETimeType mType;
  SMPTETimeFlags mFlags;
  SInt16 mHours;
  SInt16 mMinutes;
  SInt16 mSeconds;
  SInt16 mFrames;
};
static_assert(sizeof(SMPTETime) == 24);

enum : SMPTETimeFlags {
  kSMPTETimeUnknown = 0,
  kSMPTETimeValid = 1u << 0,
  kSMPTETimeRunning = 1u << 1,
};

typedef UInt32 AudioTimeStampFlags;

struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  AudioTimeStampFlags mFlags;
  UInt32 mReserved;
};
static_assert(sizeof(AudioTimeStamp) == 64);

enum : AudioTimeStampFlags {
  kAudioTimeStampNothingValid = 0,
  kAudioTimeStampSampleTimeValid = 1u << 0,
  kAudioTimeStampHostTimeValid = 1u << 1,
  kAudioTimeStampRateScalarValid = 1u << 2,
  kAudioTimeStampWordClockTimeValid = 1u << 3,
  kAudioTimeStampSMPTETimeValid = 1u << 4,
  kAudioTimeStampSampleHostTimeValid =
      kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid,
};

typedef UInt32 AudioChannelLabel;
typedef UInt32 AudioChannelLayoutTag;
typedef UInt32 AudioChannelBitmap;
typedef UInt32 AudioChannelFlags;

enum : AudioChannelLabel {
  kAudioChannelLabel_Unknown = 0xFFFFFFFFu,
  kAudioChannelLabel_Unused = 0,
  kAudioChannelLabel_UseCoordinates = 100,
  kAudioChannelLabel_Left = 1,
  kAudioChannelLabel_Right = 2,
  kAudioChannelLabel_Center = 3,
  kAudioChannelLabel_LFEScreen = 4,
  kAudioChannelLabel_LeftSurround = 5,
  kAudioChannelLabel_RightSurround = 6,
  kAudioChannelLabel_Mono = 42,
  kAudioChannelLabel_Discrete = 400,
  kAudioChannelLabel_Discrete_0 = (1u << 16) | 0,
};

enum : AudioChannelBitmap {
  kAudioChannelBit_Left = 1u << 0,
  kAudioChannelBit_Right = 1u << 1,
  kAudioChannelBit_Center = 1u << 2,
};

enum : AudioChannelFlags {
  kAudioChannelFlags_AllOff = 0,
  kAudioChannelFlags_RectangularCoordinates = 1u << 0,
  kAudioChannelFlags_SphericalCoordinates = 1u << 1,
  kAudioChannelFlags_Meters = 1u << 2,
};

enum : AudioChannelLayoutTag {
  kAudioChannelLayoutTag_UseChannelDescriptions = (0u << 16) | 0,
  kAudioChannelLayoutTag_UseChannelBitmap = (1u << 16) | 0,
  kAudioChannelLayoutTag_Mono = (100u << 16) | 1,
  kAudioChannelLayoutTag_Stereo = (101u << 16) | 2,
  kAudioChannelLayoutTag_StereoHeadphones = (102u << 16) | 2,
  kAudioChannelLayoutTag_Quadraphonic = (108u << 16) | 4,
  kAudioChannelLayoutTag_DiscreteInOrder = (147u << 16) | 0,
  kAudioChannelLayoutTag_Unknown = 0xFFFF0000u,
};

struct AudioChannelDescription {
  AudioChannelLabel mChannelLabel;
  AudioChannelFlags mChannelFlags;
  Float32 mCoordinates[3];
};
static_assert(sizeof(AudioChannelDescription) == 20);

// Declared with one description; n descriptions occupy offsetof(mChannelDescriptions) + n * 20.
struct AudioChannelLayout {
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[1];
};
static_assert(sizeof(AudioChannelLayout) == 32);
