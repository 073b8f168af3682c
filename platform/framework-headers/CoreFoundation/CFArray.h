// Immutable arrays of CF objects.
#pragma once

#include <CoreFoundation/CFBase.h>

typedef const struct KestruneCFArray* CFArrayRef;

// Only the CF-type callbacks are supported: elements are retained while the array holds them.
struct CFArrayCallBacks {
  CFIndex version;
  const void* retain;
  const void* release;
  const void* copyDescription;
  const void* equal;
};

extern "C" {
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFTypeID CFArrayGetTypeID(void);
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex count,
                         const CFArrayCallBacks* callbacks);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
}
