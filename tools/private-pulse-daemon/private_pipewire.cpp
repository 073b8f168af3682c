// Starting a private PipeWire: its bus, its graph, its session manager, its PulseAudio server, then
// its devices through that server, as a desktop user would load them.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "server_start.h"

namespace kestrune::pulse {
namespace {

using namespace std::chrono_literals;

// A session bus that only these processes know, where nothing is started on demand (no service
// folders) and every name may be owned.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@BUS@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

class PipeWireStart {
 public:
  PipeWireStart(const std::string& folder, const std::string& log)
      : run_(folder + "/run"), log_(log) {
    env_ = {"PATH=/usr/bin:/bin", "HOME=" + folder + "/home",
            "XDG_CONFIG_HOME=" + folder + "/config", "XDG_STATE_HOME=" + folder + "/state",
            "XDG_RUNTIME_DIR=" + run_, "PIPEWIRE_RUNTIME_DIR=" + run_,
            // The packaged configuration only: nothing a machine's administrator changed.
            "PIPEWIRE_CONFIG_DIR=/usr/share/pipewire",
            "WIREPLUMBER_CONFIG_DIR=/usr/share/wireplumber",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + run_ + "/bus",
            // Real-time scheduling is asked of the system bus: a socket that is not there.
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + run_ + "/no-system-bus",
            "PULSE_SERVER=unix:" + run_ + "/pulse/native"};
    // Left by a server killed before.
    std::error_code ignored;
    for (const char* stale : {"/bus", "/pipewire-0", "/pipewire-0.lock", "/pulse/native"})
      std::filesystem::remove(run_ + stale, ignored);
    std::string config = kBusConfig;
    config.replace(config.find("@BUS@"), 5, run_ + "/bus");
    std::ofstream(folder + "/bus.conf") << config;
    bus_config_ = folder + "/bus.conf";
  }

  std::vector<std::unique_ptr<ServerProcess>> Run(bool session_manager) {
    Spawn({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + bus_config_});
    AwaitSocket(run_ + "/bus", *processes_.back(), "dbus-daemon", 5s);
    Spawn({"/usr/bin/pipewire"});
    AwaitSocket(run_ + "/pipewire-0", *processes_.back(), "pipewire", 5s);
    if (session_manager) session_manager_ = Spawn({"/usr/bin/wireplumber"});
    Spawn({"/usr/bin/pipewire-pulse"});
    AwaitSocket(run_ + "/pulse/native", *processes_.back(), "pipewire-pulse", 5s);
    for (const ServerDevice& device : kServerDevices)
      if (!Pactl({"load-module", device.module, device.arguments}))
        throw std::runtime_error(std::string("pactl load-module ") + device.module + " failed");
    if (session_manager) AwaitDefaults();
    return std::move(processes_);
  }

 private:
  ServerProcess* Spawn(std::vector<std::string> argv) {
    return processes_.emplace_back(std::make_unique<ServerProcess>(argv, env_, log_)).get();
  }

  bool Pactl(std::vector<std::string> args, const std::string& output = "") {
    args.insert(args.begin(), "/usr/bin/pactl");
    return RunToEnd(args, env_, output.empty() ? log_ : output, 5000);
  }

  // The defaults are the session manager's: it may take a moment to create what holds them, and to
  // resolve them once set.
  void AwaitDefaults() {
    const std::string info = run_ + "/info.txt";
    const std::string sink = std::string("Default Sink: ") + kDefaultSink + "\n";
    const std::string source = std::string("Default Source: ") + kDefaultSource + "\n";
    for (auto until = std::chrono::steady_clock::now() + 10s;;) {
      Pactl({"set-default-sink", kDefaultSink});
      Pactl({"set-default-source", kDefaultSource});
      std::filesystem::remove(info);
      Pactl({"info"}, info);
      const std::string text = ReadFile(info);
      if (text.find(sink) != std::string::npos && text.find(source) != std::string::npos) return;
      if (session_manager_->Ended()) throw std::runtime_error("wireplumber ended at start");
      if (std::chrono::steady_clock::now() > until)
        throw std::runtime_error("the session manager did not resolve the defaults:\n" + text);
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string run_;
  std::string log_;
  std::string bus_config_;
  std::vector<std::string> env_;
  std::vector<std::unique_ptr<ServerProcess>> processes_;
  ServerProcess* session_manager_ = nullptr;
};

}  // namespace

std::vector<std::unique_ptr<ServerProcess>> StartPipeWire(const std::string& folder,
                                                          bool session_manager,
                                                          const std::string& log) {
  return PipeWireStart(folder, log).Run(session_manager);
}

}  // namespace kestrune::pulse
