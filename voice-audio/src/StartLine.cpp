#include "StartLine.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Failure.h"
#include "Utf16.h"

std::string ReadStartLine(int fd) {
  constexpr size_t kMaxBytes = 2049;
  std::string line;
  char byte = 0;
  while (line.size() < kMaxBytes && read(fd, &byte, 1) == 1 && byte != '\n') line += byte;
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
