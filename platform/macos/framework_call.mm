#include "framework_call.h"

#include <os/log.h>

#include <limits>

namespace kestrune::platform::macos {
namespace {

os_log_t Log() {
  static os_log_t log = os_log_create("app.kestrune.audio", "platform");
  return log;
}

}  // namespace

OSStatus ReportError(const char* call, NSError* error, OSStatus fallback) {
  os_log_error(Log(), "%{public}s failed: %{public}@", call,
               error != nil ? error.description : @"no error object");
  if (error == nil || error.code == 0 || error.code < std::numeric_limits<OSStatus>::min() ||
      error.code > std::numeric_limits<OSStatus>::max())
    return fallback;
  return static_cast<OSStatus>(error.code);
}

void ReportStatus(const char* call, OSStatus status) {
  os_log_error(Log(), "%{public}s failed: status %d", call, static_cast<int>(status));
}

void ReportException(const char* call, NSException* exception) {
  os_log_error(Log(), "%{public}s threw %{public}@: %{public}@", call, exception.name,
               exception.reason);
}

}  // namespace kestrune::platform::macos
