// The concrete classes behind the CF reference types, shared by the CF sources.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "cf/cf_object.h"

namespace kestrune::cf {

enum TypeId : CFTypeID {
  kStringType = 7,
  kUuidType = 8,
  kArrayType = 19,
  kDictionaryType = 18,
  kBooleanType = 21,
  kNumberType = 22,
};

}  // namespace kestrune::cf

struct KestruneCFString final : kestrune::cf::Object {
  KestruneCFString(std::u16string units, std::string utf8)
      : Object(kestrune::cf::kStringType), units(std::move(units)), utf8(std::move(utf8)) {}
  bool Equals(const Object& other) const override;
  CFHashCode Hash() const override;

  std::u16string units;  // the text, as UTF-16 code units
  std::string utf8;      // the same text in UTF-8 (lone surrogates become U+FFFD)
};

struct KestruneCFUUID final : kestrune::cf::Object {
  explicit KestruneCFUUID(const std::array<UInt8, 16>& bytes)
      : Object(kestrune::cf::kUuidType), bytes(bytes) {}
  bool Equals(const Object& other) const override;
  CFHashCode Hash() const override;

  std::array<UInt8, 16> bytes;
};

struct KestruneCFArray final : kestrune::cf::Object {
  explicit KestruneCFArray(std::vector<CFTypeRef> values);
  ~KestruneCFArray() override;
  bool Equals(const Object& other) const override;

  std::vector<CFTypeRef> values;
};

struct KestruneCFDictionary final : kestrune::cf::Object {
  explicit KestruneCFDictionary(std::vector<std::pair<CFTypeRef, CFTypeRef>> entries);
  ~KestruneCFDictionary() override;

  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
};

struct KestruneCFBoolean final : kestrune::cf::Object {
  explicit KestruneCFBoolean(bool value) : Object(kestrune::cf::kBooleanType), value(value) {
    MakeImmortal();
  }
  bool value;
};

struct KestruneCFNumber final : kestrune::cf::Object {
  KestruneCFNumber(bool is_float, long long integer, double real)
      : Object(kestrune::cf::kNumberType), is_float(is_float), integer(integer), real(real) {}
  bool Equals(const Object& other) const override;

  bool is_float;
  long long integer;
  double real;
};

namespace kestrune::cf {

// UTF-8 to UTF-16; false when the input is not well-formed UTF-8.
bool Utf8ToUtf16(std::string_view utf8, std::u16string& out);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view units);

// A new string object (one reference) from UTF-8 known to be valid.
CFStringRef MakeString(std::string_view utf8);
// The UTF-8 text of a string reference; empty for null.
std::string ToUtf8(CFStringRef string);

}  // namespace kestrune::cf
