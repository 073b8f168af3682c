#include "Emit.h"

#include <cstdio>
#include <string>

void Emit(const nlohmann::json& object, bool to_stderr) {
  std::FILE* stream = to_stderr ? stderr : stdout;
  std::string line;
  try {
    // Text that is not valid UTF-8 cannot come from our own values; replace it rather than
    // throw, so an event line is always written.
    line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    line.clear();
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}
