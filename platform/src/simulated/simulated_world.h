// The simulated machine's description, as a world file gives it: its devices, the signals they
// hear, the processes that play, and the defaults. Plain values: a description never changes; a
// changed file yields a new one.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "objects/machine_facts.h"
#include "objects/machine_settings.h"

namespace kestrune::platform {

// What a microphone hears or a process plays: one mono signal, copied to every channel.
// The first channel of a WAV file, as read once.
struct WavSamples {
  std::vector<float> samples;
  double rate = 48000.0;
};

struct SignalSpec {
  enum class Kind { kSilence, kSine, kNoise, kConstant, kWav };
  Kind kind = Kind::kSilence;
  double frequency = 440.0;  // sine
  double amplitude = 0.5;    // sine, noise
  uint32_t seed = 1;         // noise
  double value = 0.0;        // constant; may be NaN or infinite to reach sample checks
  std::string path;          // wav: absolute, or relative to the world file's folder
  bool loop = true;          // wav: start again at the end, else silence after it
  // wav: the file's first channel and rate, read when the world is loaded (not on an audio
  // thread); null until then. Not part of the comparison.
  std::shared_ptr<const WavSamples> samples;
  bool operator==(const SignalSpec& other) const;
};

// A stream as the world describes it: the machine's plain stream format.
using StreamSpec = StreamFormat;

// What a microphone hears of an output device besides its own signal: the device's mix, delayed,
// scaled and optionally through a room impulse response (mono, read when the world is loaded).
struct EchoSpec {
  std::string from;                                         // UID of an output device
  double delay_ms = 0.0;                                    // 0..2000
  double gain = 1.0;                                        // 0..10
  std::string room;                                         // WAV file path ("" = none)
  std::shared_ptr<const std::vector<float>> room_response;  // the room file's samples
  double room_rate = 48000.0;
  bool operator==(const EchoSpec& other) const {
    return from == other.from && delay_ms == other.delay_ms && gain == other.gain &&
           room == other.room;
  }
};

struct DeviceSpec {
  std::string uid;
  std::string name;
  UInt32 transport = kAudioDeviceTransportTypeBuiltIn;
  std::optional<StreamSpec> input;
  std::optional<StreamSpec> output;
  SignalSpec signal;           // what the input hears
  std::string record;          // WAV file receiving what is played to the output ("" = nowhere)
  UInt32 buffer_frames = 480;  // frames per IO cycle
  std::optional<StreamSpec> tap_format;  // format of taps on this device (default: the output's)
  std::optional<EchoSpec> echo;          // input: what it hears of an output device
  bool operator==(const DeviceSpec& other) const = default;
};

struct ProcessSpec {
  pid_t pid = 0;
  std::string bundle_id;
  SignalSpec plays;
  std::string output;  // UID of the device it plays to; "" = the default output device
  bool operator==(const ProcessSpec& other) const = default;
};

struct SimulatedWorld : MachineSettings {
  std::vector<DeviceSpec> devices;
  std::string default_input;   // UID, "" = none
  std::string default_output;  // UID, "" = none
  std::vector<ProcessSpec> processes;

  const DeviceSpec* FindDevice(const std::string& uid) const;
};

// The built-in description: one built-in microphone and one built-in output, both defaults.
SimulatedWorld BuiltInSimulatedWorld();

// Reads the files the description names that an audio thread must not open: the echoes' room
// responses and the WAV signals the devices and processes play. Returns the problem of a room
// file that cannot be used, as one line naming its key ("" when all is well).
std::string LoadWorldFiles(SimulatedWorld& world);

}  // namespace kestrune::platform
