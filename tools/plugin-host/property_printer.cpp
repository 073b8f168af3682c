/*
 * Dumps a hosted plug-in by probing each of its objects with a fixed table of selectors, in three
 * scopes and for elements 0 to 2. Each address the object says it has is fetched through the
 * driver's function table as raw bytes, then turned into text according to the kind the table
 * gives for that selector. The driver is called with the plug-in's own object ids; the hardware
 * ids appear only in the printed headings.
 */
#include "property_printer.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune::plugin_host_tool {

namespace {

// Tells Describe how to decode a property's bytes, since the driver returns them without a type.
enum class Kind {
  kUInt32,
  kCode,  // a four-character code
  kFloat32,
  kFloat64,
  kString,
  kIds,
  kRanges,
  kFormat,
  kRangedFormats,
  kChannelLayout,
  kQualified,  // answers only with a qualifier or an input value
};

struct Selector {
  AudioObjectPropertySelector selector;
  Kind kind;
};

// The order here is the order of printing within an object, and a selector missing here is not
// printed even if an object answers it. The kind has to match the property's real layout, because
// Describe decodes by it without a further check; kString in particular makes it treat the bytes
// as an object reference and release it.
constexpr Selector kSelectors[] = {
    {kAudioObjectPropertyBaseClass, Kind::kCode},
    {kAudioObjectPropertyClass, Kind::kCode},
    {kAudioObjectPropertyOwner, Kind::kIds},
    {kAudioObjectPropertyName, Kind::kString},
    {kAudioObjectPropertyModelName, Kind::kString},
    {kAudioObjectPropertyManufacturer, Kind::kString},
    {kAudioObjectPropertyElementName, Kind::kString},
    {kAudioObjectPropertyOwnedObjects, Kind::kIds},
    {kAudioObjectPropertyControlList, Kind::kIds},
    {kAudioObjectPropertyCustomPropertyInfoList, Kind::kUInt32},
    {kAudioPlugInPropertyBundleID, Kind::kString},
    {kAudioPlugInPropertyDeviceList, Kind::kIds},
    {kAudioPlugInPropertyBoxList, Kind::kIds},
    {kAudioPlugInPropertyClockDeviceList, Kind::kIds},
    {kAudioPlugInPropertyResourceBundle, Kind::kString},
    {kAudioPlugInPropertyTranslateUIDToDevice, Kind::kQualified},
    {kAudioPlugInPropertyTranslateUIDToBox, Kind::kQualified},
    {kAudioPlugInPropertyTranslateUIDToClockDevice, Kind::kQualified},
    {kAudioDevicePropertyDeviceUID, Kind::kString},
    {kAudioDevicePropertyModelUID, Kind::kString},
    {kAudioDevicePropertyConfigurationApplication, Kind::kString},
    {kAudioDevicePropertyTransportType, Kind::kCode},
    {kAudioDevicePropertyRelatedDevices, Kind::kIds},
    {kAudioDevicePropertyClockDomain, Kind::kUInt32},
    {kAudioDevicePropertyDeviceIsAlive, Kind::kUInt32},
    {kAudioDevicePropertyDeviceIsRunning, Kind::kUInt32},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, Kind::kUInt32},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, Kind::kUInt32},
    {kAudioDevicePropertyLatency, Kind::kUInt32},
    {kAudioDevicePropertySafetyOffset, Kind::kUInt32},
    {kAudioDevicePropertyIsHidden, Kind::kUInt32},
    {kAudioDevicePropertyClockAlgorithm, Kind::kCode},
    {kAudioDevicePropertyClockIsStable, Kind::kUInt32},
    {kAudioDevicePropertyZeroTimeStampPeriod, Kind::kUInt32},
    {kAudioDevicePropertyNominalSampleRate, Kind::kFloat64},
    {kAudioDevicePropertyAvailableNominalSampleRates, Kind::kRanges},
    {kAudioDevicePropertyStreams, Kind::kIds},
    {kAudioDevicePropertyPreferredChannelsForStereo, Kind::kUInt32},
    {kAudioDevicePropertyPreferredChannelLayout, Kind::kChannelLayout},
    {KESTRUNE_FOURCC('k', 't', 'i', 'n'), Kind::kUInt32},
    {kAudioStreamPropertyIsActive, Kind::kUInt32},
    {kAudioStreamPropertyDirection, Kind::kUInt32},
    {kAudioStreamPropertyTerminalType, Kind::kCode},
    {kAudioStreamPropertyStartingChannel, Kind::kUInt32},
    {kAudioStreamPropertyVirtualFormat, Kind::kFormat},
    {kAudioStreamPropertyPhysicalFormat, Kind::kFormat},
    {kAudioStreamPropertyAvailableVirtualFormats, Kind::kRangedFormats},
    {kAudioStreamPropertyAvailablePhysicalFormats, Kind::kRangedFormats},
    {kAudioControlPropertyScope, Kind::kCode},
    {kAudioControlPropertyElement, Kind::kUInt32},
    {kAudioLevelControlPropertyScalarValue, Kind::kFloat32},
    {kAudioLevelControlPropertyDecibelValue, Kind::kFloat32},
    {kAudioLevelControlPropertyDecibelRange, Kind::kRanges},
    {kAudioLevelControlPropertyConvertScalarToDecibels, Kind::kQualified},
    {kAudioLevelControlPropertyConvertDecibelsToScalar, Kind::kQualified},
    {kAudioBooleanControlPropertyValue, Kind::kUInt32},
};

