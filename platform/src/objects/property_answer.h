// A property's value as the object model computes it, and the one place it is packed into what a
// caller asked for: its size, or its data in the caller's buffer.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <cstring>
#include <string>
#include <vector>

namespace kestrune::platform {

struct PropertyAnswer {
  OSStatus status = kAudioHardwareNoError;
  std::vector<unsigned char> bytes;  // a fixed-size value, or a list of `unit`-sized items
  UInt32 unit = 0;                   // 0: fixed size
  bool is_string = false;            // value is a new CFStringRef of `text`
  std::string text;
  CFTypeRef object = nullptr;  // value is this object, retained for the caller

  template <typename T>
  void Put(const T& value) {
    bytes.resize(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
  }
  // A list; an empty one still has the item size a caller's buffer is cut to.
  template <typename T>
  void PutList(const std::vector<T>& values) {
    const auto* first = reinterpret_cast<const unsigned char*>(values.data());
    bytes.assign(first, first + values.size() * sizeof(T));
    unit = sizeof(T);
  }
  void PutString(std::string value) {
    is_string = true;
    text = std::move(value);
  }
  void Fail(OSStatus error) { status = error; }
};

// Gives back the reference an answer holds when it is not handed to the caller.
void DropAnswer(PropertyAnswer& answer);
// The size of the answer's data.
UInt32 AnswerSize(const PropertyAnswer& answer);
// Writes the answer into the caller's buffer of `*io_size` bytes and sets `*io_size` to what was
// written: a list is cut to whole items, a fixed value or an object needs the room. A string
// or object reference passes to the caller; on failure it is given back.
OSStatus PackAnswer(PropertyAnswer& answer, UInt32* io_size, void* out_data);

}  // namespace kestrune::platform
