/*
 * Turns the JSON text of a world file into a checked World, or into a one-line problem naming the
 * key at fault. ParseWorld parses the text under a nesting limit and hands the tree to Read, which
 * calls one reader per kind of object. Readers pass down a dotted position such as devices[0].echo
 * and throw through Fail at the first problem; ParseWorld catches that and returns the message.
 * Checks across objects come after the devices are read, since echoes, defaults and processes
 * refer to them by UID. DefaultWorld builds its result without any JSON.
 */
#include "config/world.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "common/line_text.h"
#include "faults/fault_switches.h"

namespace kestrune::platform {
namespace {

using nlohmann::json;

// A problem found while reading; the message names the offending key.
struct WorldError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Being noreturn, it lets a function such as Transport end in a Fail without a return statement.
// Text from the file must go through Quoted before it is put into `what`, because ParseWorld
// returns the message unescaped.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw WorldError(where + ": " + what);
}

// Text taken from the file, in quotes, escaped so that a problem stays on one line.
std::string Quoted(const std::string& text) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on `"\"" + text + "\""` here.
  std::string quoted = "\"";
  // The true escapes quotes and backslashes as well, so a"b comes out as "a\"b" and cannot close
  // the quotes early.
  quoted += EscapeForLine(text, true);
  quoted += '"';
  return quoted;
}

// Readers call this first: it proves the value is an object, which their later contains and []
// calls rely on, and it turns a misspelled key into an error instead of a setting silently left at
// its default. Keys are visited in sorted order, so with several unknown ones the first
// alphabetically is reported.
void CheckKeys(const json& object, const std::string& where, std::set<std::string> allowed) {
  if (!object.is_object()) Fail(where, "expected an object");
  for (const auto& [key, value] : object.items())
    if (!allowed.contains(key)) Fail(where, "unknown key " + Quoted(key));
}

// Join("devices[0]", "uid") gives "devices[0].uid"; at the top level, with an empty position, the
// key stands alone.
std::string Join(const std::string& where, const std::string& key) {
  return where.empty() ? key : where + "." + key;
}

std::string Text(const json& value, const std::string& where) {
  if (!value.is_string()) Fail(where, "expected a string");
  return value.get<std::string>();
}

// Takes integers and fractions alike, so 440 and 440.0 both pass. Range checks are left to the
// caller.
double Number(const json& value, const std::string& where) {
  if (!value.is_number()) Fail(where, "expected a number");
  return value.get<double>();
}

bool Flag(const json& value, const std::string& where) {
  if (!value.is_boolean()) Fail(where, "expected true or false");
  return value.get<bool>();
}

// Both bounds are inclusive. The test is on how the number is written, so 4.0 is refused although
// its value is whole.
long Integer(const json& value, const std::string& where, long low, long high) {
  if (!value.is_number_integer()) Fail(where, "expected an integer");
  long long v = value.get<long long>();
  if (v < low || v > high)
    Fail(where, "expected an integer from " + std::to_string(low) + " to " + std::to_string(high));
  return static_cast<long>(v);
}

// Packs the first character into the highest byte: "tran" becomes 0x7472616e. The length is
// counted in bytes, so a character outside ASCII takes up more than one of the four places.
// Without the cast to unsigned char, such a byte could be sign-extended and overwrite the
// characters already packed.
UInt32 FourCC(const json& value, const std::string& where) {
  std::string code = Text(value, where);
  if (code.size() != 4) Fail(where, "expected a four-character code such as \"tran\"");
  UInt32 result = 0;
  for (char c : code) result = (result << 8) | static_cast<unsigned char>(c);
  return result;
}

// A status: a four-character code ("who?") or a number.
OSStatus Status(const json& value, const std::string& where) {
  // Integers must be tried before text, since a status may be written either way: "who?" and
  // 2003332927 give the same result.
  if (value.is_number_integer())
    return static_cast<OSStatus>(Integer(value, where, std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::max()));
  // A plain true asks for a failure without choosing a code. False is not accepted here;
  // ReadFaults skips a call switch set to false before it gets this far.
  if (value.is_boolean() && value.get<bool>()) return kAudioHardwareUnspecifiedError;
  if (!value.is_string()) Fail(where, "expected a four-character code, a number or true");
  return static_cast<OSStatus>(FourCC(value, where));
}

