// The virtual microphone on a sound server: kestrune-plugin-host --publish hosts the driver bundle
// and publishes its device as a sink that the host application plays into and a source that
// other applications record from, until it is asked to end.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kestrune_host/helper_process.h"

namespace kestrune::demo {

class VirtualMicBridge {
 public:
  static constexpr char kSink[] = "app.kestrune.virtual-mic.output";
  static constexpr char kSource[] = "app.kestrune.virtual-mic";

  // Starts the plug-in host on the server the world in `environment` names and waits until it
  // reports its device published. Throws std::runtime_error saying why not: a plug-in host
  // without --publish, or one that ended or stayed silent (its own last words quoted).
  VirtualMicBridge(const std::string& plugin_host, const std::string& bundle,
                   const std::map<std::string, std::string>& environment);
  // Ends the bridge if it still runs.
  ~VirtualMicBridge();
  VirtualMicBridge(const VirtualMicBridge&) = delete;
  VirtualMicBridge& operator=(const VirtualMicBridge&) = delete;

  // Asks the bridge to end (SIGTERM: it removes what it published) and returns its exit status.
  int End();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;  // standard output so far
  host::DiagnosticTail errors_;
  std::unique_ptr<host::HelperProcess> process_;
  bool ended_ = false;
};

}  // namespace kestrune::demo
