// Arrays, dictionaries, booleans and numbers.
#include <cmath>
#include <cstring>
#include <limits>

#include "cf/cf_types.h"

// Takes the vector over and adds a reference of its own to the elements, so the caller keeps, and
// still has to release, the references it passed in.
KestruneCFArray::KestruneCFArray(std::vector<CFTypeRef> values)
    : Object(kestrune::cf::kArrayType), values(std::move(values)) {
  // The parameter of the same name was moved from in the initialiser list; without `this->` the
  // loop would walk the emptied vector and retain nothing.
  for (CFTypeRef value : this->values) CFRetain(value);
}

// Balances the constructor's retains. An element whose last reference was the array's is deleted
// here, which for nested collections releases their contents in turn.
KestruneCFArray::~KestruneCFArray() {
  for (CFTypeRef value : values) CFRelease(value);
}

// Compares element by element in order, so [1, 2] and [2, 1] differ. The cast relies on CFEqual
// having compared the type ids first.
bool KestruneCFArray::Equals(const Object& other) const {
  const auto& right = static_cast<const KestruneCFArray&>(other).values;
  if (values.size() != right.size()) return false;
  for (size_t i = 0; i < values.size(); ++i)
    if (!CFEqual(values[i], right[i])) return false;
  return true;
}

// Stores the pairs as given and retains both halves. It does not look for equal keys;
// CFDictionaryCreate merges those beforehand.
KestruneCFDictionary::KestruneCFDictionary(std::vector<std::pair<CFTypeRef, CFTypeRef>> entries)
    : Object(kestrune::cf::kDictionaryType), entries(std::move(entries)) {
  for (auto& [key, value] : this->entries) {
    CFRetain(key);
    CFRetain(value);
  }
}

KestruneCFDictionary::~KestruneCFDictionary() {
  for (auto& [key, value] : entries) {
    CFRelease(key);
    CFRelease(value);
  }
}

// If either side is a float, both are compared as doubles, so integer 3 equals real 3.0. Two
// integers are compared exactly, without the rounding a double brings above 2^53.
bool KestruneCFNumber::Equals(const Object& other) const {
  const auto& right = static_cast<const KestruneCFNumber&>(other);
  if (is_float || right.is_float) {
    double l = is_float ? real : static_cast<double>(integer);
    double r = right.is_float ? right.real : static_cast<double>(right.integer);
    return l == r;
  }
  return integer == right.integer;
}

namespace {
const KestruneCFBoolean true_object{true};
const KestruneCFBoolean false_object{false};

// Checks the range before narrowing, so a value that does not fit leaves `out` untouched: for
// int8_t, 127 is stored and 300 returns false. The copy through memcpy puts no alignment demand on
// `out`.
template <typename T>
bool StoreInteger(long long value, void* out) {
  if (value < static_cast<long long>(std::numeric_limits<T>::min()) ||
      value > static_cast<long long>(std::numeric_limits<T>::max()))
    return false;
  T narrowed = static_cast<T>(value);
  std::memcpy(out, &narrowed, sizeof narrowed);
  return true;
}
}  // namespace

extern "C" {

// The callback tables are empty because the create functions below ignore them: elements are
// retained, released and compared as CF objects whichever table, or null, is passed.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, nullptr, nullptr, nullptr, nullptr};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,       nullptr, nullptr,
                                                                nullptr, nullptr, nullptr};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, nullptr, nullptr, nullptr,
                                                                    nullptr};
const CFBooleanRef kCFBooleanTrue = &true_object;
const CFBooleanRef kCFBooleanFalse = &false_object;

CFTypeID CFArrayGetTypeID(void) {
  return kestrune::cf::kArrayType;
}

// A null `values` is accepted with a count of 0 and gives an empty array. The caller owns the one
// reference to the result.
CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count,
                         const CFArrayCallBacks*) {
  if (count < 0 || (values == nullptr && count > 0)) return nullptr;
  std::vector<CFTypeRef> items(values, values + count);
  // Null elements must be turned away before construction, since the constructor's CFRetain aborts
  // on null. Nothing has been retained yet, so returning here leaks nothing.
  for (CFTypeRef item : items)
    if (item == nullptr) return nullptr;
  return new KestruneCFArray(std::move(items));
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  return array == nullptr ? 0 : static_cast<CFIndex>(array->values.size());
}

