/*
 * Starts the plug-in host as a helper process and holds the constructor until that process says
 * its device is published or a reason to throw is found. The process's handlers gather its output
 * and error lines under mutex_, while the constructor alternates 50 ms waits on that text with
 * checks of whether the process has ended. End stops the process once, and the destructor goes
 * through it too.
 */
#include "virtual_mic_bridge.h"

#include <chrono>
#include <stdexcept>

#include "pulse_tools.h"

namespace kestrune::demo {

namespace {

// Matches only at the start of a line, so "not published" does not count. The caller passes all
// the text gathered so far, so a word split over two reads is still found.
bool Published(const std::string& output) {
  return output.starts_with("published") || output.find("\npublished") != std::string::npos;
}

}  // namespace

VirtualMicBridge::VirtualMicBridge(const std::string& plugin_host, const std::string& bundle,
                                   const std::map<std::string, std::string>& environment) {
  process_ = std::make_unique<host::HelperProcess>(
      host::HelperProcess::Options{plugin_host, {"--publish", bundle}, environment, false},
      host::HelperProcess::Handlers{[this](const char* data, size_t size) {
                                      std::lock_guard lock(mutex_);
                                      // The size is tested before the append: 4000 bytes held and
                                      // 500 more make 4500, and later chunks are dropped.
                                      if (output_.size() < 4096) output_.append(data, size);
                                      changed_.notify_all();
                                    },
                                    [this](const std::string& line) {
                                      std::lock_guard lock(mutex_);
                                      errors_.Add(line);
                                    },
                                    nullptr});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, std::chrono::milliseconds(50),
                            [&] { return Published(output_); }))
        return;
    }
    // Still running: Wait returns -1 at once.
    const int status = process_->Wait(std::chrono::milliseconds(0));
    std::string words;
    {
      std::lock_guard lock(mutex_);
      for (const std::string& line : errors_.Lines()) words += "\n  " + line;
    }
    if (status == 2)
      throw std::runtime_error(
          "this kestrune-plugin-host has no --publish (the bridge that publishes the virtual "
          "microphone on a sound server), so the outside reader cannot be shown");
    if (status >= 0)
      throw std::runtime_error("kestrune-plugin-host --publish ended (status " +
                               std::to_string(status) + ") before its device was published" +
                               words);
    if (std::chrono::steady_clock::now() > deadline) {
      // A constructor that throws does not get its destructor run, so the process has to be ended
      // here.
      End();
      throw std::runtime_error(
          "kestrune-plugin-host --publish did not report its device published within 10 s" + words);
    }
  }
}

VirtualMicBridge::~VirtualMicBridge() {
  End();
}

int VirtualMicBridge::End() {
  if (ended_) return process_->Wait(std::chrono::milliseconds(0));
  ended_ = true;
  // Qualified because a plain End would find this member function first.
  return demo::End(*process_);
}

}  // namespace kestrune::demo
