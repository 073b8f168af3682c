/*
 * Recognizes the serving program by the name the server reports, and explains in one line why a
 * server cannot be used.
 */
#include "server_program.h"

namespace kestrune::platform::live {

// The search is case-sensitive, and a name without "PipeWire" counts as PulseAudio, even an empty
// one.
ServerProgram ProgramOf(const Snapshot& snapshot) {
  return snapshot.server_name.find("PipeWire") != std::string::npos ? ServerProgram::kPipeWire
                                                                    : ServerProgram::kPulseAudio;
}

const char* NameOf(ServerProgram program) {
  return program == ServerProgram::kPipeWire ? "pipewire" : "pulseaudio";
}

std::string ServerUnusable(const std::string& server, const Snapshot& snapshot,
                           const std::string& expected) {
  const std::string named = "sound server \"" + server + "\"";
  const ServerProgram program = ProgramOf(snapshot);
  // Checked before the defaults, so a PipeWire server where "pulseaudio" was expected is reported
  // as the wrong program even if its session manager is missing too.
  if (!expected.empty() && expected != NameOf(program))
    return named + " is " + NameOf(program) + " (\"" + snapshot.server_name + "\"), not the " +
           expected + " the world expects";
  // One unresolved default, output or input, is enough to refuse the server.
  if (program == ServerProgram::kPipeWire &&
      (snapshot.default_output == "@DEFAULT_SINK@" || snapshot.default_input == "@DEFAULT_SOURCE@"))
    return named + " (PipeWire) resolves no default devices: its session manager (wireplumber) " +
           "is not running, so no stream would be linked to a device";
  return "";
}

}  // namespace kestrune::platform::live
