// The object model shared by the hardware layer and audio server plug-ins: object ids, property
// addresses, class ids, selectors of the base classes, and the result codes.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};
static_assert(sizeof(AudioObjectPropertyAddress) == 12);

struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);

typedef AudioObjectID AudioDeviceID;
typedef AudioObjectID AudioStreamID;

// Result codes.
enum : OSStatus {
  kAudioHardwareNoError = 0,
  kAudioHardwareNotRunningError = static_cast<OSStatus>(KESTRUNE_FOURCC('s', 't', 'o', 'p')),
  kAudioHardwareUnspecifiedError = static_cast<OSStatus>(KESTRUNE_FOURCC('w', 'h', 'a', 't')),
  kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(KESTRUNE_FOURCC('w', 'h', 'o', '?')),
  kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(KESTRUNE_FOURCC('!', 's', 'i', 'z')),
  kAudioHardwareIllegalOperationError = static_cast<OSStatus>(KESTRUNE_FOURCC('n', 'o', 'p', 'e')),
  kAudioHardwareBadObjectError = static_cast<OSStatus>(KESTRUNE_FOURCC('!', 'o', 'b', 'j')),
  kAudioHardwareBadDeviceError = static_cast<OSStatus>(KESTRUNE_FOURCC('!', 'd', 'e', 'v')),
  kAudioHardwareBadStreamError = static_cast<OSStatus>(KESTRUNE_FOURCC('!', 's', 't', 'r')),
  kAudioHardwareUnsupportedOperationError =
      static_cast<OSStatus>(KESTRUNE_FOURCC('u', 'n', 'o', 'p')),
  kAudioHardwareNotReadyError = static_cast<OSStatus>(KESTRUNE_FOURCC('n', 'r', 'd', 'y')),
  kAudioDeviceUnsupportedFormatError = static_cast<OSStatus>(KESTRUNE_FOURCC('!', 'd', 'a', 't')),
  kAudioDevicePermissionsError = static_cast<OSStatus>(KESTRUNE_FOURCC('!', 'h', 'o', 'g')),
};

// Well-known objects, scopes and elements.
enum : AudioObjectID {
  kAudioObjectUnknown = 0,
  kAudioObjectSystemObject = 1,
};

enum : AudioObjectPropertyScope {
  kAudioObjectPropertyScopeGlobal = KESTRUNE_FOURCC('g', 'l', 'o', 'b'),
  kAudioObjectPropertyScopeInput = KESTRUNE_FOURCC('i', 'n', 'p', 't'),
  kAudioObjectPropertyScopeOutput = KESTRUNE_FOURCC('o', 'u', 't', 'p'),
  kAudioObjectPropertyScopePlayThrough = KESTRUNE_FOURCC('p', 't', 'r', 'u'),
  kAudioObjectPropertyScopeWildcard = KESTRUNE_FOURCC('*', '*', '*', '*'),
};

enum : AudioObjectPropertyElement {
  kAudioObjectPropertyElementMain = 0,
  kAudioObjectPropertyElementMaster = 0,
  kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu,
};

enum : AudioObjectPropertySelector {
  kAudioObjectPropertySelectorWildcard = KESTRUNE_FOURCC('*', '*', '*', '*'),
};

