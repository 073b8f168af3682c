#include "programs.h"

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
         if (errors.size() < 2000) errors += line + "\n";
       },
       nullptr});
  process.CloseInput();
  const int status = process.Wait(std::chrono::seconds(60));
  if (status != 0)
    throw std::runtime_error(command[0] + " failed (status " + std::to_string(status) +
                             "): " + errors);
}

std::vector<int16_t> Speak(const std::string& text, int rate, const std::string& scratch_dir) {
  const std::string wav = scratch_dir + "/speech-" + std::to_string(text.size()) + ".wav";
  Run({"espeak-ng", "-w", wav, text});
  return ReadWav(wav, rate);
}

void WriteWav(const std::string& path, const std::vector<int16_t>& pcm, int rate) {
  {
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
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                  static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  return pcm;
}

}  // namespace kestrune::demo
