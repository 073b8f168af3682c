// Core Foundation subset: strings, UUIDs, collections and reference counting.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <kestrune_platform/tap_description.h>

#include <limits>
#include <string>

namespace {

// Exercises the Core Foundation calls the platform relies on, from text conversion and comparison
// through UUIDs, dictionaries and numbers to the tap description handle. The tests follow the
// ownership rule by name: what a Create or Copy call returns is released here, while constants and
// looked-up values are not. Retain counts serve as the evidence of who holds an object. Text is
// read back as UTF-8 through a 256-byte buffer, so strings checked that way must fit in it with
// their terminator.
std::string Utf8(CFStringRef s) {
  char buffer[256];
  EXPECT_TRUE(CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8));
  return buffer;
}

TEST(CFString, RoundTripsUtf8AndCountsUtf16Units) {
  // "é" is one UTF-16 unit, the emoji two.
  CFStringRef s =
      CFStringCreateWithCString(nullptr, "Mic \xC3\xA9 \xF0\x9F\x8E\xA4", kCFStringEncodingUTF8);
  ASSERT_NE(s, nullptr);
  // Four units for "Mic ", one for the accented letter, one for the space and two for the emoji
  // make 8, while the UTF-8 form takes 11 bytes.
  EXPECT_EQ(CFStringGetLength(s), 8);
  EXPECT_EQ(Utf8(s), "Mic \xC3\xA9 \xF0\x9F\x8E\xA4");
  char small[4];
  // Eleven bytes and a terminator do not fit in four, and the call must report that instead of
  // passing off a cut string as success.
  EXPECT_FALSE(CFStringGetCString(s, small, sizeof small, kCFStringEncodingUTF8));
  EXPECT_FALSE(CFStringGetCString(s, small, sizeof small, kCFStringEncodingASCII));
  CFRelease(s);
}

TEST(CFString, CharacterRangesOutsideTheStringCopyNothing) {
  CFStringRef s = CFStringCreateWithCString(nullptr, "abcd", kCFStringEncodingUTF8);
  const CFIndex huge = std::numeric_limits<CFIndex>::max();
  // The first range ends at 5 in a string of 4, the second is empty but starts past the end, and
  // the third starts before it. The last two overflow if location and length are simply added, so
  // a bounds check has to subtract instead.
  const CFRange ranges[] = {{1, 4}, {5, 0}, {-1, 2}, {2, huge}, {huge, 2}};
  for (const CFRange& range : ranges) {
    UniChar buffer[4] = {'x', 'x', 'x', 'x'};
    CFStringGetCharacters(s, range, buffer);
    // The buffer starts filled with a marker, so an unchanged first unit shows that the copy was
    // refused, not clipped to the part that exists.
    EXPECT_EQ(buffer[0], u'x') << range.location << "+" << range.length;
  }
  UniChar inside[2] = {};
  CFStringGetCharacters(s, CFRange{2, 2}, inside);
  EXPECT_EQ(inside[0], u'c');
  EXPECT_EQ(inside[1], u'd');
  // A UTF-16 unit needs at most three UTF-8 bytes, since a surrogate pair spends two units on four
  // bytes; 4 units therefore give 12.
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(4, kCFStringEncodingUTF8), 12);
  // Three times the largest index does not fit in CFIndex, so the size is reported as not found
  // instead of wrapping round.
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(huge, kCFStringEncodingUTF8), kCFNotFound);
  CFRelease(s);
}

TEST(CFString, RejectsMalformedUtf8) {
  // In order: a lead byte without its continuation, an overlong slash, an encoded surrogate, a
  // five-byte form and a stray continuation byte.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF8\x88\x80\x80\x80", "a\x80"}) {
    EXPECT_EQ(CFStringCreateWithCString(nullptr, bad, kCFStringEncodingUTF8), nullptr) << bad;
  }
}

