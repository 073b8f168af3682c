// Process information. Only the BSD-info flavour exists: its record is filled from /proc for
// the real process with that id.
#pragma once

#include <sys/types.h>

#include <cstdint>

#define MAXCOMLEN 16

#define PROC_PIDTBSDINFO 3

struct proc_bsdinfo {
  uint32_t pbi_flags;
  uint32_t pbi_status;
  uint32_t pbi_xstatus;
  uint32_t pbi_pid;
  uint32_t pbi_ppid;
  uid_t pbi_uid;
  gid_t pbi_gid;
  uid_t pbi_ruid;
  gid_t pbi_rgid;
  uid_t pbi_svuid;
  gid_t pbi_svgid;
  uint32_t rfu_1;
  char pbi_comm[MAXCOMLEN];
  char pbi_name[2 * MAXCOMLEN];
  uint32_t pbi_nfiles;
  uint32_t pbi_pgid;
  uint32_t pbi_pjobc;
  uint32_t e_tdev;
  uint32_t e_tpgid;
  int32_t pbi_nice;
  uint64_t pbi_start_tvsec;
  uint64_t pbi_start_tvusec;
};
static_assert(sizeof(proc_bsdinfo) == 136);

#define PROC_PIDTBSDINFO_SIZE (sizeof(struct proc_bsdinfo))

extern "C" {
// Fills `buffer` for `pid` and returns the bytes written (136), or 0 with errno set: ESRCH when
// no such process exists, EINVAL for another flavour, ENOMEM for a buffer under 136 bytes.
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);
}
