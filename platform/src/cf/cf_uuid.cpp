/*
 * Makes UUID objects from random bits, raw bytes or text, and turns them back into bytes or text.
 * Every route ends in a sixteen-byte array held by the object, which equality and hashing read.
 * Random creation and the table of constants each have their own mutex. Apart from those
 * constants, a successful creation call returns a new object whose reference belongs to the
 * caller.
 */
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "cf/cf_types.h"
#include "kestrune_common/annotated_mutex.h"

bool KestruneCFUUID::Equals(const Object& other) const {
  return bytes == static_cast<const KestruneCFUUID&>(other).bytes;
}

CFHashCode KestruneCFUUID::Hash() const {
  CFHashCode hash = 0;
  // Multiplying before each addition makes the order of the bytes count; for the first bytes 1, 2
  // the hash goes from 1 to 133.
  for (UInt8 byte : bytes) hash = hash * 131 + byte;
  return hash;
}

namespace {

using Bytes = std::array<UInt8, 16>;

Bytes FromStruct(const CFUUIDBytes& value) {
  Bytes bytes;
  std::memcpy(bytes.data(), &value, 16);
  return bytes;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

CFTypeID CFUUIDGetTypeID(void) {
  return kestrune::cf::kUuidType;
}

CFUUIDRef CFUUIDCreate(CFAllocatorRef) {
  static kestrune::platform::Mutex mutex;
  static std::mt19937_64 generator GUARDED_BY(mutex){std::random_device{}()};
  Bytes bytes;
  {
    // The generator is seeded once and shared by all callers, and its state changes with each
    // draw, so drawing needs the lock. Two 8-byte values fill the array.
    kestrune::platform::LockGuard lock(mutex);
    for (size_t i = 0; i < 16; i += 8) {
      uint64_t value = generator();
      std::memcpy(bytes.data() + i, &value, 8);
    }
  }
  // Only the marked bits are replaced: 0xAB here becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<UInt8>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<UInt8>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return new KestruneCFUUID(bytes);
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  return new KestruneCFUUID(FromStruct(bytes));
}

CFUUIDRef CFUUIDCreateWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4,
                                UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10,
                                UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15) {
  return new KestruneCFUUID(
      Bytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15});
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3,
                                         UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9,
                                         UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14,
                                         UInt8 b15) {
  static kestrune::platform::Mutex mutex;
  static auto* constants PT_GUARDED_BY(mutex) = new std::map<Bytes, CFUUIDRef>();
  Bytes bytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  // Held from lookup to insertion, so equal bytes give the same pointer on every thread.
  kestrune::platform::LockGuard lock(mutex);
  auto found = constants->find(bytes);
  if (found != constants->end()) return found->second;
  auto* made = new KestruneCFUUID(bytes);
  // The caller gets no reference of its own, and later releases must not free an object the table
  // still holds.
  made->MakeImmortal();
  constants->emplace(bytes, made);
  return made;
}

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef text) {
  if (text == nullptr) return nullptr;
  const std::string& s = text->utf8;
  // 32 hex digits plus 4 dashes. This length also keeps s[i + 1] in range below, as the last pair
  // starts at 34, and means exactly 16 bytes are written.
  if (s.size() != 36) return nullptr;
  Bytes bytes{};
  size_t out = 0;
  for (size_t i = 0; i < s.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return nullptr;
      ++i;
      continue;
    }
    int high = HexValue(s[i]);
    int low = HexValue(s[i + 1]);
    if (high < 0 || low < 0) return nullptr;
    // Two digits make one byte: "7F" gives 7 * 16 + 15 = 127.
    bytes[out++] = static_cast<UInt8>(high * 16 + low);
    i += 2;
  }
  return new KestruneCFUUID(bytes);
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
  if (uuid == nullptr) return nullptr;
  const Bytes& b = uuid->bytes;
  // Room for 36 characters and the terminator. Digits are written in upper case, so lower-case
  // input does not come back unchanged.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return kestrune::cf::MakeString(text);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  CFUUIDBytes result{};
  // A null reference yields sixteen zero bytes.
  if (uuid != nullptr) std::memcpy(&result, uuid->bytes.data(), 16);
  return result;
}
}
