// What the object model keeps of process taps and aggregate devices, whichever machine made them:
// a tap's description as last given, and an aggregate device around one tap.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <optional>
#include <string>
#include <vector>

#include "cf/tap_description_object.h"
#include "objects/machine_facts.h"

namespace kestrune::platform {

// The description's fields as last given, and the description itself. `device_uid` is the device
// the tap was made for ("" = every output device) and stays so.
struct TapRecord : TapDescriptionSnapshot {
  TapDescriptionObject* description = nullptr;  // retained
};

struct AggregateRecord {
  std::string uid;
  std::string name;
  bool is_private = false;
  AudioObjectID tap = 0;  // 0: no tap (no input)
  AudioObjectID stream = 0;
};

// A new tap's record from the description it is made with; retains the description.
TapRecord TapRecordOf(TapDescriptionObject* description);
// An aggregate device's record from its description dictionary, and the UIDs of the taps it
// lists (one at most); kAudioHardwareNoError, or why the description is refused.
OSStatus AggregateRecordOf(CFDictionaryRef description, AggregateRecord* out_record,
                           std::vector<std::string>* out_tap_uids);

// The output device a tap listens to (its own or the default output); null when gone.
const DeviceFacts* TappedDevice(const TapRecord& tap, const MachineFacts& facts);
// Whether a tap takes one player's audio: it plays on the tap's device (`plays_on_tapped_device`;
// a tap made for no device takes every output device) and its process object (kAudioObjectUnknown
// for a player of no known process, which no list names) is named in the tap's list, or, for a
// tap excluding the processes it names, is not named there.
bool TapTakes(const TapRecord& tap, bool plays_on_tapped_device, AudioObjectID process);
// What the tap delivers; none when the tapped device is gone or has no output.
std::optional<StreamFormat> TapFormat(const TapRecord& tap, const MachineFacts& facts);
// Frames per IO cycle of an aggregate device around the tap: those of the tapped device.
UInt32 TapBufferFrames(const TapRecord& tap, const MachineFacts& facts);
// Takes a new description (setting kAudioTapPropertyDescription); the device stays the one the
// tap was made for. Retains `description` and releases the one it held.
void UpdateTap(TapRecord& tap, TapDescriptionObject* description);

}  // namespace kestrune::platform
