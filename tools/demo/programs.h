// The outside programs the demo uses, run without a shell: espeak-ng for speech, sox for
// conversions and spectrograms.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::demo {

// The path of an installed program; throws std::runtime_error naming it when it is missing.
std::string Which(const std::string& name);

// Runs the program to its end; throws std::runtime_error naming it when it fails.
void Run(const std::vector<std::string>& command);

// Starts the program as a process that is not a descendant of this one (through an intermediate
// child that ends at once), so that what leaves out this program's process tree keeps it.
// Returns its pid; the caller ends it. Throws std::runtime_error when it cannot be started.
pid_t StartOutside(const std::vector<std::string>& command);

// Speech spoken by espeak-ng, as 16-bit mono PCM at the rate.
std::vector<int16_t> Speak(const std::string& text, int rate, const std::string& scratch_dir);

// Writes 16-bit mono PCM at the rate as a WAV file.
void WriteWav(const std::string& path, const std::vector<int16_t>& pcm, int rate);

// Reads a WAV file as 16-bit mono PCM at the rate.
std::vector<int16_t> ReadWav(const std::string& path, int rate);

}  // namespace kestrune::demo
