// Immutable Unicode strings. Text is held as UTF-16 code units, as on the target, so lengths and
// ordering (code unit by code unit) match what callers there observe.
#pragma once

#include <CoreFoundation/CFBase.h>

typedef UInt32 CFStringEncoding;

enum : CFStringEncoding {
  kCFStringEncodingMacRoman = 0,
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingUTF8 = 0x08000100,
};

typedef CFOptionFlags CFStringCompareFlags;
enum : CFOptionFlags {
  kCFCompareCaseInsensitive = 1,
  kCFCompareBackwards = 4,
  kCFCompareAnchored = 8,
  kCFCompareNonliteral = 16,
  kCFCompareLocalized = 32,
  kCFCompareNumerically = 64,
};

extern "C" {
CFTypeID CFStringGetTypeID(void);

// Returns null when the bytes are not valid in the encoding (UTF-8 and ASCII are supported).
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                      CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean external_representation);
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef allocator, const UniChar* characters,
                                         CFIndex count);
CFStringRef CFStringCreateCopy(CFAllocatorRef allocator, CFStringRef string);

// Length in UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef string);
UniChar CFStringGetCharacterAtIndex(CFStringRef string, CFIndex index);
void CFStringGetCharacters(CFStringRef string, CFRange range, UniChar* buffer);

// Largest number of bytes `length` code units need in `encoding` (without the terminator).
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Writes the text and a terminating zero; false when the buffer is too small or the text cannot
// be represented in the encoding.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size,
                           CFStringEncoding encoding);
// A pointer to the UTF-8 text when the string holds it directly (always here), else null.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);

// Options 0 compares code unit by code unit, case-sensitively. kCFCompareCaseInsensitive folds
// ASCII letters; other options are accepted and ignored.
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options);
Boolean CFStringHasPrefix(CFStringRef string, CFStringRef prefix);
Boolean CFStringHasSuffix(CFStringRef string, CFStringRef suffix);

// Backing of CFSTR: one interned, never freed string per distinct literal.
CFStringRef KestruneCFStringMakeConstant(const char* utf8_literal);
}

#define CFSTR(literal) KestruneCFStringMakeConstant("" literal "")
