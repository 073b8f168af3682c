// /proc/<pid>/stat and /proc/<pid>/status of the processes asked about most recently, kept open.
// A /proc file read again from its start gives the figures of that moment at a third of the cost
// of opening it again, and callers walk the same process ancestry several times a second.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kestrune::platform {

enum class ProcRecordFile { kStat, kStatus };

// At most `capacity` bytes of the file into `buffer`: the count, or -1 with errno set when it
// cannot be read (the process is gone). A descriptor kept for a process that has ended is dropped
// and the file opened again, so a new process with the same id is the one read.
ssize_t ReadProcRecord(pid_t pid, ProcRecordFile file, char* buffer, size_t capacity);

}  // namespace kestrune::platform
