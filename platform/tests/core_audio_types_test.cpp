// Core Audio constants keep the target's values: a driver or helper compiled here must exchange
// the same codes as one compiled there.
#include <CoreAudio/CoreAudio.h>
#include <gtest/gtest.h>

#include <cstddef>

namespace {

// Pins the numeric values of Core Audio codes and the byte offsets of structure fields that
// separately built binaries exchange. The first test compares constants with their four characters
// packed into 32 bits, first character highest, and the second checks where fields sit inside the
// structures. Neither calls the audio system.
TEST(CoreAudioTypes, FourCharCodesHaveTheirTargetValues) {
  struct Case {
    UInt32 value;
    UInt32 expected;
  } cases[] = {
      {static_cast<UInt32>(kAudioHardwareUnknownPropertyError), 0x77686F3F},   // 'who?'
      {static_cast<UInt32>(kAudioHardwareBadObjectError), 0x216F626A},         // '!obj'
      {static_cast<UInt32>(kAudioHardwareBadPropertySizeError), 0x2173697A},   // '!siz'
      {static_cast<UInt32>(kAudioHardwareIllegalOperationError), 0x6E6F7065},  // 'nope'
      {static_cast<UInt32>(kAudioDeviceUnsupportedFormatError), 0x21646174},   // '!dat'
      {kAudioObjectPropertyScopeGlobal, 0x676C6F62},                           // 'glob'
      {kAudioDevicePropertyDeviceUID, 0x75696420},                             // 'uid '
      {kAudioHardwarePropertyDefaultInputDevice, 0x64496E20},                  // 'dIn '
      {kAudioDeviceTransportTypeVirtual, 0x76697274},                          // 'virt'
      {kAudioFormatLinearPCM, 0x6C70636D},                                     // 'lpcm'
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, c.expected);
}

TEST(CoreAudioTypes, LayoutsMatchTheTarget) {
  EXPECT_EQ(offsetof(AudioStreamBasicDescription, mFormatID), 8u);
  EXPECT_EQ(offsetof(AudioStreamBasicDescription, mBitsPerChannel), 32u);
  // The embedded basic description takes 40 bytes, ending with a reserved word at 36, so the range
  // follows it directly.
  EXPECT_EQ(offsetof(AudioStreamRangedDescription, mSampleRateRange), 40u);
  EXPECT_EQ(offsetof(AudioTimeStamp, mSMPTETime), 32u);
  EXPECT_EQ(offsetof(AudioTimeStamp, mFlags), 56u);
  // The count takes four bytes, and four of padding follow because a buffer entry holds a pointer
  // aligned to eight.
  EXPECT_EQ(offsetof(AudioBufferList, mBuffers), 8u);
  EXPECT_EQ(offsetof(AudioChannelLayout, mChannelDescriptions), 12u);
  EXPECT_EQ(offsetof(AudioValueTranslation, mOutputData), 16u);
}

}  // namespace
