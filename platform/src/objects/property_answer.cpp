/*
 * Turns a computed answer into a size, or into bytes in the caller's buffer. Both functions test
 * for a string or object reference first, and only then treat the answer as plain bytes.
 */
#include "objects/property_answer.h"

#include <algorithm>

#include "cf/cf_types.h"

namespace kestrune::platform {

void DropAnswer(PropertyAnswer& answer) {
  if (answer.object != nullptr) CFRelease(answer.object);
  answer.object = nullptr;
}

UInt32 AnswerSize(const PropertyAnswer& answer) {
  return answer.is_string || answer.object != nullptr ? sizeof(CFTypeRef)
                                                      : static_cast<UInt32>(answer.bytes.size());
}

OSStatus PackAnswer(PropertyAnswer& answer, UInt32* io_size, void* out_data) {
  if (answer.is_string || answer.object != nullptr) {
    if (*io_size < sizeof(CFTypeRef)) {
      DropAnswer(answer);
      return kAudioHardwareBadPropertySizeError;
    }
    CFTypeRef value =
        answer.is_string ? static_cast<CFTypeRef>(cf::MakeString(answer.text)) : answer.object;
    // The reference is now the caller's, so the answer forgets it and a later DropAnswer releases
    // nothing.
    answer.object = nullptr;
    std::memcpy(out_data, &value, sizeof value);
    *io_size = sizeof value;
    return kAudioHardwareNoError;
  }
  size_t bytes = answer.bytes.size();
  if (answer.unit == 0) {
    if (*io_size < bytes) return kAudioHardwareBadPropertySizeError;
  } else {
    // With 4-byte items, 12 bytes held and room for 10, this gives 10 / 4 * 4 = 8.
    bytes = std::min<size_t>(bytes, *io_size / answer.unit * answer.unit);
  }
  if (bytes > 0) std::memcpy(out_data, answer.bytes.data(), bytes);
  *io_size = static_cast<UInt32>(bytes);
  return kAudioHardwareNoError;
}

}  // namespace kestrune::platform
