#include "facts.h"

namespace kestrune::platform::live {

Transport transportFromBus(const std::string& bus) {
  if (bus.empty()) return Transport::virtualDevice;
  if (bus == "usb") return Transport::usb;
  if (bus == "bluetooth") return Transport::bluetooth;
  return Transport::builtIn;
}

}  // namespace kestrune::platform::live
