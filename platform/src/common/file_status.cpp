/*
 * Compares a status recorded by BeforeRead with a fresh one; until a recording succeeds, Unchanged
 * answers false.
 */
#include "common/file_status.h"

#include <algorithm>
#include <cstdint>

namespace kestrune::platform {
namespace {

// Far above any timestamp tick (at most 10 ms).
constexpr int64_t kSettledNs = 100'000'000;

int64_t Nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool SameStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         Nanoseconds(a.st_mtim) == Nanoseconds(b.st_mtim) &&
         Nanoseconds(a.st_ctim) == Nanoseconds(b.st_ctim);
}

}  // namespace

void FileStatus::BeforeRead(const std::string& path) {
  // The clock is read before the status, so a write between the two looks too recent and forces
  // another read.
  clock_gettime(CLOCK_REALTIME, &read_at_);
  known_ = stat(path.c_str(), &status_) == 0;
}

bool FileStatus::Unchanged(const std::string& path) const {
  if (!known_) return false;
  const int64_t latest = std::max(Nanoseconds(status_.st_mtim), Nanoseconds(status_.st_ctim));
  // Last write at 1,000 ms, read at 1,060 ms: 60 is below 100, so the file is read again.
  if (Nanoseconds(read_at_) - latest < kSettledNs) return false;
  struct stat now = {};
  return stat(path.c_str(), &now) == 0 && SameStatus(now, status_);
}

}  // namespace kestrune::platform
