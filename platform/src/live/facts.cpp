/*
 * Sorts a device's bus into a transport by exact match, and looks up a UID's sink and source names
 * in a snapshot.
 */
#include "facts.h"

namespace kestrune::platform::live {

Transport TransportFromBus(const std::string& bus) {
  if (bus.empty()) return Transport::kVirtualDevice;
  if (bus == "usb") return Transport::kUsb;
  if (bus == "bluetooth") return Transport::kBluetooth;
  return Transport::kBuiltIn;
}

DeviceNames NamesOf(const Snapshot& snapshot, const std::string& uid) {
  DeviceNames names{uid, uid};
  // The scan does not stop at a match: of several sinks with this UID the last names it.
  for (const Device& sink : snapshot.outputs)
    if (sink.uid == uid) names.sink = sink.name;
  for (const Device& source : snapshot.inputs)
    if (source.uid == uid) names.source = source.name;
  return names;
}

}  // namespace kestrune::platform::live
