/*
 * Copies text between CFString and std::string as UTF-8.
 */
#include "CfText.h"

#include <vector>

std::string Utf8(CFStringRef string) {
  // The extra byte holds the terminating null. A size too large to express comes back as -1,
  // making capacity 0 and the result empty.
  const CFIndex capacity =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
  if (capacity <= 0) return {};
  std::vector<char> buffer(static_cast<size_t>(capacity));
  if (!CFStringGetCString(string, buffer.data(), capacity, kCFStringEncodingUTF8)) return {};
  return buffer.data();
}

CFStringRef NewString(const std::string& text) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}
