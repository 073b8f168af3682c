// The hosted device as the sound server shows it, while a bridge runs: a sink the host plays into
// (named `<uid>.output`), a private feed sink the bridge plays the device's input into
// (`<uid>.feed`), and a source other applications record from (named `<uid>`), presenting the
// feed's monitor. The sink and the source carry the device's name as their description and its
// UID, so the live machine shows them as that one device; all three carry the bridge's token.
//
// One bridge per server: Publish first unloads what a bridge that is gone left behind (modules
// carrying a token that no connected client holds), refuses while another bridge's modules are
// there, and after loading its own gives way to a bridge whose modules came first (two bridges
// started at once: exactly one stays).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrune_pulse/session.h"

namespace kestrune::plugin_host_tool {

class PublishedDevice {
 public:
  struct Names {
    std::string sink;     // what the host plays into
    std::string feed;     // the private sink behind the source
    std::string source;   // what other applications record from
    std::string monitor;  // the sink's monitor, which the bridge records
  };

  // Publishes the device `uid` ("[A-Za-z0-9._-]+") named `name` (no quotes or backslashes) at
  // `rate`, for the session whose client carries `token`. Null with a one-line `error`.
  static std::unique_ptr<PublishedDevice> Publish(platform::live::Session& session,
                                                  const std::string& token, const std::string& uid,
                                                  const std::string& name, uint32_t rate,
                                                  std::string& error);
  ~PublishedDevice();  // unloads what it loaded
  PublishedDevice(const PublishedDevice&) = delete;
  PublishedDevice& operator=(const PublishedDevice&) = delete;

  const Names& names() const { return names_; }

 private:
  PublishedDevice(platform::live::Session& session, Names names)
      : session_(session), names_(std::move(names)) {}

  platform::live::Session& session_;
  const Names names_;
  std::vector<uint32_t> modules_;  // in load order
};

}  // namespace kestrune::plugin_host_tool