// Values not given keep the defaults of SignalSpec. `base` is the directory of the world file,
// used for a relative WAV path; the WAV file itself is not opened here.
SignalSpec ReadSignal(const json& value, const std::string& where, const std::string& base) {
  SignalSpec signal;
  if (value.is_string()) {  // shorthand for the kinds without parameters
    std::string kind = value.get<std::string>();
    if (kind == "silence") return signal;
    Fail(where, "expected a signal object, or \"silence\"");
  }
  // This first pass allows the keys of every signal type, so that a misspelled key is reported
  // even when the type is missing or wrong. The narrower check follows once the type is known.
  CheckKeys(value, where, {"type", "frequency", "amplitude", "seed", "value", "path", "loop"});
  if (!value.contains("type")) Fail(where, "missing key \"type\"");
  std::string type = Text(value["type"], Join(where, "type"));
  // Refuses keys that belong to another type: a sine with a "seed" fails with an unknown key,
  // though the first pass let it through. The set is taken by value because "type" is added to it.
  auto only = [&](std::set<std::string> allowed) {
    allowed.insert("type");
    CheckKeys(value, where, allowed);
  };
  if (type == "silence") {
    only({});
  } else if (type == "sine") {
    only({"frequency", "amplitude"});
    signal.kind = SignalSpec::Kind::kSine;
    if (value.contains("frequency"))
      signal.frequency = Number(value["frequency"], Join(where, "frequency"));
    if (signal.frequency <= 0) Fail(Join(where, "frequency"), "expected a positive number");
  } else if (type == "noise") {
    only({"amplitude", "seed"});
    signal.kind = SignalSpec::Kind::kNoise;
    if (value.contains("seed"))
      signal.seed = static_cast<uint32_t>(
          Integer(value["seed"], Join(where, "seed"), 0, std::numeric_limits<uint32_t>::max()));
  } else if (type == "constant") {
    only({"value"});
    signal.kind = SignalSpec::Kind::kConstant;
    if (!value.contains("value")) Fail(where, "missing key \"value\"");
    const json& v = value["value"];
    // JSON has no way to write NaN or infinity as a number, so these three are spelled as strings.
    if (v.is_string()) {
      std::string special = v.get<std::string>();
      if (special == "nan")
        signal.value = std::numeric_limits<double>::quiet_NaN();
      else if (special == "inf")
        signal.value = std::numeric_limits<double>::infinity();
      else if (special == "-inf")
        signal.value = -std::numeric_limits<double>::infinity();
      else
        Fail(Join(where, "value"), "expected a number, \"nan\", \"inf\" or \"-inf\"");
    } else {
      signal.value = Number(v, Join(where, "value"));
    }
  } else if (type == "wav") {
    only({"path", "loop"});
    signal.kind = SignalSpec::Kind::kWav;
    if (!value.contains("path")) Fail(where, "missing key \"path\"");
    std::filesystem::path file = Text(value["path"], Join(where, "path"));
    // A relative path is taken from the world file's directory: "a.wav" in a world under /tmp/w
    // becomes /tmp/w/a.wav. With an empty base it is left as it is and so depends on the working
    // directory.
    if (file.is_relative() && !base.empty()) file = std::filesystem::path(base) / file;
    signal.path = file.string();
    if (value.contains("loop")) signal.loop = Flag(value["loop"], Join(where, "loop"));
  } else {
    Fail(Join(where, "type"), "unknown signal type " + Quoted(type) +
                                  " (expected silence, sine, noise, constant or wav)");
  }
  // Only sine and noise get here with an amplitude, as the key check has refused it for the other
  // types.
  if (value.contains("amplitude")) {
    signal.amplitude = Number(value["amplitude"], Join(where, "amplitude"));
    if (signal.amplitude < 0 || signal.amplitude > 1)
      Fail(Join(where, "amplitude"), "expected a number from 0 to 1");
  }
  return signal;
}

