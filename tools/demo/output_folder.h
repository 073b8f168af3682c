// The folder the demo writes into, and what happens to it when the demo is interrupted.
#pragma once

#include <functional>
#include <string>

namespace kestrune::demo {

// The folder: the one asked for (made when missing) or, with an empty path, a new folder under
// TMPDIR (/tmp when unset). Throws std::runtime_error when it cannot be made.
std::string MakeOutputFolder(const std::string& asked);

// A new folder for a private sound server's socket and files: under TMPDIR when its path is short
// enough for a socket's, else under /tmp. Throws std::runtime_error when it cannot be made.
std::string MakeServerFolder();

// Runs `demo` in a child process that leads a process group of its own, and returns its exit
// status. When SIGINT, SIGTERM or SIGHUP comes first, it ends the whole group (the helpers and
// the players the demo started with it; SIGTERM, and SIGKILL for what is left after two seconds;
// a private sound server dies with the demo's process), waits until they are gone, so that nothing
// writes any more, and removes what was written: the whole folder when it was made for this run,
// else every entry added to it since the start. It then returns 128 + the signal.
int RunRemovingOnInterrupt(const std::string& folder, bool made_here,
                           const std::function<int()>& demo);

}  // namespace kestrune::demo
