// Core Foundation base types and the object runtime: every CF object (strings, UUIDs, arrays,
// dictionaries, numbers, and the stand-in's own classes such as tap descriptions) is reference
// counted through CFRetain/CFRelease and compared through CFEqual.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;
typedef unsigned char Boolean;
typedef int32_t OSStatus;
typedef UInt32 FourCharCode;
typedef FourCharCode OSType;
typedef UInt16 UniChar;

typedef long CFIndex;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef unsigned long CFTypeID;

typedef const void* CFTypeRef;
typedef const struct KestruneCFAllocator* CFAllocatorRef;
typedef const struct KestruneCFString* CFStringRef;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

enum : OSStatus { noErr = 0 };

enum CFComparisonResult : CFIndex {
  kCFCompareLessThan = -1,
  kCFCompareEqualTo = 0,
  kCFCompareGreaterThan = 1,
};

static const CFIndex kCFNotFound = -1;

struct CFRange {
  CFIndex location;
  CFIndex length;
};
inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
  return CFRange{location, length};
}

// Allocators exist for signature compatibility; every object uses the C++ heap.
extern "C" const CFAllocatorRef kCFAllocatorDefault;
extern "C" const CFAllocatorRef kCFAllocatorSystemDefault;
extern "C" const CFAllocatorRef kCFAllocatorNull;

extern "C" {
// Adds one reference; returns the object. A null object is a programming error (aborts).
CFTypeRef CFRetain(CFTypeRef object);
// Drops one reference and frees the object when none is left.
void CFRelease(CFTypeRef object);
// Reference count; constant objects (CFSTR literals, constant UUIDs, booleans) report a huge
// count that never changes.
CFIndex CFGetRetainCount(CFTypeRef object);
// Value equality for objects of one type (strings by content, UUIDs by bytes, ...).
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFHashCode CFHash(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);
}