// Class ids.
enum : AudioClassID {
  kAudioObjectClassIDWildcard = KESTRUNE_FOURCC('*', '*', '*', '*'),
  kAudioObjectClassID = KESTRUNE_FOURCC('a', 'o', 'b', 'j'),
  kAudioPlugInClassID = KESTRUNE_FOURCC('a', 'p', 'l', 'g'),
  kAudioTransportManagerClassID = KESTRUNE_FOURCC('t', 'r', 'p', 'm'),
  kAudioBoxClassID = KESTRUNE_FOURCC('a', 'b', 'o', 'x'),
  kAudioDeviceClassID = KESTRUNE_FOURCC('a', 'd', 'e', 'v'),
  kAudioClockDeviceClassID = KESTRUNE_FOURCC('a', 'c', 'l', 'k'),
  kAudioEndPointDeviceClassID = KESTRUNE_FOURCC('e', 'd', 'e', 'v'),
  kAudioEndPointClassID = KESTRUNE_FOURCC('e', 'n', 'd', 'p'),
  kAudioStreamClassID = KESTRUNE_FOURCC('a', 's', 't', 'r'),
  kAudioControlClassID = KESTRUNE_FOURCC('a', 'c', 't', 'l'),
  kAudioSliderControlClassID = KESTRUNE_FOURCC('s', 'l', 'd', 'r'),
  kAudioLevelControlClassID = KESTRUNE_FOURCC('l', 'e', 'v', 'l'),
  kAudioVolumeControlClassID = KESTRUNE_FOURCC('v', 'l', 'm', 'e'),
  kAudioLFEVolumeControlClassID = KESTRUNE_FOURCC('s', 'u', 'b', 'v'),
  kAudioBooleanControlClassID = KESTRUNE_FOURCC('t', 'o', 'g', 'l'),
  kAudioMuteControlClassID = KESTRUNE_FOURCC('m', 'u', 't', 'e'),
  kAudioSoloControlClassID = KESTRUNE_FOURCC('s', 'o', 'l', 'o'),
  kAudioJackControlClassID = KESTRUNE_FOURCC('j', 'a', 'c', 'k'),
  kAudioLFEMuteControlClassID = KESTRUNE_FOURCC('s', 'u', 'b', 'm'),
  kAudioPhantomPowerControlClassID = KESTRUNE_FOURCC('p', 'h', 'a', 'n'),
  kAudioPhaseInvertControlClassID = KESTRUNE_FOURCC('p', 'h', 's', 'i'),
  kAudioClipLightControlClassID = KESTRUNE_FOURCC('c', 'l', 'i', 'p'),
  kAudioTalkbackControlClassID = KESTRUNE_FOURCC('t', 'a', 'l', 'b'),
  kAudioListenbackControlClassID = KESTRUNE_FOURCC('l', 's', 'n', 'b'),
  kAudioSelectorControlClassID = KESTRUNE_FOURCC('s', 'l', 'c', 't'),
  kAudioDataSourceControlClassID = KESTRUNE_FOURCC('d', 's', 'r', 'c'),
  kAudioDataDestinationControlClassID = KESTRUNE_FOURCC('d', 'e', 's', 't'),
  kAudioClockSourceControlClassID = KESTRUNE_FOURCC('c', 'l', 'c', 'k'),
  kAudioLineLevelControlClassID = KESTRUNE_FOURCC('n', 'l', 'v', 'l'),
  kAudioHighPassFilterControlClassID = KESTRUNE_FOURCC('h', 'i', 'p', 'f'),
  kAudioStereoPanControlClassID = KESTRUNE_FOURCC('s', 'p', 'a', 'n'),
};

// Properties of every object.
enum : AudioObjectPropertySelector {
  kAudioObjectPropertyBaseClass = KESTRUNE_FOURCC('b', 'c', 'l', 's'),
  kAudioObjectPropertyClass = KESTRUNE_FOURCC('c', 'l', 'a', 's'),
  kAudioObjectPropertyOwner = KESTRUNE_FOURCC('s', 't', 'd', 'v'),
  kAudioObjectPropertyName = KESTRUNE_FOURCC('l', 'n', 'a', 'm'),
  kAudioObjectPropertyModelName = KESTRUNE_FOURCC('l', 'm', 'o', 'd'),
  kAudioObjectPropertyManufacturer = KESTRUNE_FOURCC('l', 'm', 'a', 'k'),
  kAudioObjectPropertyElementName = KESTRUNE_FOURCC('l', 'c', 'h', 'n'),
  kAudioObjectPropertyElementCategoryName = KESTRUNE_FOURCC('l', 'c', 'c', 'n'),
  kAudioObjectPropertyElementNumberName = KESTRUNE_FOURCC('l', 'c', 'n', 'n'),
  kAudioObjectPropertyOwnedObjects = KESTRUNE_FOURCC('o', 'w', 'n', 'd'),
  kAudioObjectPropertyIdentify = KESTRUNE_FOURCC('i', 'd', 'e', 'n'),
  kAudioObjectPropertySerialNumber = KESTRUNE_FOURCC('s', 'n', 'u', 'm'),
  kAudioObjectPropertyFirmwareVersion = KESTRUNE_FOURCC('f', 'w', 'v', 'n'),
  kAudioObjectPropertyCustomPropertyInfoList = KESTRUNE_FOURCC('c', 'u', 's', 't'),
  kAudioObjectPropertyControlList = KESTRUNE_FOURCC('c', 't', 'r', 'l'),
};

