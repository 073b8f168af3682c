// Client trust: the product's own programs and the host application are trusted by their
// bundle identifiers; only reads by other clients count as outside reads.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

bool IsTrustedBundleId(CFStringRef bundleId);
