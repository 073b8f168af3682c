/*
 * Supplies a default machine description and completes a description by reading the sound files it
 * names. LoadWorldFiles takes the room responses first and the signals last, and stops at the
 * first unusable room file, which leaves the description partly filled.
 */
#include "simulated/simulated_world.h"

#include <cmath>

#include "common/line_text.h"
#include "simulated/room_response.h"
#include "simulated/signal_source.h"

namespace kestrune::platform {

bool SignalSpec::operator==(const SignalSpec& other) const {
  // NaN is unequal to itself, so with plain == a spec holding one would differ from its own copy.
  auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  return kind == other.kind && same(frequency, other.frequency) &&
         same(amplitude, other.amplitude) && seed == other.seed && same(value, other.value) &&
         path == other.path && loop == other.loop;
}

// The pointer leads into `devices` and holds only while that vector is left alone; of duplicate
// UIDs the first wins.
const DeviceSpec* SimulatedWorld::FindDevice(const std::string& uid) const {
  for (const DeviceSpec& device : devices)
    if (device.uid == uid) return &device;
  return nullptr;
}

SimulatedWorld BuiltInSimulatedWorld() {
  SimulatedWorld world;
  DeviceSpec microphone;
  microphone.uid = "BuiltInMicrophoneDevice";
  microphone.name = "Built-in Microphone";
  microphone.input = StreamSpec{1, 48000.0, SampleFormat::kFloat32, BufferLayout::kInterleaved};
  DeviceSpec speakers;
  speakers.uid = "BuiltInSpeakerDevice";
  speakers.name = "Built-in Speakers";
  speakers.output = StreamSpec{2, 48000.0, SampleFormat::kFloat32, BufferLayout::kInterleaved};
  world.devices = {microphone, speakers};
  world.default_input = microphone.uid;
  world.default_output = speakers.uid;
  return world;
}

std::string LoadWorldFiles(SimulatedWorld& world) {
  for (size_t i = 0; i < world.devices.size(); ++i) {
    std::optional<EchoSpec>& echo = world.devices[i].echo;
    if (!echo || echo->room.empty()) continue;
    auto response = ReadRoomResponse(echo->room);
    // The index counts from 0, so a bad room file on the second device is reported as
    // devices[1].echo.room.
    if (auto* problem = std::get_if<std::string>(&response))
      return "devices[" + std::to_string(i) + "].echo.room: room file \"" +
             EscapeForLine(echo->room, true) + "\": " + *problem;
    echo->room_response = std::get<RoomResponse>(response).samples;
    echo->room_rate = std::get<RoomResponse>(response).rate;
  }
  // An unreadable signal file does not fail the load; it ends up as silence.
  LoadSignalFiles(world);
  return "";
}

}  // namespace kestrune::platform
