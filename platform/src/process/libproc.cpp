// proc_pidinfo's BSD record, filled from /proc/<pid>/stat and /proc/<pid>/status.
#include <libproc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "common/private_files.h"

namespace {

bool ReadStat(int pid, proc_bsdinfo& info) {
  std::string text;
  if (!kestrune::platform::ReadPrivateFile("/proc/" + std::to_string(pid) + "/stat", text))
    return false;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) return false;
  // "pid (comm) state ppid pgrp session tty_nr tpgid flags ..." - comm may hold spaces and ')'.
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::string comm = line.substr(open + 1, close - open - 1);
  std::strncpy(info.pbi_comm, comm.c_str(), MAXCOMLEN - 1);
  std::strncpy(info.pbi_name, comm.c_str(), 2 * MAXCOMLEN - 1);
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
  rest >> state >> ppid >> pgrp >> session >> tty >> tpgid;
  if (!rest) return false;
  unsigned long long skip = 0;
  long priority = 0, nice = 0;
  for (int i = 0; i < 9; ++i) rest >> skip;  // flags .. cstime
  rest >> priority >> nice;
  info.pbi_pid = static_cast<uint32_t>(pid);
  info.pbi_ppid = static_cast<uint32_t>(ppid);
  info.pbi_pgid = static_cast<uint32_t>(pgrp);
  info.e_tdev = static_cast<uint32_t>(tty);
  info.e_tpgid = static_cast<uint32_t>(tpgid);
  info.pbi_nice = static_cast<int32_t>(nice);
  info.pbi_status = state == 'Z' ? 5u : (state == 'T' ? 4u : 2u);  // zombie, stopped, running
  return true;
}

void ReadIds(int pid, proc_bsdinfo& info) {
  std::string text;
  kestrune::platform::ReadPrivateFile("/proc/" + std::to_string(pid) + "/status", text);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    unsigned long real = 0, effective = 0, saved = 0;
    fields >> key >> real >> effective >> saved;
    if (key == "Uid:") {
      info.pbi_ruid = static_cast<uid_t>(real);
      info.pbi_uid = static_cast<uid_t>(effective);
      info.pbi_svuid = static_cast<uid_t>(saved);
    } else if (key == "Gid:") {
      info.pbi_rgid = static_cast<gid_t>(real);
      info.pbi_gid = static_cast<gid_t>(effective);
      info.pbi_svgid = static_cast<gid_t>(saved);
    }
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
