// Microphone authorization through AVFoundation's capture device, reached at run time: the helpers
// link AVFAudio, not AVFoundation, which every macOS from 13 on carries at its system path. Its
// answer has the four states of the role on every version, where AVFAudio's own record
// permission (macOS 14 on) has no "restricted".
#import <Foundation/Foundation.h>
#include <dlfcn.h>
#include <kestrune_platform/capture_authorization.h>
#include <objc/message.h>

#include "framework_call.h"

namespace kestrune::platform {
namespace {

constexpr const char* kAVFoundation =
    "/System/Library/Frameworks/AVFoundation.framework/AVFoundation";
NSString* const kMediaTypeAudio = @"soun";  // AVMediaTypeAudio's value

}  // namespace

AuthorizationStatus CaptureDevice::AuthorizationStatusForAudio() {
  static void* const framework = dlopen(kAVFoundation, RTLD_LAZY | RTLD_LOCAL);
  Class device = framework != nullptr ? NSClassFromString(@"AVCaptureDevice") : nil;
  SEL query = NSSelectorFromString(@"authorizationStatusForMediaType:");
  if (device == nil || ![device respondsToSelector:query]) {
    macos::ReportError("AVCaptureDevice authorizationStatusForMediaType:", nil, 0);
    return AuthorizationStatus::kNotDetermined;
  }
  NSInteger status = 0;
  macos::Guarded("AVCaptureDevice authorizationStatusForMediaType:", [&] {
    using Query = NSInteger (*)(id, SEL, NSString*);
    status = reinterpret_cast<Query>(objc_msgSend)(device, query, kMediaTypeAudio);
  });
  if (status < 0 || status > static_cast<NSInteger>(AuthorizationStatus::kAuthorized))
    return AuthorizationStatus::kNotDetermined;
  return static_cast<AuthorizationStatus>(status);
}

}  // namespace kestrune::platform
