/*
 * Reads through a table of 16 slots, one per process, each with a descriptor per file that is
 * opened on first need. One mutex is held from the choice of a slot to the end of the read, so no
 * other thread can close or reassign the descriptor in use.
 */
#include "process/proc_record_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "common/private_files.h"
#include "kestrune_common/annotated_mutex.h"

namespace kestrune::platform {
namespace {

constexpr size_t kKeptProcesses = 16;

struct Kept {
  pid_t pid = 0;
  int fds[2] = {-1, -1};  // by ProcRecordFile
  uint64_t last_use = 0;
};

Mutex kept_mutex;
Kept kept[kKeptProcesses] GUARDED_BY(kept_mutex);
uint64_t uses GUARDED_BY(kept_mutex) = 0;

void Close(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The slot of `pid`, or the least recently used one made over to it.
Kept& SlotOf(pid_t pid) REQUIRES(kept_mutex) {
  // Unused slots still have last_use 0, while uses hands out numbers from 1, so they are taken
  // before a live slot is evicted.
  Kept* oldest = &kept[0];
  for (Kept& slot : kept) {
    if (slot.pid == pid) return slot;
    if (slot.last_use < oldest->last_use) oldest = &slot;
  }
  for (int& fd : oldest->fds) Close(fd);
  oldest->pid = pid;
  return *oldest;
}

// pread with its own offset leaves the descriptor's position alone, so a kept one needs no rewind.
ssize_t ReadFromStart(int fd, char* buffer, size_t capacity) {
  size_t filled = 0;
  while (filled < capacity) {
    const ssize_t got = pread(fd, buffer + filled, capacity - filled, static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(filled);
}

}  // namespace

ssize_t ReadProcRecord(pid_t pid, ProcRecordFile file, char* buffer, size_t capacity) {
  LockGuard lock(kept_mutex);
  Kept& slot = SlotOf(pid);
  slot.last_use = ++uses;
  int& fd = slot.fds[file == ProcRecordFile::kStat ? 0 : 1];
  if (fd >= 0) {
    const ssize_t got = ReadFromStart(fd, buffer, capacity);
    if (got >= 0) return got;
    Close(fd);  // that process has ended; another may have its id now
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid),
                file == ProcRecordFile::kStat ? "stat" : "status");
  fd = OpenPrivate(path, O_RDONLY);
  if (fd < 0) return -1;
  const ssize_t got = ReadFromStart(fd, buffer, capacity);
  if (got < 0) {
    // Closing may overwrite errno, and the caller needs the reason the read failed.
    const int saved = errno;
    Close(fd);
    errno = saved;
  }
  return got;
}

}  // namespace kestrune::platform
