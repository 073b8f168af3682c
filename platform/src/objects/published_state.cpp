/*
 * Compares two snapshots of published state and fires a property change for what differs. Changed
 * defaults and lists are fired on the system object, changed device facts on the device's own id.
 * For the device table's properties, a row's `changed` function decides whether and in which
 * scopes to fire; relayed properties have no row here and are compared by selector.
 */
#include "objects/published_state.h"

#include "objects/listeners.h"
#include "objects/property_tables.h"

namespace kestrune::platform {
namespace {

void Fire(AudioObjectID object, AudioObjectPropertySelector selector,
          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  TheListeners().Fire(object, {selector, scope, kAudioObjectPropertyElementMain});
}

}  // namespace

void FireChanges(const PublishedState& before, const PublishedState& after,
                 const std::map<std::string, AudioObjectID>& device_ids) {
  const AudioObjectID system = kAudioObjectSystemObject;
  if (before.default_output != after.default_output) {
    Fire(system, kAudioHardwarePropertyDefaultOutputDevice);
    Fire(system, kAudioHardwarePropertyDefaultSystemOutputDevice);
  }
  if (before.default_input != after.default_input)
    Fire(system, kAudioHardwarePropertyDefaultInputDevice);
  if (before.devices != after.devices) Fire(system, kAudioHardwarePropertyDevices);
  if (before.processes != after.processes) Fire(system, kAudioHardwarePropertyProcessObjectList);
  for (const auto& [uid, facts] : after.device_facts) {
    auto old = before.device_facts.find(uid);
    // A device without earlier facts has nothing to be compared with, so its properties fire
    // nothing.
    if (old == before.device_facts.end() || old->second == facts) continue;
    // `at` throws for an unknown UID, so `device_ids` must hold each device whose facts changed.
    AudioObjectID id = device_ids.at(uid);
    const DeviceFacts& was = old->second;
    // The device table says which change announces which property, in which scopes.
    for (const PropertyRow& row : KindTable(ObjectKind::kDevice).rows) {
      // The result is a bit set: kInputScope | kOutputScope (6) fires twice, and not in the global
      // scope.
      const unsigned scopes = row.changed != nullptr ? row.changed(was, facts) : 0u;
      if (scopes & kGlobalScope) Fire(id, row.selector);
      if (scopes & kInputScope) Fire(id, row.selector, kAudioObjectPropertyScopeInput);
      if (scopes & kOutputScope) Fire(id, row.selector, kAudioObjectPropertyScopeOutput);
    }
    for (const auto& [selector, value] : facts.relayed) {
      auto old_value = was.relayed.find(selector);
      if (old_value == was.relayed.end() || old_value->second != value)
        Fire(id, selector, kAudioObjectPropertyScopeInput);
    }
    // The loop above sees only selectors still present; this one catches those that went away.
    for (const auto& [selector, value] : was.relayed)
      if (!facts.relayed.contains(selector)) Fire(id, selector, kAudioObjectPropertyScopeInput);
  }
}

}  // namespace kestrune::platform
