/*
 * Builds command lines for paplay and parecord and starts them either as children held by a handle
 * or, for the outside player, as a bare pid. The server string is shared by all three starters,
 * and an empty one leaves the option out so that the client library chooses. Handles go to the
 * caller, who can pass them to the ending function; the bare pid has to be signalled directly.
 */
#include "pulse_tools.h"

#include <signal.h>

#include <chrono>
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
  // The format is fixed here, so a recording is 16-bit mono at 48000 Hz whatever the source
  // delivers.
  for (const std::string& option :
       {"--device=" + source, std::string("--file-format=wav"), std::string("--format=s16le"),
        std::string("--rate=48000"), std::string("--channels=1")})
    arguments.push_back(option);
  arguments.push_back(wav);
  return Start("parecord", arguments);
}

pid_t PulseTools::PlayOutside(const std::string& wav) const {
  // The bare name is enough, because StartOutside resolves it to a full path.
  std::vector<std::string> command{"paplay"};
  if (!server_.empty()) command.push_back("--server=" + server_);
  command.push_back(wav);
  return StartOutside(command);
}

int End(host::HelperProcess& child) {
  child.Signal(SIGTERM);
  const int status = child.Wait(std::chrono::seconds(2));
  // A negative status is taken as still running, and only then is the child killed. With the
  // second wait, the call can take about four seconds.
  if (status >= 0) return status;
  child.Kill();
  return child.Wait(std::chrono::seconds(2));
}

}  // namespace kestrune::demo