// Shared by a device's input, output and tapFormat. Each key is optional, and a missing one leaves
// the StreamSpec default, so an empty object is a valid stream.
StreamSpec ReadStream(const json& value, const std::string& where) {
  CheckKeys(value, where, {"channels", "rate", "sample", "layout"});
  StreamSpec stream;
  if (value.contains("channels"))
    stream.channels =
        static_cast<UInt32>(Integer(value["channels"], Join(where, "channels"), 1, 64));
  if (value.contains("rate")) {
    stream.rate = Number(value["rate"], Join(where, "rate"));
    // Both ends are allowed. The range is written as a negated "inside" test, so a value that does
    // not compare, such as NaN, would count as outside.
    if (!(stream.rate >= 1000 && stream.rate <= 768000))
      Fail(Join(where, "rate"), "expected a sample rate from 1000 to 768000");
  }
  if (value.contains("sample")) {
    std::string sample = Text(value["sample"], Join(where, "sample"));
    if (sample == "float32")
      stream.sample = SampleFormat::kFloat32;
    else if (sample == "int16")
      stream.sample = SampleFormat::kInt16;
    else if (sample == "int32")
      stream.sample = SampleFormat::kInt32;
    else
      Fail(Join(where, "sample"), "expected \"float32\", \"int16\" or \"int32\"");
  }
  if (value.contains("layout")) {
    std::string layout = Text(value["layout"], Join(where, "layout"));
    if (layout == "interleaved")
      stream.layout = BufferLayout::kInterleaved;
    else if (layout == "separate")
      stream.layout = BufferLayout::kSeparate;
    else if (layout == "separate-uneven")
      stream.layout = BufferLayout::kSeparateUneven;
    else
      Fail(Join(where, "layout"), "expected \"interleaved\", \"separate\" or \"separate-uneven\"");
  }
  return stream;
}

// Names match exactly, including case: "HDMI" is not in the table and, having four characters, is
// packed as a raw code instead.
UInt32 Transport(const json& value, const std::string& where) {
  static const std::map<std::string, UInt32> kNames = {
      {"builtin", kAudioDeviceTransportTypeBuiltIn},
      {"virtual", kAudioDeviceTransportTypeVirtual},
      {"aggregate", kAudioDeviceTransportTypeAggregate},
      {"usb", kAudioDeviceTransportTypeUSB},
      {"bluetooth", kAudioDeviceTransportTypeBluetooth},
      {"hdmi", kAudioDeviceTransportTypeHDMI},
      {"airplay", kAudioDeviceTransportTypeAirPlay},
      {"unknown", kAudioDeviceTransportTypeUnknown},
  };
  std::string name = Text(value, where);
  // The table comes before the four-character rule, so "hdmi", itself four characters long, is
  // taken as a name. A name of another length that is not in the table is an error.
  auto found = kNames.find(name);
  if (found != kNames.end()) return found->second;
  if (name.size() == 4) return FourCC(value, where);
  Fail(where, "unknown transport " + Quoted(name) +
                  " (expected builtin, virtual, aggregate, usb, bluetooth, hdmi, airplay, "
                  "unknown or a four-character code)");
}

// The source device is checked once every device is known.
EchoSpec ReadEcho(const json& value, const std::string& where, const std::string& base) {
  CheckKeys(value, where, {"from", "delayMs", "gain", "room"});
  EchoSpec echo;
  // Must come before value["from"]: on a const json, [] with an absent key is undefined behaviour
  // in nlohmann's library, not an exception. The same holds for each contains check in these
  // readers.
  if (!value.contains("from")) Fail(where, "missing key \"from\"");
  echo.from = Text(value["from"], Join(where, "from"));
  if (value.contains("delayMs")) {
    echo.delay_ms = Number(value["delayMs"], Join(where, "delayMs"));
    if (!(echo.delay_ms >= 0 && echo.delay_ms <= 2000))
      Fail(Join(where, "delayMs"), "expected a delay from 0 to 2000 ms");
  }
  if (value.contains("gain")) {
    echo.gain = Number(value["gain"], Join(where, "gain"));
    if (!(echo.gain >= 0 && echo.gain <= 10)) Fail(Join(where, "gain"), "expected 0 to 10");
  }
  if (value.contains("room")) {
    std::filesystem::path file = Text(value["room"], Join(where, "room"));
    if (file.is_relative() && !base.empty()) file = std::filesystem::path(base) / file;
    echo.room = file.string();  // read by LoadWorldFiles once the file is parsed
  }
  return echo;
}

