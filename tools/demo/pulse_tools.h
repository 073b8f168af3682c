// The sound server's own players and recorders (paplay, parecord) as the demo's other
// applications on real sound, run without a shell on one server.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "kestrune_host/helper_process.h"

namespace kestrune::demo {

class PulseTools {
 public:
  // On `server`, a server string; empty: the server libpulse finds by itself.
  explicit PulseTools(std::string server) : server_(std::move(server)) {}

  // A child of this program playing the WAV file on `sink` (the default sink when empty), as the
  // application `application_id` when one is named.
  std::unique_ptr<host::HelperProcess> Play(const std::string& wav, const std::string& sink = {},
                                            const std::string& application_id = {}) const;
  // A child of this program recording `source` into a WAV file (48 kHz mono) until ended.
  std::unique_ptr<host::HelperProcess> Record(const std::string& source,
                                              const std::string& wav) const;
  // Another application playing the WAV file on the default sink: a process that is not a
  // descendant of this program (started through an intermediate child), so a capture that leaves
  // out this program's process tree keeps it. Returns its pid; the caller ends it.
  pid_t PlayOutside(const std::string& wav) const;

 private:
  std::string server_;
};

// Ends a child politely (SIGTERM: a recorder then finishes its file), killing it when it has not
// ended within two seconds; returns its exit status.
int End(host::HelperProcess& child);

}  // namespace kestrune::demo
