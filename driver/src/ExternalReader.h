// The outside-reader property: is an application outside the product reading the input now?
#pragma once

#include "DriverState.h"

// True while IO runs, an untrusted client read input within the last 0.5 s, and a running
// untrusted client belongs to another process than the asking one.
bool IsExternalReaderActive(KestruneDriverState& state, pid_t callerPid);
