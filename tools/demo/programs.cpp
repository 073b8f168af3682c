/*
 * Finds installed programs in fixed folders and runs them with argument lists, either to
 * completion or as a process outside this one's tree. Audio passes through temporary raw files:
 * samples are written or read as bare 16-bit data beside the WAV, and sox converts between the
 * two. Speech takes the same path, since the spoken WAV is read back through the converter to
 * reach the requested rate.
 */
#include "programs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "kestrune_host/helper_process.h"

namespace kestrune::demo {

namespace {

std::string Raw(const std::string& path) {
  return path + ".raw";
}

}  // namespace

std::string Which(const std::string& name) {
  // PATH is not consulted; the first folder with a file that opens for reading wins, so /usr/bin/
  // comes before /usr/local/bin/.
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    const std::string path = dir + name;
    std::ifstream probe(path);
    if (probe.good()) return path;
  }
  throw std::runtime_error(name + " is not installed (scripts/setup installs it)");
}

void Run(const std::vector<std::string>& command) {
  std::string errors;
  std::mutex mutex;
  host::HelperProcess process(
      {Which(command.at(0)), {command.begin() + 1, command.end()}, {}, false},
      {nullptr,
       [&](const std::string& line) {
         std::lock_guard lock(mutex);
         // The size is tested before appending, so the last line kept may run past 2000
         // characters.
         if (errors.size() < 2000) errors += line + "\n";
       },
       nullptr});
  process.CloseInput();
  const int status = process.Wait(std::chrono::seconds(60));
  if (status != 0)
    throw std::runtime_error(command[0] + " failed (status " + std::to_string(status) +
                             "): " + errors);
}

pid_t StartOutside(const std::vector<std::string>& command) {
  std::vector<std::string> arguments = command;
  arguments.at(0) = Which(command.at(0));
  // These pointers lead into `arguments`, which must stay unchanged until the exec. Building them
  // before the fork leaves only system calls for the children.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int report[2];
  if (pipe(report) != 0) throw std::runtime_error("cannot make a pipe");
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t process = fork();
    if (process == 0) {
      close(report[0]);
      close(report[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    (void)!write(report[1], &process, sizeof process);
    _exit(0);
  }
  // With this copy of the write end open, the read below would block forever if the intermediate
  // child ended without reporting a pid.
  close(report[1]);
  pid_t process = -1;
  const bool got = read(report[0], &process, sizeof process) == sizeof process;
  close(report[0]);
  // Reaps the intermediate child. The program has lost its parent by then, but it keeps the
  // process group it inherited.
  waitpid(middle, nullptr, 0);
  if (!got || process <= 0) throw std::runtime_error("cannot start " + command[0]);
  return process;
}

std::vector<int16_t> Speak(const std::string& text, int rate, const std::string& scratch_dir) {
  const std::string wav = scratch_dir + "/speech-" + std::to_string(text.size()) + ".wav";
  Run({"espeak-ng", "-w", wav, text});
  return ReadWav(wav, rate);
}

void WriteWav(const std::string& path, const std::vector<int16_t>& pcm, int rate) {
  {
    // The inner block closes the stream, so all samples are in the file before sox opens it.
    std::ofstream raw(Raw(path), std::ios::binary);
    raw.write(reinterpret_cast<const char*>(pcm.data()),
              static_cast<std::streamsize>(pcm.size() * sizeof(int16_t)));
  }
  Run({"sox", "-t", "raw", "-r", std::to_string(rate), "-e", "signed", "-b", "16", "-c", "1",
       Raw(path), path});
  std::remove(Raw(path).c_str());
}

std::vector<int16_t> ReadWav(const std::string& path, int rate) {
  Run({"sox", path, "-t", "raw", "-r", std::to_string(rate), "-e", "signed", "-b", "16", "-c", "1",
       Raw(path)});
  std::ifstream raw(Raw(path), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(raw)), {});
  std::remove(Raw(path).c_str());
  std::vector<int16_t> pcm(bytes.size() / 2);
  // The low byte comes first: 0x34, 0x12 gives 0x1234 (4660), and 0xFF, 0xFF gives -1. An odd last
  // byte is dropped, so 5 bytes make 2 samples.
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                  static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  return pcm;
}

}  // namespace kestrune::demo