TEST(CFString, ComparesExactlyWithoutOptions) {
  struct Case {
    const char* a;
    const char* b;
    CFComparisonResult plain;
    CFComparisonResult folded;
  } cases[] = {
      {"abc", "abc", kCFCompareEqualTo, kCFCompareEqualTo},
      {"abc", "ABC", kCFCompareGreaterThan, kCFCompareEqualTo},
      {"ab", "abc", kCFCompareLessThan, kCFCompareLessThan},
      {"b", "abc", kCFCompareGreaterThan, kCFCompareGreaterThan},
      {"", "", kCFCompareEqualTo, kCFCompareEqualTo},
  };
  for (const Case& c : cases) {
    CFStringRef a = CFStringCreateWithCString(nullptr, c.a, kCFStringEncodingUTF8);
    CFStringRef b = CFStringCreateWithCString(nullptr, c.b, kCFStringEncodingUTF8);
    // Without options the code units decide: lowercase a is 0x61 and uppercase A is 0x41, so "abc"
    // sorts after "ABC".
    EXPECT_EQ(CFStringCompare(a, b, 0), c.plain) << c.a << " vs " << c.b;
    EXPECT_EQ(CFStringCompare(a, b, kCFCompareCaseInsensitive), c.folded) << c.a << " vs " << c.b;
    // Equality has to agree with the plain comparison, not the folded one, so strings differing in
    // case stay distinct as dictionary keys.
    EXPECT_EQ(CFEqual(a, b) != 0, c.plain == kCFCompareEqualTo);
    CFRelease(a);
    CFRelease(b);
  }
}

TEST(CFString, PrefixTestIsCaseSensitive) {
  CFStringRef id = CFSTR("app.kestrune.voice");
  EXPECT_TRUE(CFStringHasPrefix(id, CFSTR("app.kestrune.")));
  EXPECT_TRUE(CFStringHasPrefix(id, CFSTR("")));
  EXPECT_FALSE(CFStringHasPrefix(id, CFSTR("App.kestrune.")));
  EXPECT_FALSE(CFStringHasPrefix(CFSTR("app"), CFSTR("app.kestrune.")));
}

TEST(CFRuntime, CountsReferencesAndKeepsConstantsAlive) {
  CFStringRef s = CFStringCreateWithCString(nullptr, "x", kCFStringEncodingUTF8);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRetain(s);
  EXPECT_EQ(CFGetRetainCount(s), 2);
  CFRelease(s);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(s);

  CFStringRef constant = CFSTR("constant");
  EXPECT_EQ(constant, CFSTR("constant"));  // one object per literal
  // The count of a constant is compared with itself before and after the release, because its
  // actual number is an implementation detail.
  CFIndex count = CFGetRetainCount(constant);
  CFRelease(constant);
  EXPECT_EQ(CFGetRetainCount(constant), count);
  EXPECT_EQ(Utf8(constant), "constant");
}

TEST(CFUUID, BytesStringAndEquality) {
  CFUUIDBytes bytes{0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                    0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};
  CFUUIDRef a = CFUUIDCreateFromUUIDBytes(nullptr, bytes);
  // A constant UUID belongs to the runtime and is not released by the caller, which is why b is
  // absent from the release loop at the end.
  CFUUIDRef b =
      CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9,
                                     0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB);
  EXPECT_TRUE(CFEqual(a, b));
  CFStringRef text = CFUUIDCreateString(nullptr, a);
  EXPECT_EQ(Utf8(text), "443ABAB8-E7B3-491A-B985-BEB9187030DB");
  CFUUIDRef parsed = CFUUIDCreateFromString(nullptr, text);
  ASSERT_NE(parsed, nullptr);
  EXPECT_TRUE(CFEqual(parsed, a));
  CFUUIDBytes back = CFUUIDGetUUIDBytes(parsed);
  EXPECT_EQ(back.byte0, 0x44);
  EXPECT_EQ(back.byte15, 0xDB);

  CFUUIDRef random1 = CFUUIDCreate(nullptr);
  CFUUIDRef random2 = CFUUIDCreate(nullptr);
  EXPECT_FALSE(CFEqual(random1, random2));
  EXPECT_EQ(CFUUIDGetUUIDBytes(random1).byte6 >> 4, 4);  // version 4
  EXPECT_FALSE(CFEqual(random1, text));                  // different types never equal

  // One digit short, 35 characters where 36 are needed; the next case has the right length but a
  // letter in place of the first hyphen.
  EXPECT_EQ(CFUUIDCreateFromString(nullptr, CFSTR("443ABAB8-E7B3-491A-B985-BEB9187030D")), nullptr);
  EXPECT_EQ(CFUUIDCreateFromString(nullptr, CFSTR("443ABAB8xE7B3-491A-B985-BEB9187030DB")),
            nullptr);
  for (CFTypeRef o :
       {CFTypeRef(a), CFTypeRef(text), CFTypeRef(parsed), CFTypeRef(random1), CFTypeRef(random2)})
    CFRelease(o);
}

