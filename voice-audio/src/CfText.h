// Conversions between the platform's strings and UTF-8 text.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

// The string as UTF-8; empty when it cannot be converted.
std::string Utf8(CFStringRef string);

// A new string from UTF-8 text (the caller releases it); null when the text is not UTF-8.
CFStringRef NewString(const std::string& text);

// Releases a string when the scope ends.
class OwnedString {
 public:
  explicit OwnedString(CFStringRef string) : string_(string) {}
  ~OwnedString() {
    if (string_ != nullptr) CFRelease(string_);
  }
  OwnedString(const OwnedString&) = delete;
  OwnedString& operator=(const OwnedString&) = delete;
  CFStringRef get() const { return string_; }

 private:
  CFStringRef string_;
};
