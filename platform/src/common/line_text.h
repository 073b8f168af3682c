// Outside text (world file keys and values, file paths, parser messages) printed in the
// stand-in's one-line problem reports.
#pragma once

#include <cstdio>
#include <string>

namespace kestrune::platform {

// The text with every control character written as an escape (\n, \t, \r, \xHH), so a report
// stays on one line and sends nothing but printable text to a terminal. With in_quotes, quote
// marks and backslashes are escaped too, so the text cannot end the quotes it stands in.
inline std::string EscapeForLine(const std::string& text, bool in_quotes = false) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else if (in_quotes && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kestrune::platform
