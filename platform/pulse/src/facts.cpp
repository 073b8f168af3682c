/*
 * Turns strings from the server's facts into typed values: a bus into a transport, a property into
 * a selector and number, a module argument into its token, a device uid into sink and source
 * names. The functions keep no state.
 */
#include "kestrune_pulse/facts.h"

#include <charconv>
#include <cstring>

namespace kestrune::platform::live {

Transport TransportFromBus(const std::string& bus) {
  if (bus.empty()) return Transport::kVirtualDevice;
  if (bus == "usb") return Transport::kUsb;
  if (bus == "bluetooth") return Transport::kBluetooth;
  return Transport::kBuiltIn;
}

// Accepts a key only when exactly four characters follow the prefix; anything malformed gives
// none.
std::optional<RelayedProperty> ParseRelayedProperty(const std::string& key,
                                                    const std::string& value) {
  const size_t prefix = std::strlen(kRelayedPropertyPrefix);
  if (key.size() != prefix + 4 || key.compare(0, prefix, kRelayedPropertyPrefix) != 0)
    return std::nullopt;
  RelayedProperty relayed;
  const char* end = value.data() + value.size();
  // Refuses an empty value and a minus sign, which from_chars would take for a signed type.
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  const auto [stop, problem] = std::from_chars(value.data(), end, relayed.value);
  // Trailing text ("12x") or a number too large for the field fails here.
  if (problem != std::errc() || stop != end) return std::nullopt;
  // Packs the four characters first byte highest: "abcd" becomes 0x61626364.
  for (size_t i = prefix; i < key.size(); ++i)
    relayed.selector = (relayed.selector << 8) | static_cast<unsigned char>(key[i]);
  return relayed;
}

std::string PublishedByToken(const std::string& module_argument) {
  const std::string key = std::string(kPublishedByProperty) + "=";
  const size_t at = module_argument.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  // The token ends at a space, a quote or the end of the argument.
  const size_t end = module_argument.find_first_of(" '\"", start);
  return module_argument.substr(start, end == std::string::npos ? end : end - start);
}

DeviceNames NamesOf(const Snapshot& snapshot, const std::string& uid) {
  DeviceNames names{uid, uid};
  for (const Device& sink : snapshot.outputs)
    if (sink.uid == uid) names.sink = sink.name;
  for (const Device& source : snapshot.inputs)
    if (source.uid == uid) names.source = source.name;
  return names;
}

}  // namespace kestrune::platform::live