// Both keys are optional and independent: residualDb is accepted with either model, unlike the
// signal keys, which are tied to their type.
VoiceModelSpec ReadVoiceModel(const json& value, const std::string& where) {
  CheckKeys(value, where, {"model", "residualDb"});
  VoiceModelSpec model;
  if (value.contains("model")) {
    std::string kind = Text(value["model"], Join(where, "model"));
    if (kind == "canceller")
      model.kind = VoiceModelSpec::Kind::kCanceller;
    else if (kind == "exact")
      model.kind = VoiceModelSpec::Kind::kExact;
    else
      Fail(Join(where, "model"), "expected \"canceller\" or \"exact\"");
  }
  if (value.contains("residualDb")) {
    model.residual_db = Number(value["residualDb"], Join(where, "residualDb"));
    if (!(model.residual_db >= -200 && model.residual_db <= 0))
      Fail(Join(where, "residualDb"), "expected -200 to 0");
  }
  return model;
}

// Input and output are read before signal, record, tapFormat and echo, because each of those is
// allowed only for a device with the matching direction. UIDs used twice and echo sources are
// checked by Read, which sees the whole list.
DeviceSpec ReadDevice(const json& value, const std::string& where, const std::string& base) {
  CheckKeys(value, where,
            {"uid", "name", "transport", "input", "output", "signal", "record", "bufferFrames",
             "tapFormat", "echo"});
  DeviceSpec device;
  if (!value.contains("uid")) Fail(where, "missing key \"uid\"");
  device.uid = Text(value["uid"], Join(where, "uid"));
  // An empty UID could not be told from the "" that ReadDefault returns for no default device, nor
  // from a process without an output.
  if (device.uid.empty() || device.uid == "system") Fail(Join(where, "uid"), "invalid UID");
  // The name falls back to the UID, so the UID has to be read first.
  device.name = value.contains("name") ? Text(value["name"], Join(where, "name")) : device.uid;
  if (value.contains("transport"))
    device.transport = Transport(value["transport"], Join(where, "transport"));
  if (value.contains("input")) device.input = ReadStream(value["input"], Join(where, "input"));
  if (value.contains("output")) device.output = ReadStream(value["output"], Join(where, "output"));
  // Guarantees that each device in a parsed world has at least one direction.
  if (!device.input && !device.output) Fail(where, "a device needs \"input\" or \"output\"");
  if (value.contains("signal")) {
    if (!device.input) Fail(Join(where, "signal"), "only an input device hears a signal");
    device.signal = ReadSignal(value["signal"], Join(where, "signal"), base);
  }
  if (value.contains("record")) {
    if (!device.output) Fail(Join(where, "record"), "only an output device can be recorded");
    std::filesystem::path file = Text(value["record"], Join(where, "record"));
    if (file.is_relative() && !base.empty()) file = std::filesystem::path(base) / file;
    device.record = file.string();
  }
  if (value.contains("bufferFrames"))
    device.buffer_frames =
        static_cast<UInt32>(Integer(value["bufferFrames"], Join(where, "bufferFrames"), 1, 65536));
  if (value.contains("tapFormat")) {
    if (!device.output) Fail(Join(where, "tapFormat"), "only an output device can be tapped");
    device.tap_format = ReadStream(value["tapFormat"], Join(where, "tapFormat"));
  }
  if (value.contains("echo")) {
    if (!device.input) Fail(Join(where, "echo"), "only an input device hears an echo");
    device.echo = ReadEcho(value["echo"], Join(where, "echo"), base);
  }
  return device;
}

// Only the process itself is checked here. Read refuses a pid used twice and an output that names
// no device, since it holds the lists needed for that.
ProcessSpec ReadProcess(const json& value, const std::string& where, const std::string& base) {
  CheckKeys(value, where, {"pid", "bundleId", "plays", "output"});
  ProcessSpec process;
  if (!value.contains("pid")) Fail(where, "missing key \"pid\"");
  process.pid = static_cast<pid_t>(
      Integer(value["pid"], Join(where, "pid"), 1, std::numeric_limits<int32_t>::max()));
  if (value.contains("bundleId"))
    process.bundle_id = Text(value["bundleId"], Join(where, "bundleId"));
  if (value.contains("plays"))
    process.plays = ReadSignal(value["plays"], Join(where, "plays"), base);
  if (value.contains("output")) process.output = Text(value["output"], Join(where, "output"));
  return process;
}

