/*
 * Opens files through OpenPrivate, which both the whole-file reader and the sound file opener use,
 * so the descriptor rule lives in one place.
 */
#include "common/private_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::platform {

int OpenPrivate(const std::string& path, int flags, mode_t mode) {
  const int opened = open(path.c_str(), flags | O_CLOEXEC, mode);
  if (opened < 0 || opened >= kLowestPrivateDescriptor) return opened;
  // Takes the lowest free descriptor from 10 up: a file opened as 3 may become 10, and 3 is then
  // closed.
  const int moved = fcntl(opened, F_DUPFD_CLOEXEC, kLowestPrivateDescriptor);
  // close may overwrite errno, which callers need when the move failed.
  const int saved = errno;
  close(opened);
  errno = saved;
  return moved;
}

bool ReadPrivateFile(const std::string& path, std::string& text) {
  const int fd = OpenPrivate(path, O_RDONLY);
  if (fd < 0) return false;
  // A failed open leaves text as it was; a failed read leaves it partly filled.
  text.clear();
  char chunk[65536];
  while (true) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

SNDFILE* OpenSoundFile(const std::string& path, int mode, SF_INFO* info) {
  const int flags = mode == SFM_READ
                        ? O_RDONLY
                        : (mode == SFM_WRITE ? O_WRONLY | O_CREAT | O_TRUNC : O_RDWR | O_CREAT);
  const int fd = OpenPrivate(path, flags);
  if (fd < 0) return nullptr;
  // With close_desc set, libsndfile closes the descriptor on sf_close and on a failed open.
  return sf_open_fd(fd, mode, info, SF_TRUE);
}

}  // namespace kestrune::platform
