// What the probe shares with the host application's other helper: the failure that ends a run,
// the stop flag a signal sets, event lines, and the writer of PCM to standard output.
#pragma once

#include <atomic>
#include <nlohmann/json.hpp>

namespace kestrune::probe {

// Ends the run. Carries only its stage word, a static string; caught once, in the entry function.
struct Failure {
  const char* stage;
};

// Set by SIGTERM or SIGINT (through Stop), never cleared.
extern std::atomic<bool> stopping;
void Stop(int signal);
// SIGTERM and SIGINT run Stop; SIGPIPE is ignored so a closed reader shows up as a write error.
void InstallStreamSignals();

// One compact JSON object and a line feed on standard error (`to_stderr`) or standard output,
// flushed.
void Emit(const nlohmann::json& object, bool to_stderr);

// Writes a whole block to standard output (non-blocking): waits up to 100 ms for room each time
// the pipe is full, else throws "consumer-stalled". Once `stopping` is set, a block not yet begun
// is dropped and one already begun is finished as far as the pipe takes it at once; a stop never
// waits for room and never ends in "consumer-stalled" (a stop signal that interrupts a wait ends
// the stream normally), so only a reader that stalled through a stop can see a cut last block.
void Write(const void* data, unsigned long length);

}  // namespace kestrune::probe