// A pid of 0 is allowed here, while a process must start at 1. Unlike processes, applications are
// not checked for repeated pids.
ApplicationSpec ReadApplication(const json& value, const std::string& where) {
  CheckKeys(value, where, {"pid", "name", "policy", "bundleId"});
  ApplicationSpec app;
  if (!value.contains("pid")) Fail(where, "missing key \"pid\"");
  app.pid = static_cast<pid_t>(
      Integer(value["pid"], Join(where, "pid"), 0, std::numeric_limits<int32_t>::max()));
  if (value.contains("name")) app.name = Text(value["name"], Join(where, "name"));
  if (value.contains("bundleId")) app.bundle_id = Text(value["bundleId"], Join(where, "bundleId"));
  if (value.contains("policy")) {
    std::string policy = Text(value["policy"], Join(where, "policy"));
    if (policy == "regular")
      app.policy = ActivationPolicy::kRegular;
    else if (policy == "accessory")
      app.policy = ActivationPolicy::kAccessory;
    else if (policy == "prohibited")
      app.policy = ActivationPolicy::kProhibited;
    else
      Fail(Join(where, "policy"), "expected \"regular\", \"accessory\" or \"prohibited\"");
  }
  return app;
}

// Takes one to three numbers separated by dots and fills the rest with 0. For "14.2" the first
// round reads "14" and moves start to 3, the second reads "2", finds no further dot and stops,
// giving 14.2.0.
OsVersion ReadOsVersion(const json& value, const std::string& where) {
  OsVersion version;
  if (!value.is_string()) Fail(where, "expected a version string such as \"14.2.0\", or null");
  std::string text = value.get<std::string>();
  long parts[3] = {0, 0, 0};
  size_t index = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string part =
        text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // An empty part catches "", "14." and "14..2". The limit of six digits keeps std::stol within
    // range, and the index test stops a fourth part before it is written past the end of `parts`.
    if (part.empty() || part.size() > 6 || index >= 3 ||
        part.find_first_not_of("0123456789") != std::string::npos)
      Fail(where, "expected a version string such as \"14.2.0\"");
    parts[index++] = std::stol(part);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  version.major = parts[0];
  version.minor = parts[1];
  version.patch = parts[2];
  return version;
}

// Fills two places: the "properties" list goes to the machine's settings, and every other key is a
// call switch stored in the world, where World::CallFault looks it up.
void ReadFaults(const json& value, const std::string& where, MachineSettings& settings,
                World& world) {
  if (!value.is_object()) Fail(where, "expected an object");
  for (const auto& [key, entry] : value.items()) {
    std::string at = Join(where, key);
    if (key == "properties") {
      if (!entry.is_array()) Fail(at, "expected an array");
      for (size_t i = 0; i < entry.size(); ++i) {
        std::string item = at + "[" + std::to_string(i) + "]";
        const json& f = entry[i];
        CheckKeys(f, item, {"object", "process", "selector", "scope", "call", "error", "fromCall"});
        PropertyFault fault;
        // The two contains results are equal when both keys are given or neither is, so this asks
        // for exactly one of them.
        if (f.contains("object") == f.contains("process") || !f.contains("selector"))
          Fail(item, "needs \"selector\" and one of \"object\" and \"process\"");
        if (f.contains("object")) fault.object = Text(f["object"], Join(item, "object"));
        if (f.contains("process")) {
          const json& pid = f["process"];
          if (!pid.is_number_integer() || pid.get<int64_t>() < 1 ||
              pid.get<int64_t>() > std::numeric_limits<pid_t>::max())
            Fail(Join(item, "process"), "expected a process id");
          fault.process = static_cast<pid_t>(pid.get<int64_t>());
        }
        if (f.contains("fromCall")) {
          const json& n = f["fromCall"];
          // Numbers beyond the signed 64-bit range turn negative in the conversion and are refused
          // by the same test as 0.
          if (!n.is_number_integer() || n.get<int64_t>() < 1)
            Fail(Join(item, "fromCall"), "expected a call number from 1");
          fault.from_call = static_cast<uint64_t>(n.get<int64_t>());
        }
        fault.selector = FourCC(f["selector"], Join(item, "selector"));
        if (f.contains("scope")) fault.scope = FourCC(f["scope"], Join(item, "scope"));
        if (f.contains("error")) fault.error = Status(f["error"], Join(item, "error"));
        if (f.contains("call")) {
          std::string call = Text(f["call"], Join(item, "call"));
          static const std::map<std::string, PropertyFault::Call> kCalls = {
              {"all", PropertyFault::Call::kAll},
              {"has", PropertyFault::Call::kHas},
              {"size", PropertyFault::Call::kSize},
              {"data", PropertyFault::Call::kData},
              {"set", PropertyFault::Call::kSet}};
          auto found = kCalls.find(call);
          if (found == kCalls.end())
            Fail(Join(item, "call"), "expected \"all\", \"has\", \"size\", \"data\" or \"set\"");
          fault.call = found->second;
        }
        // Entries keep the order of the file, and repeated ones are kept too.
        settings.property_faults.push_back(fault);
      }
      continue;
    }
    bool known = false;
    // Only names in kCallFaultNames pass, so a new switch must be added there before a world can
    // use it.
    for (const char* name : kCallFaultNames) known = known || key == name;
    if (!known) Fail(where, "unknown fault switch " + Quoted(key));
    // Tested after the name, so a misspelled switch is reported even when it is off. It must come
    // before Status, which refuses false.
    if (entry.is_boolean() && !entry.get<bool>()) continue;  // switched off
    world.call_faults[key] = Status(entry, at);
  }
}