// Custom property descriptions (kAudioObjectPropertyCustomPropertyInfoList).
typedef UInt32 AudioServerPlugInCustomPropertyDataType;
enum : AudioServerPlugInCustomPropertyDataType {
  kAudioServerPlugInCustomPropertyDataTypeNone = 0,
  kAudioServerPlugInCustomPropertyDataTypeCFString = KESTRUNE_FOURCC('c', 'f', 's', 't'),
  kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = KESTRUNE_FOURCC('p', 'l', 's', 't'),
};
struct AudioServerPlugInCustomPropertyInfo {
  AudioObjectPropertySelector mSelector;
  AudioServerPlugInCustomPropertyDataType mPropertyDataType;
  AudioServerPlugInCustomPropertyDataType mQualifierDataType;
};
static_assert(sizeof(AudioServerPlugInCustomPropertyInfo) == 12);

// Properties of plug-in objects.
enum : AudioObjectPropertySelector {
  kAudioPlugInPropertyBundleID = KESTRUNE_FOURCC('p', 'i', 'i', 'd'),
  kAudioPlugInPropertyDeviceList = KESTRUNE_FOURCC('d', 'e', 'v', '#'),
  kAudioPlugInPropertyTranslateUIDToDevice = KESTRUNE_FOURCC('u', 'i', 'd', 'd'),
  kAudioPlugInPropertyBoxList = KESTRUNE_FOURCC('b', 'o', 'x', '#'),
  kAudioPlugInPropertyTranslateUIDToBox = KESTRUNE_FOURCC('u', 'i', 'd', 'b'),
  kAudioPlugInPropertyClockDeviceList = KESTRUNE_FOURCC('c', 'l', 'k', '#'),
  kAudioPlugInPropertyTranslateUIDToClockDevice = KESTRUNE_FOURCC('u', 'i', 'd', 'c'),
  kAudioPlugInPropertyResourceBundle = KESTRUNE_FOURCC('r', 's', 'r', 'c'),
};

// Transport types (kAudioDevicePropertyTransportType).
enum : UInt32 {
  kAudioDeviceTransportTypeUnknown = 0,
  kAudioDeviceTransportTypeBuiltIn = KESTRUNE_FOURCC('b', 'l', 't', 'n'),
  kAudioDeviceTransportTypeAggregate = KESTRUNE_FOURCC('g', 'r', 'u', 'p'),
  kAudioDeviceTransportTypeVirtual = KESTRUNE_FOURCC('v', 'i', 'r', 't'),
  kAudioDeviceTransportTypePCI = KESTRUNE_FOURCC('p', 'c', 'i', ' '),
  kAudioDeviceTransportTypeUSB = KESTRUNE_FOURCC('u', 's', 'b', ' '),
  kAudioDeviceTransportTypeFireWire = KESTRUNE_FOURCC('1', '3', '9', '4'),
  kAudioDeviceTransportTypeBluetooth = KESTRUNE_FOURCC('b', 'l', 'u', 'e'),
  kAudioDeviceTransportTypeBluetoothLE = KESTRUNE_FOURCC('b', 'l', 'e', 'a'),
  kAudioDeviceTransportTypeHDMI = KESTRUNE_FOURCC('h', 'd', 'm', 'i'),
  kAudioDeviceTransportTypeDisplayPort = KESTRUNE_FOURCC('d', 'p', 'r', 't'),
  kAudioDeviceTransportTypeAirPlay = KESTRUNE_FOURCC('a', 'i', 'r', 'p'),
  kAudioDeviceTransportTypeAVB = KESTRUNE_FOURCC('e', 'a', 'v', 'b'),
  kAudioDeviceTransportTypeThunderbolt = KESTRUNE_FOURCC('t', 'h', 'u', 'n'),
};

