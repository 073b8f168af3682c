#include "pulse_tools.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "programs.h"

namespace kestrune::demo {

namespace {

std::unique_ptr<host::HelperProcess> Start(const std::string& program,
                                           const std::vector<std::string>& arguments) {
  return std::make_unique<host::HelperProcess>(
      host::HelperProcess::Options{Which(program), arguments, {}, false},
      host::HelperProcess::Handlers{});
}

}  // namespace

std::unique_ptr<host::HelperProcess> PulseTools::Play(const std::string& wav,
                                                      const std::string& sink,
                                                      const std::string& application_id) const {
  std::vector<std::string> arguments;
  if (!server_.empty()) arguments.push_back("--server=" + server_);
  if (!sink.empty()) arguments.push_back("--device=" + sink);
  if (!application_id.empty()) arguments.push_back("--property=application.id=" + application_id);
  arguments.push_back(wav);
  return Start("paplay", arguments);
}

std::unique_ptr<host::HelperProcess> PulseTools::Record(const std::string& source,
                                                        const std::string& wav) const {
  std::vector<std::string> arguments;
  if (!server_.empty()) arguments.push_back("--server=" + server_);
  for (const std::string& option :
       {"--device=" + source, std::string("--file-format=wav"), std::string("--format=s16le"),
        std::string("--rate=48000"), std::string("--channels=1")})
    arguments.push_back(option);
  arguments.push_back(wav);
  return Start("parecord", arguments);
}

pid_t PulseTools::PlayOutside(const std::string& wav) const {
  const std::string program = Which("paplay");
  std::vector<std::string> arguments{program};
  if (!server_.empty()) arguments.push_back("--server=" + server_);
  arguments.push_back(wav);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int report[2];
  if (pipe(report) != 0) throw std::runtime_error("cannot make a pipe");
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t player = fork();
    if (player == 0) {
      close(report[0]);
      close(report[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    (void)!write(report[1], &player, sizeof player);
    _exit(0);
  }
  close(report[1]);
  pid_t player = -1;
  const bool got = read(report[0], &player, sizeof player) == sizeof player;
  close(report[0]);
  waitpid(middle, nullptr, 0);
  if (!got || player <= 0) throw std::runtime_error("cannot start the music player");
  return player;
}

int End(host::HelperProcess& child) {
  child.Signal(SIGTERM);
  const int status = child.Wait(std::chrono::seconds(2));
  if (status >= 0) return status;
  child.Kill();
  return child.Wait(std::chrono::seconds(2));
}

}  // namespace kestrune::demo