// The default device UID for one direction: the named one, none for null, else the first
// device with that direction.
std::string ReadDefault(const json& root, const char* key, const SimulatedWorld& world,
                        bool input) {
  // A missing key and null differ: null means there is no default device, while a missing key
  // picks one from the list.
  if (root.contains(key)) {
    if (root[key].is_null()) return "";
    std::string uid = Text(root[key], key);
    const DeviceSpec* device = world.FindDevice(uid);
    if (device == nullptr) Fail(key, "no device has the UID " + Quoted(uid));
    // The device must have the direction asked for: a microphone without an output cannot be the
    // defaultOutput.
    if (input ? !device->input : !device->output)
      Fail(key, "device " + Quoted(uid) + (input ? " has no input" : " has no output"));
    return uid;
  }
  // File order decides. With an output-only device listed first and a microphone second, the
  // default input is the microphone. Without a match the result is "", the same as for null.
  for (const DeviceSpec& device : world.devices)
    if (input ? device.input.has_value() : device.output.has_value()) return device.uid;
  return "";
}

// A live world: the sound server supplies the devices, the defaults and the processes, so a
// world naming any of them contradicts it.
LiveWorld ReadSoundServer(const json& root) {
  // The caller has already made sure that the key exists, as [] on this const object requires.
  const json& server = root["soundServer"];
  CheckKeys(server, "soundServer", {"pulse", "program"});
  if (!server.contains("pulse")) Fail("soundServer", "missing key \"pulse\"");
  LiveWorld world;
  world.sound_server = Text(server["pulse"], "soundServer.pulse");
  if (server.contains("program")) {
    world.sound_server_program = Text(server["program"], "soundServer.program");
    if (world.sound_server_program != "pulseaudio" && world.sound_server_program != "pipewire")
      Fail("soundServer.program", "must be \"pulseaudio\" or \"pipewire\"");
  }
  // Presence alone is refused, so even an empty "devices" array or a null default fails.
  for (const char* key : {"devices", "defaultInput", "defaultOutput", "processes"})
    if (root.contains(key))
      Fail(key, "not allowed in a live world (soundServer): the sound server supplies it");
  return world;
}