// The element is returned without a retain: it stays valid while the array holds it, and a caller
// that needs it longer must retain it.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  if (array == nullptr || index < 0 || static_cast<size_t>(index) >= array->values.size())
    return nullptr;
  return array->values[static_cast<size_t>(index)];
}

CFTypeID CFDictionaryGetTypeID(void) {
  return kestrune::cf::kDictionaryType;
}

// Equal keys are merged: the first key object and its position stay, and the last value wins. Keys
// {a, b, a} with values {1, 2, 3} give a=3, b=2.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values,
                                   CFIndex count, const CFDictionaryKeyCallBacks*,
                                   const CFDictionaryValueCallBacks*) {
  if (count < 0 || ((keys == nullptr || values == nullptr) && count > 0)) return nullptr;
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
  for (CFIndex i = 0; i < count; ++i) {
    if (keys[i] == nullptr || values[i] == nullptr) return nullptr;
    bool replaced = false;
    for (auto& entry : entries) {
      if (CFEqual(entry.first, keys[i])) {
        // `entries` holds no references until the dictionary is constructed, so the replaced value
        // needs no release.
        entry.second = values[i];
        replaced = true;
      }
    }
    if (!replaced) entries.emplace_back(keys[i], values[i]);
  }
  return new KestruneCFDictionary(std::move(entries));
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) {
  return dictionary == nullptr ? 0 : static_cast<CFIndex>(dictionary->entries.size());
}

// Searches linearly by CFEqual, so a distinct but equal key object finds the entry, even integer 3
// for a key stored as 3.0. The value is returned without a retain.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
  if (dictionary == nullptr || key == nullptr) return nullptr;
  for (const auto& [k, v] : dictionary->entries)
    if (CFEqual(k, key)) return v;
  return nullptr;
}

CFTypeID CFBooleanGetTypeID(void) {
  return kestrune::cf::kBooleanType;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  return boolean != nullptr && boolean->value ? TRUE : FALSE;
}

CFTypeID CFNumberGetTypeID(void) {
  return kestrune::cf::kNumberType;
}

// `type` decides how many bytes are read from `value`. Integers are widened to one signed field
// and floats to double, so the original width is not remembered. Other types give null.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
  if (value == nullptr) return nullptr;
  switch (type) {
    case kCFNumberSInt8Type:
      return new KestruneCFNumber(false, *static_cast<const int8_t*>(value), 0);
    case kCFNumberSInt16Type:
      return new KestruneCFNumber(false, *static_cast<const int16_t*>(value), 0);
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return new KestruneCFNumber(false, *static_cast<const int32_t*>(value), 0);
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType:
      return new KestruneCFNumber(false, *static_cast<const int64_t*>(value), 0);
    case kCFNumberFloat32Type:
      return new KestruneCFNumber(true, 0, *static_cast<const float*>(value));
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      return new KestruneCFNumber(true, 0, *static_cast<const double*>(value));
    default:
      return nullptr;
  }
}

// Floating-point requests succeed for any number, rounding if needed. Integer requests succeed
// only without loss: 2.0 read as SInt8 gives 2, while 2.5 or 300 returns FALSE and leaves `value`
// unwritten.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
  if (number == nullptr || value == nullptr) return FALSE;
  if (type == kCFNumberFloat32Type || type == kCFNumberFloat64Type || type == kCFNumberDoubleType) {
    double real = number->is_float ? number->real : static_cast<double>(number->integer);
    if (type == kCFNumberFloat32Type) {
      float narrowed = static_cast<float>(real);
      std::memcpy(value, &narrowed, sizeof narrowed);
    } else {
      std::memcpy(value, &real, sizeof real);
    }
    return TRUE;
  }
  long long integer = number->integer;
  if (number->is_float) {
    // Infinity equals its own truncation, so it takes the isfinite test to reject it; 2.5
    // truncates to 2 and fails the comparison.
    if (!std::isfinite(number->real) || std::trunc(number->real) != number->real) return FALSE;
    integer = static_cast<long long>(number->real);
  }
  switch (type) {
    case kCFNumberSInt8Type:
      return StoreInteger<int8_t>(integer, value) ? TRUE : FALSE;
    case kCFNumberSInt16Type:
      return StoreInteger<int16_t>(integer, value) ? TRUE : FALSE;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return StoreInteger<int32_t>(integer, value) ? TRUE : FALSE;
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType:
      return StoreInteger<int64_t>(integer, value) ? TRUE : FALSE;
    default:
      return FALSE;
  }
}
}
