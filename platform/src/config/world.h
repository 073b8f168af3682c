// The simulated machine's description, as read from a world file (JSON). Plain values: a parsed
// World never changes; a changed file yields a new World.
#pragma once

#include <CoreAudio/AudioHardware.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "machine/machine_types.h"
#include "objects/machine_facts.h"
#include "objects/property_fault.h"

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

enum class ActivationPolicy { kRegular = 0, kAccessory = 1, kProhibited = 2 };

struct ApplicationSpec {
  pid_t pid = 0;
  std::string name;
  ActivationPolicy policy = ActivationPolicy::kRegular;
  std::string bundle_id;
};

enum class MicrophonePermission {
  kNotDetermined = 0,
  kRestricted = 1,
  kDenied = 2,
  kAuthorized = 3
};

struct OsVersion {
  long major = 0;
  long minor = 0;
  long patch = 0;
};

// Named fault switches (the key in "faults"): each makes one platform call fail.
inline constexpr const char* kCallFaultNames[] = {
    "listenerRegistration",    // AudioObjectAddPropertyListener
    "processList",             // size and data of kAudioHardwarePropertyProcessObjectList
    "tapCreate",               // AudioHardwareCreateProcessTap
    "tapFormat",               // kAudioTapPropertyFormat
    "tapDescriptionUpdate",    // setting kAudioTapPropertyDescription
    "aggregateCreate",         // AudioHardwareCreateAggregateDevice
    "ioProcCreate",            // AudioDeviceCreateIOProcID
    "ioProcStart",             // AudioDeviceStart
    "ioProcStop",              // AudioDeviceStop (the IOProc keeps running)
    "ioProcDestroy",           // AudioDeviceDestroyIOProcID (the IOProc stays)
    "ioMissingInput",          // IOProcs of devices set up from now on get no input buffer list
    "ioStall",                 // running devices call no IOProc while it is on (cycles are lost)
    "aggregateDestroy",        // AudioHardwareDestroyAggregateDevice (the device stays)
    "tapDestroy",              // AudioHardwareDestroyProcessTap (the tap stays)
    "voiceProcessing",         // enabling the audio engine's voice processing
    "inputBinding",            // binding the audio engine's input node to a device
    "outputBinding",           // binding the audio engine's output node to a device
    "engineStart",             // starting the audio engine
    "formatCreate",            // creating an audio engine format
    "engineConverterNew",      // creating an audio engine converter
    "engineConverterConvert",  // an audio engine converter's conversion
    "inputTapStall",           // the input node's tap delivers nothing while the render tap goes on
    "converterNew",            // AudioConverterNew
    "converterFill",           // AudioConverterFillComplexBuffer
};

struct World {
  std::string path;                   // "" for the built-in world
  std::string machine = "simulated";  // the machine the world asks for (see config/)
  // A live world ("soundServer"): the server string of the sound server whose devices, defaults,
  // playing processes and running applications the machine reports ("" = the server libpulse
  // finds by itself). Empty and unused in a simulated world.
  std::string sound_server;
  // The program the world expects to serve it ("soundServer.program": "pulseaudio" or
  // "pipewire"); "" for any.
  std::string sound_server_program;
  std::vector<DeviceSpec> devices;
  std::string default_input;   // UID, "" = none
  std::string default_output;  // UID, "" = none
  std::vector<ProcessSpec> processes;
  std::vector<ApplicationSpec> applications;
  MicrophonePermission microphone = MicrophonePermission::kAuthorized;
  std::optional<OsVersion> os_version;  // none: process information unavailable
  std::vector<PropertyFault> property_faults;
  std::map<std::string, OSStatus> call_faults;
  UInt32 device_list_length = 0;   // pads the device list to this many devices (0 = no padding)
  UInt32 process_list_length = 0;  // pads the process object list likewise
  UInt32 run_loop_hold_ms = 0;     // each main run loop pass is held this long
  VoiceModelSpec voice_model;
  bool has_plugins = false;
  nlohmann::json plugins = nlohmann::json::array();

  const DeviceSpec* FindDevice(const std::string& uid) const;
  // The fault for a named call, if switched on.
  std::optional<OSStatus> CallFault(const std::string& name) const;
};

// How deep a world file may nest objects and arrays; real worlds stay under ten levels.
inline constexpr int kMaxWorldDepth = 100;

// Parses a world file's text. On failure returns the problem as one line (without the path),
// with any text quoted from the file escaped.
std::variant<World, std::string> ParseWorld(const std::string& text, const std::string& path);

// The world that serves when no file is named: one built-in microphone, one built-in output,
// permission granted, an OS version new enough for every mode.
World DefaultWorld();

}  // namespace kestrune::platform