// The order matters: devices come first, then the echo sources, defaults and processes that look
// them up. Machine settings are gathered separately and moved into the chosen machine at the end.
World Read(const json& root, const std::string& path) {
  // "comment" is allowed so that a file can carry a note, but nothing reads its value.
  CheckKeys(
      root, "world",
      {"devices", "defaultInput", "defaultOutput", "processes", "applications",
       "microphonePermission", "osVersion", "faults", "deviceListLength", "processListLength",
       "runLoopHoldMs", "plugins", "comment", "voiceProcessing", "soundServer", "hostTimeBase"});
  World world;
  world.path = path;
  std::optional<LiveWorld> live;
  // Read before the devices, so that a live world listing some is told they do not belong there
  // rather than about a mistake inside them.
  if (root.contains("soundServer")) live = ReadSoundServer(root);
  SimulatedWorld simulated;
  // For /tmp/w/world.json the base is /tmp/w. For a bare world.json it is empty, and relative
  // paths stay as written.
  std::string base =
      path.empty() ? std::string() : std::filesystem::path(path).parent_path().string();
  if (root.contains("devices")) {
    if (!root["devices"].is_array()) Fail("devices", "expected an array");
    std::set<std::string> uids;
    for (size_t i = 0; i < root["devices"].size(); ++i) {
      std::string where = "devices[" + std::to_string(i) + "]";
      DeviceSpec device = ReadDevice(root["devices"][i], where, base);
      // insert reports false in `second` when the UID was already there. Lookups by UID count on
      // there being only one match.
      if (!uids.insert(device.uid).second)
        Fail(where + ".uid", "duplicate UID " + Quoted(device.uid));
      simulated.devices.push_back(std::move(device));
    }
  }
  // A separate pass, because an echo may name a device that stands later in the list.
  for (size_t i = 0; i < simulated.devices.size(); ++i) {
    const DeviceSpec& device = simulated.devices[i];
    if (!device.echo) continue;
    const DeviceSpec* from = simulated.FindDevice(device.echo->from);
    if (from == nullptr || !from->output)
      Fail("devices[" + std::to_string(i) + "].echo.from",
           "no output device has the UID " + Quoted(device.echo->from));
  }
  // In a live world both come out as "", since it may hold neither devices nor these keys.
  simulated.default_input = ReadDefault(root, "defaultInput", simulated, true);
  simulated.default_output = ReadDefault(root, "defaultOutput", simulated, false);
  if (root.contains("processes")) {
    if (!root["processes"].is_array()) Fail("processes", "expected an array");
    std::set<pid_t> pids;
    for (size_t i = 0; i < root["processes"].size(); ++i) {
      std::string where = "processes[" + std::to_string(i) + "]";
      ProcessSpec process = ReadProcess(root["processes"][i], where, base);
      if (!pids.insert(process.pid).second)
        Fail(where + ".pid", "duplicate process id " + std::to_string(process.pid));
      // An empty output means that none was named and is not looked up.
      if (!process.output.empty() && simulated.FindDevice(process.output) == nullptr)
        Fail(where + ".output", "no device has the UID " + Quoted(process.output));
      simulated.processes.push_back(std::move(process));
    }
  }
  if (root.contains("applications")) {
    if (!root["applications"].is_array()) Fail("applications", "expected an array");
    for (size_t i = 0; i < root["applications"].size(); ++i)
      world.applications.push_back(
          ReadApplication(root["applications"][i], "applications[" + std::to_string(i) + "]"));
  }
  if (root.contains("microphonePermission")) {
    std::string permission = Text(root["microphonePermission"], "microphonePermission");
    static const std::map<std::string, MicrophonePermission> kNames = {
        {"authorized", MicrophonePermission::kAuthorized},
        {"denied", MicrophonePermission::kDenied},
        {"restricted", MicrophonePermission::kRestricted},
        {"notDetermined", MicrophonePermission::kNotDetermined}};
    auto found = kNames.find(permission);
    if (found == kNames.end())
      Fail("microphonePermission",
           "expected \"authorized\", \"denied\", \"restricted\" or \"notDetermined\"");
    world.microphone = found->second;
  }
  // The version when the key is missing. DefaultWorld sets the same one, and the two must be
  // changed together.
  world.os_version = OsVersion{15, 0, 0};
  if (root.contains("osVersion")) {
    // Null leaves the version unknown, which is different from leaving the key out: ProcessInfo
    // then answers that no version is reached.
    if (root["osVersion"].is_null())
      world.os_version.reset();
    else
      world.os_version = ReadOsVersion(root["osVersion"], "osVersion");
  }
  if (root.contains("hostTimeBase")) {
    const json& base = root["hostTimeBase"];
    CheckKeys(base, "hostTimeBase", {"numer", "denom"});
    // Both terms start at 1, so neither the numerator nor the denominator can be zero.
    const auto term = [&](const char* name) {
      if (!base.contains(name)) Fail("hostTimeBase", std::string("missing key \"") + name + "\"");
      return static_cast<uint32_t>(
          Integer(base[name], Join("hostTimeBase", name), 1, std::numeric_limits<uint32_t>::max()));
    };
    // Braces evaluate from left to right, so when both terms are missing the problem names
    // "numer". A call with parentheses would not promise that.
    world.host_time_base = HostTimeBase{term("numer"), term("denom")};  // in this order
  }
  // Held apart because both machine kinds take these settings as a base class, and which kind it
  // will be is settled only below.
  MachineSettings settings;
  if (root.contains("faults")) ReadFaults(root["faults"], "faults", settings, world);
  if (root.contains("voiceProcessing"))
    settings.voice_model = ReadVoiceModel(root["voiceProcessing"], "voiceProcessing");
  // 0 is a valid length here and is stored like any other value.
  if (root.contains("deviceListLength"))
    settings.device_list_length =
        static_cast<UInt32>(Integer(root["deviceListLength"], "deviceListLength", 0, 100000));
  if (root.contains("processListLength"))
    settings.process_list_length =
        static_cast<UInt32>(Integer(root["processListLength"], "processListLength", 0, 100000));
  if (root.contains("runLoopHoldMs"))
    world.run_loop_hold_ms =
        static_cast<UInt32>(Integer(root["runLoopHoldMs"], "runLoopHoldMs", 0, 600000));
  // Only the outer shape is checked, an array holding objects; what the objects contain is passed
  // on as raw JSON.
  if (root.contains("plugins")) {
    if (!root["plugins"].is_array()) Fail("plugins", "expected an array of objects");
    for (const json& entry : root["plugins"])
      if (!entry.is_object()) Fail("plugins", "expected an array of objects");
    // Tells an empty "plugins" array from a missing one, as both leave an empty array in
    // world.plugins.
    world.has_plugins = true;
    world.plugins = std::make_shared<const json>(root["plugins"]);
  } else {
    world.plugins = std::make_shared<const json>(json::array());
  }
  if (live) {
    // The cast assigns only the base part, so the sound server fields already read stay as they
    // are. Without it, this would not be an assignment of the shared settings alone.
    static_cast<MachineSettings&>(*live) = std::move(settings);
    world.machine = std::move(*live);
  } else {
    static_cast<MachineSettings&>(simulated) = std::move(settings);
    world.machine = std::move(simulated);
  }
  return world;
}

}  // namespace