constexpr AudioObjectPropertyScope kScopes[] = {kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyScopeInput,
                                                kAudioObjectPropertyScopeOutput};

// Reads the code from its most significant byte down, so 0x676C6F62 becomes 'glob'. One
// unprintable byte turns the whole value into hexadecimal: 0 gives 0x0.
std::string Code(UInt32 code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xFF);
    // The cast matters where char is signed: isprint is undefined for negative values other than
    // EOF.
    if (!std::isprint(static_cast<unsigned char>(c))) {
      std::ostringstream hex;
      hex << "0x" << std::hex << code;
      return hex.str();
    }
    text += c;
  }
  return "'" + text + "'";
}

// Copies instead of casting the pointer, so `offset` need not be aligned for T. A value that does
// not fit wholly inside the data reads as zero.
template <typename T>
T At(const std::vector<unsigned char>& data, std::size_t offset) {
  T value{};
  if (offset + sizeof(T) <= data.size()) std::memcpy(&value, data.data() + offset, sizeof(T));
  return value;
}

std::string Format(const AudioStreamBasicDescription& f) {
  std::ostringstream out;
  out << f.mSampleRate << " Hz " << Code(f.mFormatID) << " flags " << f.mFormatFlags << ", "
      << f.mChannelsPerFrame << " ch x " << f.mBitsPerChannel << " bit, " << f.mBytesPerFrame
      << " bytes/frame";
  return out.str();
}

// Expects just the bytes the driver wrote. For kString it also consumes the reference held in
// them, so the same bytes must not be described twice.
std::string Describe(Kind kind, const std::vector<unsigned char>& data) {
  std::ostringstream out;
  switch (kind) {
    case Kind::kUInt32:
    case Kind::kIds:
      // Keeps an empty list apart from a list holding a single 0.
      if (data.empty()) return "(empty)";
      // Only whole values are printed: 10 bytes give two, and the last 2 bytes are ignored.
      for (std::size_t at = 0; at + 4 <= data.size(); at += 4) {
        out << (at ? ", " : "") << At<UInt32>(data, at);
      }
      break;
    case Kind::kCode:
      out << Code(At<UInt32>(data, 0));
      break;
    case Kind::kFloat32:
      out << At<Float32>(data, 0);
      break;
    case Kind::kFloat64:
      out << At<Float64>(data, 0);
      break;
    case Kind::kString: {
      const auto string = At<CFStringRef>(data, 0);
      char buffer[512] = {};
      // A null reference is neither converted nor released and prints as "". Otherwise the text is
      // copied out before the release, which may destroy the string.
      if (string != nullptr) {
        CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8);
        CFRelease(string);  // the reader owns the reference it was handed
      }
      out << '"' << buffer << '"';
      break;
    }
    case Kind::kRanges:
      // A range is two Float64 values, 16 bytes in all.
      for (std::size_t at = 0; at + 16 <= data.size(); at += 16) {
        const auto range = At<AudioValueRange>(data, at);
        out << (at ? ", " : "") << "{" << range.mMinimum << ", " << range.mMaximum << "}";
      }
      break;
    case Kind::kFormat:
      out << Format(At<AudioStreamBasicDescription>(data, 0));
      break;
    case Kind::kRangedFormats:
      // Each entry is a 40-byte stream description followed by its 16-byte range of sample rates.
      for (std::size_t at = 0; at + 56 <= data.size(); at += 56) {
        const auto ranged = At<AudioStreamRangedDescription>(data, at);
        out << "\n      " << Format(ranged.mFormat) << " {" << ranged.mSampleRateRange.mMinimum
            << ", " << ranged.mSampleRateRange.mMaximum << "}";
      }
      break;
    case Kind::kChannelLayout: {
      // The layout starts with the tag, the bitmap and the number of descriptions, 4 bytes each;
      // the 20-byte descriptions follow from offset 12, each beginning with its label.
      const UInt32 count = At<UInt32>(data, 8);
      out << "tag " << At<UInt32>(data, 0) << ", bitmap " << At<UInt32>(data, 4) << ", labels";
      // The count comes from the plug-in, so the data's size bounds the loop too. With a count of
      // 2 but only 40 bytes, the first label is printed (it needs 32) and the second is not (it
      // needs 52).
      for (UInt32 i = 0; i < count && 12 + 20 * (i + 1) <= data.size(); ++i) {
        out << " " << At<UInt32>(data, 12 + 20 * i);
      }
      break;
    }
    case Kind::kQualified:
      out << "(answers for a qualifier or an input value)";
      break;
  }
  return out.str();
}

