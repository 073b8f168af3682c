/*
 * Maps a bus name by exact match: empty means virtual, and an unlisted one, say "pci", built-in.
 */
#include "facts.h"

namespace kestrune::platform::live {

Transport TransportFromBus(const std::string& bus) {
  if (bus.empty()) return Transport::kVirtualDevice;
  if (bus == "usb") return Transport::kUsb;
  if (bus == "bluetooth") return Transport::kBluetooth;
  return Transport::kBuiltIn;
}

}  // namespace kestrune::platform::live
