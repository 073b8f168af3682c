// proc_pidinfo's BSD record, filled from /proc/<pid>/stat and /proc/<pid>/status.
#include <libproc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "process/proc_record_files.h"

// Callers walk process ancestry several times a second, so a record costs two reads of kept
// descriptors into stack buffers and a scan of the text, nothing more.
namespace {

constexpr size_t kRecordBytes = 4096;  // both files are far smaller

// The file into `text`, terminated; false when it cannot be read.
bool ReadProcFile(int pid, kestrune::platform::ProcRecordFile file, char (&text)[kRecordBytes]) {
  const ssize_t got = kestrune::platform::ReadProcRecord(pid, file, text, sizeof text - 1);
  if (got < 0) return false;
  text[got] = '\0';
  return true;
}

// The next whitespace-separated number after `*at`, advancing `*at`; false when there is none.
bool NextNumber(const char** at, long long& value) {
  char* end = nullptr;
  value = std::strtoll(*at, &end, 10);
  if (end == *at) return false;
  *at = end;
  return true;
}

bool ReadStat(int pid, proc_bsdinfo& info) {
  char text[kRecordBytes];
  if (!ReadProcFile(pid, kestrune::platform::ProcRecordFile::kStat, text)) return false;
  // "pid (comm) state ppid pgrp session tty_nr tpgid flags ..." - comm may hold spaces and ')'.
  const char* open = std::strchr(text, '(');
  const char* close = std::strrchr(text, ')');
  if (open == nullptr || close == nullptr || close < open) return false;
  const size_t length = static_cast<size_t>(close - open - 1);
  std::memcpy(info.pbi_comm, open + 1, std::min(length, size_t{MAXCOMLEN - 1}));
  std::memcpy(info.pbi_name, open + 1, std::min(length, size_t{2 * MAXCOMLEN - 1}));
  const char* at = close + 1;
  while (*at == ' ') ++at;
  const char state = *at;
  if (state == '\0') return false;
  ++at;
  // ppid pgrp session tty_nr tpgid, then flags .. cstime (skipped), then priority nice.
  long long field[16];
  for (long long& value : field)
    if (!NextNumber(&at, value)) return false;
  info.pbi_pid = static_cast<uint32_t>(pid);
  info.pbi_ppid = static_cast<uint32_t>(field[0]);
  info.pbi_pgid = static_cast<uint32_t>(field[1]);
  info.e_tdev = static_cast<uint32_t>(field[3]);
  info.e_tpgid = static_cast<uint32_t>(field[4]);
  info.pbi_nice = static_cast<int32_t>(field[15]);
  info.pbi_status = state == 'Z' ? 5u : (state == 'T' ? 4u : 2u);  // zombie, stopped, running
  return true;
}

// The real, effective and saved ids on the status line that starts with `key`.
bool ReadIdLine(const char* text, const char* key, long long (&ids)[3]) {
  const char* line = std::strstr(text, key);
  if (line == nullptr) return false;
  const char* at = line + std::strlen(key);
  for (long long& id : ids)
    if (!NextNumber(&at, id)) return false;
  return true;
}

void ReadIds(int pid, proc_bsdinfo& info) {
  char text[kRecordBytes];
  if (!ReadProcFile(pid, kestrune::platform::ProcRecordFile::kStatus, text)) return;
  long long ids[3];
  if (ReadIdLine(text, "\nUid:", ids)) {
    info.pbi_ruid = static_cast<uid_t>(ids[0]);
    info.pbi_uid = static_cast<uid_t>(ids[1]);
    info.pbi_svuid = static_cast<uid_t>(ids[2]);
  }
  if (ReadIdLine(text, "\nGid:", ids)) {
    info.pbi_rgid = static_cast<gid_t>(ids[0]);
    info.pbi_gid = static_cast<gid_t>(ids[1]);
    info.pbi_svgid = static_cast<gid_t>(ids[2]);
  }
}

}  // namespace

extern "C" int proc_pidinfo(int pid, int flavor, uint64_t, void* buffer, int buffersize) {
  if (flavor != PROC_PIDTBSDINFO) {
    errno = EINVAL;
    return 0;
  }
  if (buffer == nullptr || buffersize < static_cast<int>(sizeof(proc_bsdinfo))) {
    errno = ENOMEM;
    return 0;
  }
  proc_bsdinfo info{};
  if (pid <= 0 || !ReadStat(pid, info)) {
    errno = ESRCH;
    return 0;
  }
  ReadIds(pid, info);
  std::memcpy(buffer, &info, sizeof info);
  return static_cast<int>(sizeof info);
}
