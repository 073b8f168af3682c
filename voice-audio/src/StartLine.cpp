#include "StartLine.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "Failure.h"
#include "Stopping.h"
#include "Utf16.h"

namespace {

// How long one wait for input lasts before the stop flag is looked at again. A signal taken on
// this thread ends the wait at once; one taken on another thread is seen within this time.
constexpr int kStopCheckMs = 50;

}  // namespace

std::optional<std::string> ReadStartLine(int fd) {
  constexpr size_t kMaxBytes = 2049;
  std::string line;
  char byte = 0;
  while (line.size() < kMaxBytes && !stopping.load()) {
    pollfd watch{fd, POLLIN, 0};
    const int ready = poll(&watch, 1, kStopCheckMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    // Input, end of input or an error: the read tells which.
    const ssize_t got = read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1 || byte == '\n') break;
    line += byte;
  }
  // A stop asked for before the stream began ends it like any other stop.
  if (stopping.load()) return std::nullopt;
  nlohmann::json start;
  try {
    start = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception&) {
    throw Failure{"invalid-input"};
  }
  if (!start.is_object()) throw Failure{"invalid-input"};
  const auto uid = start.find("inputUID");
  if (uid == start.end() || !uid->is_string()) throw Failure{"invalid-input"};
  const std::string& text = uid->get_ref<const std::string&>();
  const size_t length = Utf16Length(text);
  if (length < 1 || length > 256) throw Failure{"invalid-input"};
  return text;
}
