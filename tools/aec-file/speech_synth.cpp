/*
 * Turns text into 48 kHz mono samples by running two external programs in turn: espeak-ng writes a
 * WAV file and sox converts it. RunProgram waits for each to finish and throws on failure, so the
 * second step finds a complete file.
 */
#include "speech_synth.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace kestrune::aecfile {

namespace {

// Runs a program with a fixed argument vector (no shell) and waits for it.
void RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards the child's standard output, which would otherwise mix with the demo's report; its
  // error output still shows.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw std::runtime_error(args[0] + " is not installed (run scripts/setup)");
  }
  int status = 0;
  // Death by a signal counts as failure too, as does a nonzero exit status.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(args[0] + " failed");
  }
}

}  // namespace

MonoAudio SynthesizeSpeech(const std::string& voice, const std::string& text,
                           const std::string& work_dir) {
  const std::string spoken = work_dir + "/espeak-" + voice + ".wav";
  const std::string converted = work_dir + "/speech-" + voice + ".wav";
  RunProgram({"espeak-ng", "-v", voice, "-s", "150", "-w", spoken, text});
  RunProgram({"sox", spoken, "-r", "48000", "-c", "1", "-b", "16", converted});
  MonoAudio audio = ReadMonoWav(converted);
  std::remove(spoken.c_str());
  std::remove(converted.c_str());
  return audio;
}

}  // namespace kestrune::aecfile
