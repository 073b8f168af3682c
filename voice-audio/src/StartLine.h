// The stream's start line: {"inputUID": "..."} naming the microphone to capture.
#pragma once

#include <optional>
#include <string>

// Reads standard input byte by byte up to a line feed, a read that does not give one byte, or
// 2049 bytes; the rest of a longer line is left for the command channel. Returns the UID, or
// nothing when a stop signal came first. Throws Failure "invalid-input" unless the line is an
// object whose "inputUID" is a string of 1 to 256 UTF-16 code units.
std::optional<std::string> ReadStartLine(int fd);
