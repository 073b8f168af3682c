// The stop flag: set by SIGTERM or SIGINT, read by the stream loop, never cleared.
#pragma once

#include <atomic>

extern std::atomic<bool> stopping;

// The signal handler: only sets the flag.
void Interrupt(int signal);

// SIGTERM and SIGINT run Interrupt; SIGPIPE is ignored, so a write to a closed pipe fails with
// EPIPE instead of ending the process.
void InstallStreamSignalHandlers();