// Clock algorithms (kAudioDevicePropertyClockAlgorithm).
enum : UInt32 {
  kAudioDeviceClockAlgorithmRaw = KESTRUNE_FOURCC('r', 'a', 'w', 'w'),
  kAudioDeviceClockAlgorithmSimpleIIR = KESTRUNE_FOURCC('i', 'i', 'r', 'f'),
  kAudioDeviceClockAlgorithm12PtMovingWindowAverage = KESTRUNE_FOURCC('m', 'a', 'v', 'g'),
};

// Properties of devices.
enum : AudioObjectPropertySelector {
  kAudioDevicePropertyConfigurationApplication = KESTRUNE_FOURCC('c', 'a', 'p', 'p'),
  kAudioDevicePropertyDeviceUID = KESTRUNE_FOURCC('u', 'i', 'd', ' '),
  kAudioDevicePropertyModelUID = KESTRUNE_FOURCC('m', 'u', 'i', 'd'),
  kAudioDevicePropertyTransportType = KESTRUNE_FOURCC('t', 'r', 'a', 'n'),
  kAudioDevicePropertyRelatedDevices = KESTRUNE_FOURCC('a', 'k', 'i', 'n'),
  kAudioDevicePropertyClockDomain = KESTRUNE_FOURCC('c', 'l', 'k', 'd'),
  kAudioDevicePropertyDeviceIsAlive = KESTRUNE_FOURCC('l', 'i', 'v', 'n'),
  kAudioDevicePropertyDeviceIsRunning = KESTRUNE_FOURCC('g', 'o', 'i', 'n'),
  kAudioDevicePropertyDeviceCanBeDefaultDevice = KESTRUNE_FOURCC('d', 'f', 'l', 't'),
  kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = KESTRUNE_FOURCC('s', 'f', 'l', 't'),
  kAudioDevicePropertyLatency = KESTRUNE_FOURCC('l', 't', 'n', 'c'),
  kAudioDevicePropertyStreams = KESTRUNE_FOURCC('s', 't', 'm', '#'),
  kAudioDevicePropertySafetyOffset = KESTRUNE_FOURCC('s', 'a', 'f', 't'),
  kAudioDevicePropertyNominalSampleRate = KESTRUNE_FOURCC('n', 's', 'r', 't'),
  kAudioDevicePropertyAvailableNominalSampleRates = KESTRUNE_FOURCC('n', 's', 'r', '#'),
  kAudioDevicePropertyIcon = KESTRUNE_FOURCC('i', 'c', 'o', 'n'),
  kAudioDevicePropertyIsHidden = KESTRUNE_FOURCC('h', 'i', 'd', 'n'),
  kAudioDevicePropertyPreferredChannelsForStereo = KESTRUNE_FOURCC('d', 'c', 'h', '2'),
  kAudioDevicePropertyPreferredChannelLayout = KESTRUNE_FOURCC('s', 'r', 'n', 'd'),
  kAudioDevicePropertyClockIsStable = KESTRUNE_FOURCC('c', 's', 't', 'b'),
  kAudioDevicePropertyClockAlgorithm = KESTRUNE_FOURCC('c', 'l', 'o', 'k'),
  kAudioDevicePropertyZeroTimeStampPeriod = KESTRUNE_FOURCC('r', 'i', 'n', 'g'),
};