TEST(CFCollections, DictionaryHoldsItsValues) {
  CFStringRef value = CFStringCreateWithCString(nullptr, "v", kCFStringEncodingUTF8);
  const void* keys[] = {CFSTR("name"), CFSTR("private")};
  const void* values[] = {value, kCFBooleanTrue};
  CFDictionaryRef dict = CFDictionaryCreate(
      nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // One reference is the creator's and the other was taken by the dictionary through its value
  // callbacks. Releasing the dictionary gives the second one back.
  EXPECT_EQ(CFGetRetainCount(value), 2);
  // A separately created string with the same text, so a lookup by pointer alone would miss the
  // entry.
  CFStringRef lookup = CFStringCreateWithCString(nullptr, "name", kCFStringEncodingUTF8);
  EXPECT_EQ(CFDictionaryGetValue(dict, lookup), value);  // found by equality, not identity
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("missing")), nullptr);
  // Values come out of the dictionary borrowed, so nothing is released for them.
  EXPECT_TRUE(CFBooleanGetValue(static_cast<CFBooleanRef>(CFDictionaryGetValue(dict, keys[1]))));
  CFRelease(dict);
  EXPECT_EQ(CFGetRetainCount(value), 1);
  CFRelease(value);
  CFRelease(lookup);
}

TEST(CFCollections, NumbersConvertOnlyWhenExact) {
  int32_t v = 300;
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
  int16_t out16 = 0;
  int8_t out8 = 0;
  double real = 0;
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt16Type, &out16));
  EXPECT_EQ(out16, 300);
  // 300 fits in 16 bits but exceeds 127, the most a signed byte holds, so the conversion reports
  // failure.
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt8Type, &out8));
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberFloat64Type, &real));
  EXPECT_EQ(real, 300.0);
  CFRelease(n);
}

TEST(TapDescription, IsACountedCFObjectWithItsOwnUuid) {
  using kestrune::platform::TapDescription;
  TapDescription tap = TapDescription::ExcludingProcesses({7, 9}, CFSTR("out"), 0);
  EXPECT_TRUE(tap.isExclusive());
  EXPECT_EQ(tap.processes(), (std::vector<AudioObjectID>{7, 9}));
  TapDescription other = TapDescription::WithProcesses({}, nullptr, 0);
  CFUUIDRef a = tap.copyUUID();
  CFUUIDRef b = other.copyUUID();
  EXPECT_FALSE(CFEqual(a, b));
  CFRelease(b);
  EXPECT_EQ(other.copyDeviceUID(), nullptr);
  // The native object is the CF object the hardware calls take; handles count references on it.
  EXPECT_EQ(CFGetRetainCount(tap.native()), 1);
  {
    // Copying the handle shares the native object and adds a reference; leaving the block drops
    // it. The name set through the copy is therefore visible through the original.
    TapDescription copy = tap;
    EXPECT_EQ(copy.native(), tap.native());
    EXPECT_EQ(CFGetRetainCount(tap.native()), 2);
    copy.setName(CFSTR("shared"));
  }
  EXPECT_EQ(CFGetRetainCount(tap.native()), 1);
  CFStringRef name = tap.copyName();
  EXPECT_TRUE(CFEqual(name, CFSTR("shared")));
  CFRelease(name);
  // A copied UUID stays valid after the description takes another one.
  tap.setUUID(b = CFUUIDCreate(nullptr));
  CFRelease(b);
  CFStringRef text = CFUUIDCreateString(nullptr, a);
  // Thirty-two hexadecimal digits and four hyphens.
  EXPECT_EQ(CFStringGetLength(text), 36);
  CFRelease(text);
  CFRelease(a);
  EXPECT_FALSE(TapDescription());
  EXPECT_EQ(TapDescription().native(), nullptr);
}

}  // namespace
