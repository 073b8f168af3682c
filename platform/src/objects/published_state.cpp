/*
 * Compares two snapshots of what a machine publishes and queues property notifications for the
 * differences through the shared listeners. The system object's fields come first, then the facts
 * of devices present in both snapshots, matched by UID. Nothing is remembered here, so the caller
 * keeps the earlier snapshot and passes it in.
 */
#include "objects/published_state.h"

#include "objects/listeners.h"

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
  // Both default-output selectors follow this one field, so listeners of either must hear of a
  // change.
  if (before.default_output != after.default_output) {
    Fire(system, kAudioHardwarePropertyDefaultOutputDevice);
    Fire(system, kAudioHardwarePropertyDefaultSystemOutputDevice);
  }
  if (before.default_input != after.default_input)
    Fire(system, kAudioHardwarePropertyDefaultInputDevice);
  // Vectors compare in order, so the same ids rearranged also count as a change.
  if (before.devices != after.devices) Fire(system, kAudioHardwarePropertyDevices);
  if (before.processes != after.processes) Fire(system, kAudioHardwarePropertyProcessObjectList);
  for (const auto& [uid, facts] : after.device_facts) {
    auto old = before.device_facts.find(uid);
    // A device seen for the first time has no old facts to compare; one that vanished is not
    // visited.
    if (old == before.device_facts.end() || old->second == facts) continue;
    // Throws when the UID has no id, so `device_ids` must cover the devices found in both
    // snapshots.
    AudioObjectID id = device_ids.at(uid);
    const DeviceFacts& was = old->second;
    if (was.name != facts.name) Fire(id, kAudioObjectPropertyName);
    if (was.transport != facts.transport) Fire(id, kAudioDevicePropertyTransportType);
    if (was.input != facts.input) {
      Fire(id, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
      Fire(id, kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput);
    }
    if (was.output != facts.output) {
      Fire(id, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
      Fire(id, kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput);
    }
    for (const auto& [selector, value] : facts.relayed) {
      auto old_value = was.relayed.find(selector);
      if (old_value == was.relayed.end() || old_value->second != value)
        Fire(id, selector, kAudioObjectPropertyScopeInput);
    }
    // The loop above finds added and changed selectors; this one finds those that disappeared.
    for (const auto& [selector, value] : was.relayed)
      if (!facts.relayed.contains(selector)) Fire(id, selector, kAudioObjectPropertyScopeInput);
  }
}

}  // namespace kestrune::platform