// Stream directions and terminal types.
enum : UInt32 {
  kAudioStreamTerminalTypeUnknown = 0,
  kAudioStreamTerminalTypeLine = KESTRUNE_FOURCC('l', 'i', 'n', 'e'),
  kAudioStreamTerminalTypeDigitalAudioInterface = KESTRUNE_FOURCC('s', 'p', 'd', 'f'),
  kAudioStreamTerminalTypeSpeaker = KESTRUNE_FOURCC('s', 'p', 'k', 'r'),
  kAudioStreamTerminalTypeHeadphones = KESTRUNE_FOURCC('h', 'd', 'p', 'h'),
  kAudioStreamTerminalTypeLFESpeaker = KESTRUNE_FOURCC('l', 'f', 'e', 's'),
  kAudioStreamTerminalTypeReceiverSpeaker = KESTRUNE_FOURCC('r', 's', 'p', 'k'),
  kAudioStreamTerminalTypeMicrophone = KESTRUNE_FOURCC('m', 'i', 'c', 'r'),
  kAudioStreamTerminalTypeHeadsetMicrophone = KESTRUNE_FOURCC('h', 'm', 'i', 'c'),
  kAudioStreamTerminalTypeReceiverMicrophone = KESTRUNE_FOURCC('r', 'm', 'i', 'c'),
  kAudioStreamTerminalTypeTTY = KESTRUNE_FOURCC('t', 't', 'y', '_'),
  kAudioStreamTerminalTypeHDMI = KESTRUNE_FOURCC('h', 'd', 'm', 'i'),
  kAudioStreamTerminalTypeDisplayPort = KESTRUNE_FOURCC('d', 'p', 'r', 't'),
};

// Properties of streams.
enum : AudioObjectPropertySelector {
  kAudioStreamPropertyIsActive = KESTRUNE_FOURCC('s', 'a', 'c', 't'),
  kAudioStreamPropertyDirection = KESTRUNE_FOURCC('s', 'd', 'i', 'r'),
  kAudioStreamPropertyTerminalType = KESTRUNE_FOURCC('t', 'e', 'r', 'm'),
  kAudioStreamPropertyStartingChannel = KESTRUNE_FOURCC('s', 'c', 'h', 'n'),
  kAudioStreamPropertyLatency = kAudioDevicePropertyLatency,
  kAudioStreamPropertyVirtualFormat = KESTRUNE_FOURCC('s', 'f', 'm', 't'),
  kAudioStreamPropertyAvailableVirtualFormats = KESTRUNE_FOURCC('s', 'f', 'm', 'a'),
  kAudioStreamPropertyPhysicalFormat = KESTRUNE_FOURCC('p', 'f', 't', ' '),
  kAudioStreamPropertyAvailablePhysicalFormats = KESTRUNE_FOURCC('p', 'f', 't', 'a'),
};

// Properties of controls.
enum : AudioObjectPropertySelector {
  kAudioControlPropertyScope = KESTRUNE_FOURCC('c', 's', 'c', 'p'),
  kAudioControlPropertyElement = KESTRUNE_FOURCC('c', 'e', 'l', 'm'),
  kAudioSliderControlPropertyValue = KESTRUNE_FOURCC('s', 'd', 'r', 'v'),
  kAudioSliderControlPropertyRange = KESTRUNE_FOURCC('s', 'd', 'r', 'r'),
  kAudioLevelControlPropertyScalarValue = KESTRUNE_FOURCC('l', 'c', 's', 'v'),
  kAudioLevelControlPropertyDecibelValue = KESTRUNE_FOURCC('l', 'c', 'd', 'v'),
  kAudioLevelControlPropertyDecibelRange = KESTRUNE_FOURCC('l', 'c', 'd', 'r'),
  kAudioLevelControlPropertyConvertScalarToDecibels = KESTRUNE_FOURCC('l', 'c', 's', 'd'),
  kAudioLevelControlPropertyConvertDecibelsToScalar = KESTRUNE_FOURCC('l', 'c', 'd', 's'),
  kAudioBooleanControlPropertyValue = KESTRUNE_FOURCC('b', 'c', 'v', 'l'),
  kAudioSelectorControlPropertyCurrentItem = KESTRUNE_FOURCC('s', 'c', 'c', 'i'),
  kAudioSelectorControlPropertyAvailableItems = KESTRUNE_FOURCC('s', 'c', 'a', 'i'),
  kAudioSelectorControlPropertyItemName = KESTRUNE_FOURCC('s', 'c', 'i', 'n'),
  kAudioStereoPanControlPropertyValue = KESTRUNE_FOURCC('s', 'p', 'c', 'v'),
};
