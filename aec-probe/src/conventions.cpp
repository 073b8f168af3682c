#include "conventions.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace kestrune::probe {

std::atomic<bool> stopping{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal");

void Stop(int) {
  stopping.exchange(true);
}

void InstallStreamSignals() {
  signal(SIGTERM, Stop);
  signal(SIGINT, Stop);
  signal(SIGPIPE, SIG_IGN);
}

void Emit(const nlohmann::json& object, bool to_stderr) {
  // Text from the platform (application names) may hold invalid UTF-8; it is replaced, never
  // allowed to throw.
  std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  FILE* stream = to_stderr ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

void Write(const void* data, unsigned long length) {
  auto* bytes = static_cast<const unsigned char*>(data);
  bool begun = false;
  while (length > 0) {
    if (!begun && stopping.load()) return;
    ssize_t written = ::write(STDOUT_FILENO, bytes, length);
    if (written > 0) {
      begun = true;
      bytes += written;
      length -= static_cast<unsigned long>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A stop ends the stream normally: a reader that is not taking output is not waited for
      // (nor reported as stalled) once one came, and the rest of the block is dropped.
      if (stopping.load()) return;
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      int ready = poll(&out, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0 && (out.revents & POLLOUT) != 0) continue;
    }
    throw Failure{"consumer-stalled"};
  }
}

}  // namespace kestrune::probe
