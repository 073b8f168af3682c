// How the macOS roles meet a framework failure. The frameworks report them as NSErrors and as
// thrown NSExceptions; neither may reach the helpers' C++, which expects the role's status or
// empty result. Every failure also leaves one line in the system log naming the framework call
// and its error (standard error belongs to the helpers' event lines).
#pragma once

#import <Foundation/Foundation.h>

#include <CoreAudio/CoreAudioTypes.h>

#include "kestrune_common/annotated_mutex.h"

namespace kestrune::platform::macos {

// Logs "<call> failed: <error>"; returns the error's code when it is a nonzero status that fits,
// else `fallback`.
OSStatus ReportError(const char* call, NSError* error, OSStatus fallback);
// Logs "<call> failed: <status>" for a C call's status.
void ReportStatus(const char* call, OSStatus status);
// Logs "<call> threw <name>: <reason>".
void ReportException(const char* call, NSException* exception);

// Runs `body`; an NSException it throws is logged against `call` and makes the result false.
// Not analysed: a body needing a lock says so itself (a lambda marked REQUIRES, checked where it is
// written), which the analysis cannot tie to this call of it.
template <typename Body>
bool Guarded(const char* call, Body&& body) NO_THREAD_SAFETY_ANALYSIS {
  @try {
    body();
    return true;
  } @catch (NSException* exception) {
    ReportException(call, exception);
    return false;
  }
}

}  // namespace kestrune::platform::macos
