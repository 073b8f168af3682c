// The voice helper on a private sound server of its own: the server, a world file that binds the
// platform to it, the helper started through pipes on that world, and the server's own tools for
// changing the machine under the helper (pactl) and for playing from another process (pacat).
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "private_pulse_server.h"
#include "signal_measures.h"
#include "talk_signal.h"

class LiveVoice {
 public:
  LiveVoice() : LiveVoice(kestrune::pulse::ServerOptions{kestrune::testing::TestServerKind()}) {}
  explicit LiveVoice(kestrune::pulse::ServerOptions options) : server_(options) {
    // A helper that ended early fails the test's checks instead of killing it with a write.
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/voice-live-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir_ = pattern;
    world_ = WorldFile(R"({"soundServer": {"pulse": ")" + server_.server() + "\"}}");
  }
  ~LiveVoice() { std::filesystem::remove_all(dir_); }
  LiveVoice(const LiveVoice&) = delete;
  LiveVoice& operator=(const LiveVoice&) = delete;

  kestrune::testing::PrivatePulseServer& server() { return server_; }
  // The world bound to the private server.
  const std::string& world() const { return world_; }
  // Writes another world file (atomically) and returns its path.
  std::string WorldFile(const std::string& text) {
    const std::string path = (dir_ / ("world" + std::to_string(++files_) + ".json")).string();
    std::ofstream(path + ".new") << text;
    std::filesystem::rename(path + ".new", path);
    return path;
  }

  // pactl on the private server: its standard output; `status` receives the exit status.
  std::string Pactl(std::vector<std::string> args, int* status = nullptr) {
    args.insert(args.begin(), {"pactl", "--server=" + server_.server()});
    return kestrune::testing::runCommand(args, status);
  }
  // The index of the first loaded module of that name ("" when none is).
  std::string ModuleIndex(const std::string& module) {
    std::istringstream lines(Pactl({"list", "short", "modules"}));
    for (std::string line; std::getline(lines, line);)
      if (line.find("\t" + module + "\t") != std::string::npos)
        return line.substr(0, line.find('\t'));
    return "";
  }

  // The helper in `mode` on `world` (the private server's unless named).
  std::unique_ptr<ChildProcess> Start(const std::string& mode, bool monitor = false,
                                      std::string world = "") {
    return std::make_unique<ChildProcess>(ChildProcess::Options{
        {KESTRUNE_VOICE_AUDIO, mode}, world.empty() ? world_ : world, monitor});
  }
  // A stream on "mic", returned once its first frame has arrived (or after the time limit: the
  // caller checks).
  std::unique_ptr<ChildProcess> Stream(const std::string& mode = "--stream", bool monitor = false) {
    auto child = Start(mode, monitor);
    child->Write("{\"inputUID\": \"mic\"}\n");
    if (child->WaitForError("probe-ready")) child->WaitForOutput(320);
    return child;
  }

  // Another process playing 16-bit mono `pcm` at `rate` on `sink`: a near-end talker, or what a
  // desktop application plays (asking for `latency_ms`; 0: for none, as most players do). It ends
  // when the sound has played.
  std::unique_ptr<kestrune::testing::ChildProcess> Talker(const std::string& pcm, int rate,
                                                          const std::string& sink = "speakers",
                                                          int latency_ms = 20) {
    const std::string file = (dir_ / ("talk" + std::to_string(++files_) + ".raw")).string();
    std::ofstream(file, std::ios::binary) << pcm;
    std::vector<std::string> argv = {"pacat",
                                     "-p",
                                     "--server=" + server_.server(),
                                     "-d",
                                     sink,
                                     "--raw",
                                     "--format=s16le",
                                     "--channels=1",
                                     "--rate=" + std::to_string(rate),
                                     "--client-name=near-end"};
    if (latency_ms > 0) argv.push_back("--latency-msec=" + std::to_string(latency_ms));
    return std::make_unique<kestrune::testing::ChildProcess>(argv, file);
  }

 private:
  kestrune::testing::PrivatePulseServer server_;
  std::filesystem::path dir_;
  std::string world_;
  int files_ = 0;
};

// One stream in the diagnostic mode (bypassed first when asked): the helper plays `far_seconds`
// of far-end talk on its speech channel; 0.3 s after that another process talks on the speakers
// for `near_seconds` (none for 0), or says `near_pcm` (48 kHz) when given. What the helper
// delivered, and where each part began.
struct TalkRun {
  int status = -1;
  std::string err;
  std::vector<float> capture;  // 16 kHz
  size_t far_start = 0, near_start = 0;
};
inline TalkRun RunTalk(LiveVoice& live, bool bypassed, double far_seconds, double near_seconds,
                       const std::string& near_pcm = "") {
  using namespace std::chrono_literals;
  TalkRun run;
  auto child = live.Stream("--stream-diagnostic", /*monitor=*/true);
  if (bypassed) {
    child->Write(R"({"type": "diagnostic-bypass", "enabled": true})"
                 "\n");
    child->WaitForError(R"({"enabled":true,"event":"diagnostic-bypass"})");
  }
  std::this_thread::sleep_for(500ms);
  run.far_start = child->out_size() / 2;
  int blocks = 0;
  child->Write(PlayCommands(Talk(far_seconds), blocks));
  child->WaitForOutput(2 * (run.far_start + size_t((far_seconds + 0.3) * 16000)), 20s);
  run.near_start = child->out_size() / 2;
  if (near_seconds > 0 || !near_pcm.empty()) {
    live.Talker(near_pcm.empty() ? Talk(near_seconds, 48000, 777) : near_pcm, 48000)->wait();
    child->WaitForOutput(child->out_size() + 2 * 16000 * 3 / 10);
  }
  child->CloseInput();
  run.status = child->Wait();
  run.err = child->err();
  run.capture = Samples(child->out());
  return run;
}