// The name follows from which description the variant holds, so the two cannot disagree.
// MakeMachine accepts both names.
const char* World::Machine() const {
  return std::holds_alternative<LiveWorld>(machine) ? kLiveMachine : kSimulatedMachine;
}

// Empty means the call is to work normally. A switch set to false was never stored, so it looks
// the same as one not mentioned.
std::optional<OSStatus> World::CallFault(const std::string& name) const {
  auto found = call_faults.find(name);
  if (found == call_faults.end()) return std::nullopt;
  return found->second;
}

// `path` is not opened here; it is recorded in the world and gives the base for relative files.
// Problems found in the JSON come back as text instead of exceptions.
std::variant<World, std::string> ParseWorld(const std::string& text, const std::string& path) {
  // Deeper nesting is refused while parsing: copying or walking such a tree recursively would
  // overflow the stack long before any real world gets near the limit.
  // The callback's depth counts the objects and arrays already open around the event.
  auto limit_depth = [](int depth, json::parse_event_t event, json&) {
    // The outermost bracket is seen at depth 0, so exactly kMaxWorldDepth levels fit. With a limit
    // of 2, [[1]] would open at 0 and 1 and pass, and [[[1]]] would throw at its third bracket.
    bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= kMaxWorldDepth)
      throw WorldError("nested more than " + std::to_string(kMaxWorldDepth) + " levels deep");
    // Returning false would make the parser drop the value without an error.
    return true;
  };
  json root;
  try {
    root = json::parse(text, limit_depth);
  } catch (const WorldError& error) {
    return std::string("not valid JSON: ") + error.what();
  } catch (const json::exception& error) {
    // Syntax errors and numbers out of range; nlohmann's message starts with
    // "[json.exception.parse_error.101] ": keep the rest.
    std::string what = error.what();
    // The 2 added below skips the bracket and the space. If the marker is not found, the whole
    // message is kept.
    size_t cut = what.find("] ");
    return "not valid JSON: " +
           EscapeForLine(cut == std::string::npos ? what : what.substr(cut + 2));
  }
  try {
    return Read(root, path);
  } catch (const WorldError& error) {
    // Needs no escaping: positions are built from fixed names and indexes, and text from the file
    // has been through Quoted.
    return std::string(error.what());
  } catch (const json::exception& error) {
    // The library's own wording is escaped, as it has not been through Quoted.
    return EscapeForLine(error.what());
  }
}

// Nothing here passes through Read, so the values Read supplies for missing keys are set again by
// hand: the version, and a plugins array that is empty but not null.
World DefaultWorld() {
  World world;
  world.plugins = std::make_shared<const json>(json::array());
  world.machine = BuiltInSimulatedWorld();
  world.os_version = OsVersion{15, 0, 0};
  return world;
}

}  // namespace kestrune::platform
