// Text lengths as the host counts them: in UTF-16 code units.
#pragma once

#include <cstddef>
#include <string>

// The length of UTF-8 text in UTF-16 code units.
inline size_t Utf16Length(const std::string& text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xc0) != 0x80) ++units;  // each sequence's first byte
    if (c >= 0xf0) ++units;           // four-byte sequences need a surrogate pair
  }
  return units;
}