// Prints one line for an address that HasProperty has confirmed, or several for a list of ranged
// formats. The value is fetched in two calls, first its size and then its data.
void PrintProperty(const platform::HostedPlugin& plugin, AudioObjectID object,
                   const Selector& entry, const AudioObjectPropertyAddress& address,
                   std::ostream& out) {
  const auto& driver = plugin.Driver();
  const pid_t pid = getpid();
  Boolean settable = false;
  driver.Table().IsPropertySettable(driver.Ref(), object, pid, &address, &settable);
  out << "    " << Code(address.mSelector) << " " << Code(address.mScope) << " " << address.mElement
      << (settable ? " (settable)" : "") << " = ";
  // The calls below pass no qualifier, so such a property is listed without being fetched.
  if (entry.kind == Kind::kQualified) {
    out << Describe(entry.kind, {}) << "\n";
    return;
  }
  UInt32 size = 0;
  OSStatus status =
      driver.Table().GetPropertyDataSize(driver.Ref(), object, pid, &address, 0, nullptr, &size);
  std::vector<unsigned char> data(size);
  UInt32 written = 0;
  if (status == 0) {
    status = driver.Table().GetPropertyData(driver.Ref(), object, pid, &address, 0, nullptr, size,
                                            &written, data.empty() ? nullptr : data.data());
  }
  // A bad-size error for a property of size 0 counts as an empty value, not as a failure, so an
  // empty list prints as "(empty)".
  if (status != 0 && !(status == kAudioHardwareBadPropertySizeError && size == 0)) {
    out << "error " << Code(static_cast<UInt32>(status)) << "\n";
    return;
  }
  // The driver may write less than the size it announced. Without the trim, 8 bytes written of 12
  // would show a third id of 0 that the driver never gave.
  data.resize(written);
  out << Describe(entry.kind, data) << "\n";
}

}  // namespace

void PrintObjectTree(const platform::HostedPlugin& plugin, std::ostream& out) {
  const auto& driver = plugin.Driver();
  out << "bundle " << driver.Info().bundle_path << " (" << driver.Info().bundle_id << ")\n"
      << "factory " << driver.Info().factory_name << " " << driver.Info().factory_uuid << "\n";
  for (const AudioObjectID object : plugin.PluginObjects()) {
    out << "object " << object << " (hardware id " << plugin.ToHardware(object) << ")\n";
    for (const Selector& entry : kSelectors) {
      for (const AudioObjectPropertyScope scope : kScopes) {
        // Element 0 is the main element; properties found only on elements above 2 are not shown.
        for (AudioObjectPropertyElement element = 0; element <= 2; ++element) {
          const AudioObjectPropertyAddress address{entry.selector, scope, element};
          // Asking first keeps the many combinations an object does not have from printing as
          // errors.
          if (driver.Table().HasProperty(driver.Ref(), object, getpid(), &address)) {
            PrintProperty(plugin, object, entry, address, out);
          }
        }
      }
    }
  }
}

}  // namespace kestrune::plugin_host_tool
