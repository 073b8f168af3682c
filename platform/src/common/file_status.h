// Tells from a file's status alone whether it may have changed since it was last read, so a
// watcher that checks a file many times a second reads it only when it did.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <string>

namespace kestrune::platform {

class FileStatus {
 public:
  // Records the file's status and the time; call just before reading the file.
  void BeforeRead(const std::string& path);
  // True only when the status still equals the recorded one and the file had been left alone for
  // a while when it was read. Modification times advance in coarse ticks, so a second write in
  // the same tick can leave the status unchanged: a file read soon after a write is read again.
  bool Unchanged(const std::string& path) const;

 private:
  bool known_ = false;
  struct stat status_ = {};
  timespec read_at_ = {};
};

}  // namespace kestrune::platform
