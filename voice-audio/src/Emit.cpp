#include "Emit.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

void EmitLine(std::string line, bool to_stderr) {
  line += '\n';
  const int fd = to_stderr ? STDERR_FILENO : STDOUT_FILENO;
  // A signal or a partial write never loses or splits a line: the rest is written where it
  // stopped. Any other error ends the line quietly; events report nothing.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = write(fd, line.data() + done, line.size() - done);
    if (written > 0)
      done += static_cast<size_t>(written);
    else if (written < 0 && errno == EINTR)
      continue;
    else
      return;
  }
}

void Emit(const nlohmann::json& object, bool to_stderr) {
  std::string line;
  try {
    // Text that is not valid UTF-8 cannot come from our own values; replace it rather than
    // throw, so an event line is always written.
    line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    line.clear();
  }
  EmitLine(std::move(line), to_stderr);
}
