/*
 * Stores text twice, as UTF-16 units and as UTF-8, and serves the CFString calls from whichever
 * form suits. Input in bytes is validated by decoding it to UTF-16, while input in UTF-16 is
 * encoded to UTF-8. Lengths, indexes, comparison and hashing use the units; C string output uses
 * the UTF-8. Constant strings are interned in a process-wide table under a mutex.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "cf/cf_types.h"
#include "kestrune_common/annotated_mutex.h"

namespace kestrune::cf {

// Decodes one sequence per pass: the lead byte gives the number of continuation bytes, and each of
// those adds six bits. For E2 82 AC the code grows from 0x2 to 0x82 to 0x20AC. On failure, out may
// hold the units decoded so far.
bool Utf8ToUtf16(std::string_view utf8, std::u16string& out) {
  out.clear();
  size_t i = 0;
  while (i < utf8.size()) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    char32_t code = 0;
    size_t extra = 0;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      code = lead & 0x1F;
      extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0F;
      extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      code = lead & 0x07;
      extra = 3;
    } else {
      // A continuation byte (0x80 to 0xBF) cannot start a sequence, nor can 0xF8 and above.
      return false;
    }
    // i + extra is the index of the sequence's last byte, so the loop below stays inside the
    // input.
    if (i + extra >= utf8.size()) return false;  // truncated sequence
    for (size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Reject overlong forms, surrogates and values beyond Unicode.
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // The number of extra bytes picks the smallest code allowed for that length: C0 80 decodes to
    // 0, below 0x80, and is refused.
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    if (code >= 0x10000) {
      // Codes above 0xFFFF need a surrogate pair. For U+1F600 the remainder is 0xF600, whose top
      // bits 0x3D and low bits 0x200 give D83D DE00.
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += extra + 1;
  }
  return true;
}

std::string Utf16ToUtf8(std::u16string_view units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t code = units[i];
    // The bounds test comes before the look at the next unit, so a high surrogate at the end of
    // the text falls through to the replacement below.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      // The low surrogate was used up by this pair; without the skip it would be seen again as an
      // unpaired one.
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

CFStringRef MakeString(std::string_view utf8) {
  std::u16string units;
  if (!Utf8ToUtf16(utf8, units)) return nullptr;
  // The input bytes are kept as they came, since decoding has just proved them well-formed.
  return new KestruneCFString(std::move(units), std::string(utf8));
}

std::string ToUtf8(CFStringRef string) {
  return string == nullptr ? std::string() : string->utf8;
}

}  // namespace kestrune::cf

bool KestruneCFString::Equals(const Object& other) const {
  // The cast relies on CFEqual having matched the types. Units are compared exactly, so composed
  // and decomposed forms of one letter differ.
  return units == static_cast<const KestruneCFString&>(other).units;
}

CFHashCode KestruneCFString::Hash() const {
  // Hashes the same field that Equals compares, so equal strings get equal hashes.
  return std::hash<std::u16string>{}(units);
}

namespace {

bool IsSupportedEncoding(CFStringEncoding encoding) {
  return encoding == kCFStringEncodingUTF8 || encoding == kCFStringEncodingASCII;
}

bool IsAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

CFStringRef CreateFromBytes(std::string_view bytes, CFStringEncoding encoding) {
  if (!IsSupportedEncoding(encoding)) return nullptr;
  // ASCII bytes are also valid UTF-8, so after this test both encodings share one path.
  if (encoding == kCFStringEncodingASCII && !IsAscii(bytes)) return nullptr;
  return kestrune::cf::MakeString(bytes);
}

char16_t FoldAscii(char16_t unit) {
  // Only A to Z change; accented and other letters keep their case even in a case-insensitive
  // comparison.
  return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit + 32) : unit;
}

}  // namespace

extern "C" {

CFTypeID CFStringGetTypeID(void) {
  return kestrune::cf::kStringType;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  if (text == nullptr) return nullptr;
  return CreateFromBytes(text, encoding);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean) {
  // Null bytes with length 0 are accepted and make an empty string.
  if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
  return CreateFromBytes(
      std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)),
      encoding);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* characters, CFIndex count) {
  if (count < 0 || (characters == nullptr && count > 0)) return nullptr;
  std::u16string units(reinterpret_cast<const char16_t*>(characters), static_cast<size_t>(count));
  // Lone surrogates stay in the units but become U+FFFD in the UTF-8, so two strings that compare
  // unequal can still have the same UTF-8 text.
  std::string utf8 = kestrune::cf::Utf16ToUtf8(units);
  return new KestruneCFString(std::move(units), std::move(utf8));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef string) {
  if (string == nullptr) return nullptr;
  // Strings are immutable, so a copy is the same object with one more reference.
  return static_cast<CFStringRef>(CFRetain(string));
}

CFIndex CFStringGetLength(CFStringRef string) {
  return string == nullptr ? 0 : static_cast<CFIndex>(string->units.size());
}

UniChar CFStringGetCharacterAtIndex(CFStringRef string, CFIndex index) {
  // An index out of range gives 0, which a caller cannot tell from a real zero unit.
  if (string == nullptr || index < 0 || static_cast<size_t>(index) >= string->units.size())
    return 0;
  return string->units[static_cast<size_t>(index)];
}

void CFStringGetCharacters(CFStringRef string, CFRange range, UniChar* buffer) {
  // Compared without adding the two, which could overflow for a caller's wild range.
  const size_t size = string == nullptr ? 0 : string->units.size();
  // Once the location is known to be within size, the subtraction cannot wrap. With 5 units and
  // location 3, length 2 passes and 3 is refused; a refused range leaves the buffer untouched.
  if (string == nullptr || buffer == nullptr || range.location < 0 || range.length < 0 ||
      static_cast<size_t>(range.location) > size ||
      static_cast<size_t>(range.length) > size - static_cast<size_t>(range.location))
    return;
  std::memcpy(buffer, string->units.data() + range.location,
              static_cast<size_t>(range.length) * sizeof(UniChar));
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (length < 0) return kCFNotFound;
  if (encoding != kCFStringEncodingUTF8) return length;
  // One unit needs at most 3 bytes, and a surrogate pair needs 4 for two units. The terminator is
  // not counted, so a buffer for CFStringGetCString needs one byte more.
  return length > std::numeric_limits<CFIndex>::max() / 3 ? kCFNotFound : length * 3;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size,
                           CFStringEncoding encoding) {
  if (string == nullptr || buffer == nullptr || buffer_size <= 0) return FALSE;
  if (!IsSupportedEncoding(encoding)) return FALSE;
  if (encoding == kCFStringEncodingASCII && !IsAscii(string->utf8)) return FALSE;
  // The text must fit together with its terminator: 5 bytes of UTF-8 need a buffer of 6. Nothing
  // is written when it does not fit, so the output is never cut short.
  if (static_cast<size_t>(buffer_size) < string->utf8.size() + 1) return FALSE;
  std::memcpy(buffer, string->utf8.c_str(), string->utf8.size() + 1);
  return TRUE;
}

const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
  if (string == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
  // The pointer leads into the string object itself, so it is good only while that object is
  // alive.
  return string->utf8.c_str();
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options) {
  const std::u16string& left = a->units;
  const std::u16string& right = b->units;
  const bool fold = (options & kCFCompareCaseInsensitive) != 0;
  const size_t common = std::min(left.size(), right.size());
  for (size_t i = 0; i < common; ++i) {
    char16_t l = fold ? FoldAscii(left[i]) : left[i];
    char16_t r = fold ? FoldAscii(right[i]) : right[i];
    // Order follows the numeric value of the code units, with no locale rules: "Z" (0x5A) sorts
    // before "a" (0x61) unless case is folded.
    if (l != r) return l < r ? kCFCompareLessThan : kCFCompareGreaterThan;
  }
  // The shared part is equal here, so the shorter string comes first: "ab" before "abc".
  if (left.size() == right.size()) return kCFCompareEqualTo;
  return left.size() < right.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
}

Boolean CFStringHasPrefix(CFStringRef string, CFStringRef prefix) {
  if (string == nullptr || prefix == nullptr) return FALSE;
  return string->units.starts_with(prefix->units) ? TRUE : FALSE;
}

Boolean CFStringHasSuffix(CFStringRef string, CFStringRef suffix) {
  if (string == nullptr || suffix == nullptr) return FALSE;
  return string->units.ends_with(suffix->units) ? TRUE : FALSE;
}

CFStringRef KestruneCFStringMakeConstant(const char* utf8_literal) {
  static kestrune::platform::Mutex mutex;
  static auto* interned PT_GUARDED_BY(mutex) = new std::unordered_map<std::string, CFStringRef>();
  // The lock covers both lookup and insertion, so two threads asking for the same literal get one
  // object. The table is never deleted, which keeps constants usable while the process shuts down.
  kestrune::platform::LockGuard lock(mutex);
  auto found = interned->find(utf8_literal);
  if (found != interned->end()) return found->second;
  CFStringRef made = kestrune::cf::MakeString(utf8_literal);
  if (made == nullptr) return nullptr;
  // Callers share this object without a reference of their own, so a stray release must not
  // destroy what the table still points to.
  const_cast<KestruneCFString*>(made)->MakeImmortal();
  interned->emplace(utf8_literal, made);
  return made;
}
}
