// The object tree read through the interface table: every property's size and value, the
// addresses each object refuses, the size-then-data protocol and the string references.
#include <cmath>
#include <cstring>
#include <string>

#include "DriverFixture.h"

namespace {

constexpr UInt32 kGlob = kAudioObjectPropertyScopeGlobal;
constexpr UInt32 kInpt = kAudioObjectPropertyScopeInput;
constexpr UInt32 kOutp = kAudioObjectPropertyScopeOutput;
// Being constexpr, this lets a selector be built at compile time from four readable characters.
// The characters go in the order in which the code is read, and a three-letter code needs its
// trailing space, as in 'uid ' and 'pft '.
constexpr UInt32 F(char a, char b, char c, char d) {
  return KESTRUNE_FOURCC(a, b, c, d);
}

// Copies the string out as UTF-8 and leaves the caller's reference alone. The text must fit in 255
// bytes plus the terminator, or the conversion reports false. The check is an EXPECT because the
// ASSERT macros return without a value and so cannot be used in a function that returns a string.
std::string Text(CFStringRef string) {
  char buffer[256] = {};
  EXPECT_TRUE(CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8));
  return buffer;
}

// One property that fits in four bytes. A row has no element field, so the lookups take the
// default element of Address and GetU32.
struct U32Case {
  AudioObjectID object;
  UInt32 selector;
  UInt32 scope;
  UInt32 expected;
};

// The tables below rely on a fixed set of object IDs: 1 is the plug-in, 2 its device, 3 the input
// stream and 4 the output stream. Controls 5 and 6 are volume and mute on the input side, 7 and 8
// the same on the output side. Renumbering an object means changing rows in nearly every test
// here.
class PropertyTableTest : public DriverTest {};

// Class codes, flags, counts and one-entry object lists can share this table because each answer
// is exactly four bytes. The stream list 'stm#' therefore appears only for the input scope (3) and
// the output scope (4); in the global scope it holds two IDs, takes 8 bytes and is checked in
// DeviceListsDependOnScope.
TEST_F(PropertyTableTest, ScalarPropertiesAnswerTheirFixedValuesInEveryScope) {
  const U32Case cases[] = {
      {1, F('b', 'c', 'l', 's'), kGlob, F('a', 'o', 'b', 'j')},
      {1, F('c', 'l', 'a', 's'), kGlob, F('a', 'p', 'l', 'g')},
      {1, F('s', 't', 'd', 'v'), kGlob, 0},
      {1, F('d', 'e', 'v', '#'), kGlob, 2},
      {1, F('u', 'i', 'd', 'b'), kGlob, 0},
      {1, F('u', 'i', 'd', 'c'), kGlob, 0},
      {2, F('c', 'l', 'a', 's'), kInpt, F('a', 'd', 'e', 'v')},
      {2, F('s', 't', 'd', 'v'), kOutp, 1},
      {2, F('t', 'r', 'a', 'n'), kGlob, F('v', 'i', 'r', 't')},
      {2, F('a', 'k', 'i', 'n'), kGlob, 2},
      {2, F('c', 'l', 'k', 'd'), kGlob, 0},
      {2, F('l', 'i', 'v', 'n'), kInpt, 1},
      {2, F('g', 'o', 'i', 'n'), kGlob, 0},
      {2, F('d', 'f', 'l', 't'), kInpt, 0},
      {2, F('d', 'f', 'l', 't'), kOutp, 0},
      {2, F('s', 'f', 'l', 't'), kGlob, 0},
      {2, F('l', 't', 'n', 'c'), kInpt, 0},
      {2, F('s', 'a', 'f', 't'), kOutp, 0},
      {2, F('h', 'i', 'd', 'n'), kGlob, 0},
      {2, F('c', 'l', 'o', 'k'), kGlob, F('r', 'a', 'w', 'w')},
      {2, F('c', 's', 't', 'b'), kGlob, 1},
      {2, F('r', 'i', 'n', 'g'), kGlob, 16384},
      {2, F('s', 't', 'm', '#'), kInpt, 3},
      {2, F('s', 't', 'm', '#'), kOutp, 4},
      {2, F('k', 't', 'i', 'n'), kInpt, 0},
      {2, F('k', 't', 'i', 'n'), kGlob, 0},
      {3, F('b', 'c', 'l', 's'), kGlob, F('a', 'o', 'b', 'j')},
      {3, F('c', 'l', 'a', 's'), kGlob, F('a', 's', 't', 'r')},
      {3, F('s', 't', 'd', 'v'), kGlob, 2},
      {3, F('s', 'a', 'c', 't'), kGlob, 1},
      {3, F('s', 'd', 'i', 'r'), kGlob, 1},
      {4, F('s', 'd', 'i', 'r'), kGlob, 0},
      {3, F('t', 'e', 'r', 'm'), kGlob, F('m', 'i', 'c', 'r')},
      {4, F('t', 'e', 'r', 'm'), kGlob, F('s', 'p', 'k', 'r')},
      {4, F('s', 'c', 'h', 'n'), kGlob, 1},
      {4, F('l', 't', 'n', 'c'), kGlob, 0},
      {5, F('b', 'c', 'l', 's'), kGlob, F('l', 'e', 'v', 'l')},
      {5, F('c', 'l', 'a', 's'), kGlob, F('v', 'l', 'm', 'e')},
      {6, F('b', 'c', 'l', 's'), kGlob, F('t', 'o', 'g', 'l')},
      {8, F('c', 'l', 'a', 's'), kGlob, F('m', 'u', 't', 'e')},
      {7, F('s', 't', 'd', 'v'), kGlob, 2},
      {5, F('c', 's', 'c', 'p'), kGlob, kInpt},
      {6, F('c', 's', 'c', 'p'), kGlob, kInpt},
      {7, F('c', 's', 'c', 'p'), kGlob, kOutp},
      {8, F('c', 's', 'c', 'p'), kGlob, kOutp},
      {8, F('c', 'e', 'l', 'm'), kGlob, 0},
      {6, F('b', 'c', 'v', 'l'), kGlob, 0},
  };
  for (const U32Case& c : cases) {
    // std::hex stays in force once set, so the scope is printed in hex as well, while the object,
    // written before it, stays decimal.
    SCOPED_TRACE(testing::Message() << "object " << c.object << " selector " << std::hex
                                    << c.selector << " scope " << c.scope);
    const AudioObjectPropertyAddress address = Address(c.selector, c.scope);
    EXPECT_TRUE(Table().HasProperty(driver_, c.object, 100, &address));
    // Starting from 0 makes a call that reports success without filling in the size fail the check
    // for 4.
    UInt32 size = 0;
    // A failed ASSERT leaves the whole test, so the rows after it are not tried. A failed EXPECT
    // lets the loop go on.
    ASSERT_EQ(Table().GetPropertyDataSize(driver_, c.object, 100, &address, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(GetU32(c.object, c.selector, c.scope), c.expected);
  }
}

// Unlike U32Case this carries an element, because channel names live on elements 1 and 2 while the
// other strings sit on element 0. The scope is global in all rows.
struct StringCase {
  AudioObjectID object;
  UInt32 selector;
  UInt32 element;
  const char* expected;
};

TEST_F(PropertyTableTest, StringPropertiesHandTheCallerOneReference) {
  const StringCase cases[] = {
      {1, F('l', 'm', 'a', 'k'), 0, "Kestrune"},
      {1, F('p', 'i', 'i', 'd'), 0, "app.kestrune.audio.driver"},
      {1, F('r', 's', 'r', 'c'), 0, ""},
      {2, F('l', 'n', 'a', 'm'), 0, "Kestrune Microphone"},
      {2, F('l', 'm', 'o', 'd'), 0, "Kestrune Microphone"},
      {2, F('l', 'm', 'a', 'k'), 0, "Kestrune"},
      {2, F('u', 'i', 'd', ' '), 0, "app.kestrune.virtual-mic"},
      {2, F('m', 'u', 'i', 'd'), 0, "app.kestrune.virtual-mic.model"},
      {2, F('c', 'a', 'p', 'p'), 0, "com.apple.audio.AudioMIDISetup"},
      {3, F('l', 'n', 'a', 'm'), 0, "Kestrune Microphone Input"},
      {4, F('l', 'n', 'a', 'm'), 0, "Kestrune Microphone Output"},
      {3, F('l', 'c', 'h', 'n'), 1, "Channel 1"},
      {4, F('l', 'c', 'h', 'n'), 2, "Channel 2"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.expected);
    CFStringRef value = nullptr;
    UInt32 size = 0;
    // The data returned is the reference itself, so the buffer is one pointer wide and the size
    // says nothing about the length of the text.
    ASSERT_EQ(Get(c.object, Address(c.selector, kGlob, c.element), sizeof value, &value, &size), 0);
    ASSERT_EQ(size, sizeof(CFStringRef));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(Text(value), c.expected);
    // Each read hands out a reference of its own; both are released below.
    CFStringRef again = nullptr;
    ASSERT_EQ(Get(c.object, Address(c.selector, kGlob, c.element), sizeof again, &again), 0);
    // This compares pointers, not text: two reads must return the same string object. A driver
    // that built a new, equal string for each read would fail here.
    EXPECT_EQ(again, value);
    CFRelease(again);
    CFRelease(value);
  }
}

TEST_F(PropertyTableTest, ArrayPropertiesHaveTheirWholeSizeAndContent) {
  Float64 rates[8] = {};
  UInt32 size = 0;
  // The list is made of minimum and maximum pairs, 16 bytes each. A discrete rate has both ends
  // equal, which is why each of the four rates appears twice: 4 x 16 = 64 bytes.
  ASSERT_EQ(Get(2, Address(F('n', 's', 'r', '#')), sizeof rates, rates, &size), 0);
  EXPECT_EQ(size, 64u);
  const Float64 expectedRates[8] = {16000, 16000, 24000, 24000, 44100, 44100, 48000, 48000};
  EXPECT_EQ(std::memcmp(rates, expectedRates, sizeof rates), 0);

  EXPECT_EQ(GetF64(2, F('n', 's', 'r', 't')), 48000.0);

  UInt32 pair[2] = {};
  ASSERT_EQ(Get(2, Address(F('d', 'c', 'h', '2'), kInpt), sizeof pair, pair, &size), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(pair[0], 1u);
  EXPECT_EQ(pair[1], 2u);

  // These words are an AudioChannelLayout seen as raw integers: a 12-byte header (tag, bitmap,
  // description count) followed by 20 bytes per channel (label, flags, three coordinates). Two
  // channels give 12 + 2 x 20 = 52 bytes, or 13 words.
  UInt32 layout[13];
  // Most of the expected words are 0, so the buffer starts as all ones. A field the driver forgot
  // to write then shows up as 0xFFFFFFFF instead of passing by luck.
  std::memset(layout, 0xFF, sizeof layout);
  ASSERT_EQ(Get(2, Address(F('s', 'r', 'n', 'd'), kOutp), sizeof layout, layout, &size), 0);
  EXPECT_EQ(size, 52u);
  // Tag 0 means that the descriptions define the layout, and the count is 2. The first description
  // starts at word 3 with label 1 (left), the second at word 8 with label 2 (right).
  const UInt32 expectedLayout[13] = {0, 0, 2, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(layout, expectedLayout, sizeof layout), 0);

  // These limits are in decibels and are the same ones to which
  // LevelConversionsWorkInTheCallersBuffer expects values to be clamped.
  AudioValueRange range{};
  ASSERT_EQ(Get(5, Address(F('l', 'c', 'd', 'r')), sizeof range, &range, &size), 0);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(range.mMinimum, -96.0);
  EXPECT_EQ(range.mMaximum, 0.0);
}

// Virtual and physical format must agree on both streams. The byte counts follow from the layout:
// 2 interleaved channels x 32 bits is 8 bytes per frame, and with one frame per packet the packet
// is 8 bytes too. Flags 9 is float (1) plus packed (8). A change to the channel count or sample
// type has to move all these fields together.
TEST_F(PropertyTableTest, StreamFormatsDescribeStereoFloatAtTheDeviceRate) {
  for (const UInt32 selector : {F('s', 'f', 'm', 't'), F('p', 'f', 't', ' ')}) {
    for (const AudioObjectID stream : {3u, 4u}) {
      AudioStreamBasicDescription format{};
      UInt32 size = 0;
      ASSERT_EQ(Get(stream, Address(selector), sizeof format, &format, &size), 0);
      EXPECT_EQ(size, 40u);
      EXPECT_EQ(format.mSampleRate, 48000.0);
      EXPECT_EQ(format.mFormatID, F('l', 'p', 'c', 'm'));
      EXPECT_EQ(format.mFormatFlags, 9u);
      EXPECT_EQ(format.mBytesPerPacket, 8u);
      EXPECT_EQ(format.mFramesPerPacket, 1u);
      EXPECT_EQ(format.mBytesPerFrame, 8u);
      EXPECT_EQ(format.mChannelsPerFrame, 2u);
      EXPECT_EQ(format.mBitsPerChannel, 32u);
      EXPECT_EQ(format.mReserved, 0u);
    }
  }
  // An entry is a 40-byte format plus a 16-byte rate range, 56 bytes in all, so four entries take
  // 224.
  AudioStreamRangedDescription formats[4] = {};
  UInt32 size = 0;
  ASSERT_EQ(Get(4, Address(F('p', 'f', 't', 'a')), sizeof formats, formats, &size), 0);
  EXPECT_EQ(size, 224u);
  const Float64 rates[4] = {16000, 24000, 44100, 48000};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(formats[i].mFormat.mSampleRate, rates[i]);
    EXPECT_EQ(formats[i].mFormat.mChannelsPerFrame, 2u);
    EXPECT_EQ(formats[i].mSampleRateRange.mMinimum, rates[i]);
    EXPECT_EQ(formats[i].mSampleRateRange.mMaximum, rates[i]);
  }
  // A fixed-size array is never truncated.
  ASSERT_EQ(Get(3, Address(F('s', 'f', 'm', 'a')), 223, formats, &size),
            kAudioHardwareBadPropertySizeError);
  // The 223 bytes offered are one short. A list that allowed partial answers would have returned
  // three whole entries, 168 bytes, with success.
  EXPECT_EQ(size, 224u);
}

struct ListCase {
  UInt32 scope;
  std::vector<UInt32> qualifier;
  UInt32 qualifierBytes;  // the size passed, which may cut the last class ID short
  std::vector<AudioObjectID> expected;
};

TEST_F(PropertyTableTest, OwnedObjectListsFilterByClass) {
  // The vector comparison below also fixes the order: IDs come back ascending, whatever the order
  // of the classes in the qualifier. Asking for 'vlme' then 'mute' gives 5, 6, 7, 8 and not 5, 7,
  // 6, 8.
  const std::vector<AudioObjectID> all = {3, 4, 5, 6, 7, 8};
  // A class matches through its base classes, so 'levl' finds the volume controls, 'actl' all four
  // controls and 'aobj' everything. Only whole class IDs count: 7 bytes hold one ID, so the 'astr'
  // after 'mute' is ignored and the result is 6 and 8. With 2 bytes there is no whole ID, which
  // means no filter rather than an empty result.
  const ListCase cases[] = {
      {kGlob, {}, 0, all},
      {kGlob, {F('a', 'c', 't', 'l')}, 4, {5, 6, 7, 8}},
      {kGlob, {F('l', 'e', 'v', 'l')}, 4, {5, 7}},
      {kGlob, {F('t', 'o', 'g', 'l')}, 4, {6, 8}},
      {kGlob, {F('a', 's', 't', 'r')}, 4, {3, 4}},
      {kGlob, {F('a', 'o', 'b', 'j')}, 4, all},
      {kGlob, {F('a', 'd', 'e', 'v')}, 4, {}},
      {kGlob, {F('v', 'l', 'm', 'e'), F('m', 'u', 't', 'e')}, 8, {5, 6, 7, 8}},
      {kGlob, {F('m', 'u', 't', 'e'), F('a', 's', 't', 'r')}, 7, {6, 8}},
      {kGlob, {F('a', 'd', 'e', 'v')}, 2, all},
      {kInpt, {}, 0, {3, 5, 6}},
      {kOutp, {F('l', 'e', 'v', 'l')}, 4, {7}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "scope " << c.scope << " qualifier bytes " << c.qualifierBytes);
    const AudioObjectPropertyAddress address = Address(F('o', 'w', 'n', 'd'), c.scope);
    // data() on an empty vector may or may not be null, so the unfiltered rows pass null
    // explicitly.
    const void* qualifier = c.qualifier.empty() ? nullptr : c.qualifier.data();
    UInt32 size = 99;
    // The size query gets the same qualifier as the read, since the filter decides how many IDs
    // there are. The two answers must agree for the size-then-data protocol to work.
    ASSERT_EQ(
        Table().GetPropertyDataSize(driver_, 2, 100, &address, c.qualifierBytes, qualifier, &size),
        0);
    EXPECT_EQ(size, 4 * c.expected.size());
    // Six IDs is the longest possible answer here, the unfiltered global list. Another owned
    // object would need a larger array.
    AudioObjectID ids[6] = {};
    ASSERT_EQ(Get(2, address, sizeof ids, ids, &size, 100, c.qualifierBytes, qualifier), 0);
    EXPECT_EQ(std::vector<AudioObjectID>(ids, ids + size / 4), c.expected);
  }
  // The plug-in owns the device alone; a device filter keeps it, a stream filter does not.
  const UInt32 deviceClass = F('a', 'd', 'e', 'v');
  const UInt32 streamClass = F('a', 's', 't', 'r');
  AudioObjectID id = 0;
  UInt32 size = 0;
  ASSERT_EQ(Get(1, Address(F('o', 'w', 'n', 'd')), 4, &id, &size, 100, 4, &deviceClass), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(id, 2u);
  // A filter that matches nothing is a success with size 0, not an error. The size is what tells
  // the caller so; id was already filled by the read above.
  ASSERT_EQ(Get(1, Address(F('o', 'w', 'n', 'd')), 4, &id, &size, 100, 4, &streamClass), 0);
  EXPECT_EQ(size, 0u);
}

// The global list is the input list followed by the output list: controls 5, 6 and then 7, 8. The
// ids array is reused between reads, so only the first size / 4 entries belong to the latest
// answer.
TEST_F(PropertyTableTest, DeviceListsDependOnScope) {
  AudioObjectID ids[4] = {};
  UInt32 size = 0;
  ASSERT_EQ(Get(2, Address(F('s', 't', 'm', '#')), sizeof ids, ids, &size), 0);
  EXPECT_EQ(std::vector<AudioObjectID>(ids, ids + size / 4), (std::vector<AudioObjectID>{3, 4}));
  ASSERT_EQ(Get(2, Address(F('c', 't', 'r', 'l')), sizeof ids, ids, &size), 0);
  EXPECT_EQ(std::vector<AudioObjectID>(ids, ids + size / 4),
            (std::vector<AudioObjectID>{5, 6, 7, 8}));
  ASSERT_EQ(Get(2, Address(F('c', 't', 'r', 'l'), kInpt), sizeof ids, ids, &size), 0);
  EXPECT_EQ(std::vector<AudioObjectID>(ids, ids + size / 4), (std::vector<AudioObjectID>{5, 6}));
  ASSERT_EQ(Get(2, Address(F('c', 't', 'r', 'l'), kOutp), sizeof ids, ids, &size), 0);
  EXPECT_EQ(std::vector<AudioObjectID>(ids, ids + size / 4), (std::vector<AudioObjectID>{7, 8}));
}

TEST_F(PropertyTableTest, EmptyPlugInListsSucceedWithoutWriting) {
  for (const UInt32 selector : {F('b', 'o', 'x', '#'), F('c', 'l', 'k', '#')}) {
    const AudioObjectPropertyAddress address = Address(selector);
    // A nonzero start proves that the driver writes the 0 itself.
    UInt32 size = 99;
    ASSERT_EQ(Table().GetPropertyDataSize(driver_, 1, 100, &address, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 0u);
    UInt32 untouched = 0xABCDEF01;
    ASSERT_EQ(Get(1, address, 0, &untouched, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(untouched, 0xABCDEF01u);
  }
}

// An answer of 0 is the unknown object. A UID that does not match and a malformed qualifier both
// give that answer with a success status, so callers must look at the ID and not at the status.
TEST_F(PropertyTableTest, TranslateUidToDeviceAnswersOnlyTheExactUid) {
  CFStringRef exact =
      CFStringCreateWithCString(nullptr, "app.kestrune.virtual-mic", kCFStringEncodingUTF8);
  CFStringRef upper =
      CFStringCreateWithCString(nullptr, "APP.KESTRUNE.VIRTUAL-MIC", kCFStringEncodingUTF8);
  CFStringRef other = CFStringCreateWithCString(nullptr, "builtin-mic", kCFStringEncodingUTF8);
  CFStringRef none = nullptr;
  CFUUIDRef notAString = CFUUIDCreate(nullptr);
  // The qualifier points to a variable holding the reference, hence &exact rather than exact. The
  // untyped pointer also lets a row pass something that is not a string.
  struct Case {
    const void* qualifier;
    UInt32 size;
    AudioObjectID expected;
  };
  // The size must be exactly one pointer, so 4 and 16 fail even with the right string behind them.
  // &none is a valid pointer to a null reference, while nullptr is no qualifier at all. The UUID
  // row requires the driver to check the type before it compares the object as a string.
  const Case cases[] = {
      {&exact, 8, 2}, {&upper, 8, 0},  {&other, 8, 0},  {&none, 8, 0},
      {&exact, 4, 0}, {&exact, 16, 0}, {nullptr, 8, 0}, {&notAString, 8, 0},
  };
  for (const Case& c : cases) {
    // 77 is no object in the tree, so a device left unwritten cannot pass for either expected
    // answer.
    AudioObjectID device = 77;
    ASSERT_EQ(Get(1, Address(F('u', 'i', 'd', 'd')), 4, &device, nullptr, 100, c.size, c.qualifier),
              0);
    EXPECT_EQ(device, c.expected);
  }
  CFRelease(notAString);
  CFRelease(other);
  CFRelease(upper);
  CFRelease(exact);
}

// Used both for addresses that must be unknown and for the settable checks, which need the full
// scope and element.
struct AddressCase {
  AudioObjectID object;
  UInt32 selector;
  UInt32 scope;
  UInt32 element;
};

// The four entry points must agree: where HasProperty says false, the size, data and settable
// calls all return the unknown-property error. IsPropertySettable in particular must not answer
// success with false for an address that does not exist.
TEST_F(PropertyTableTest, AddressesOutsideTheTablesAreUnknown) {
  const AddressCase cases[] = {
      {0, F('c', 'l', 'a', 's'), kGlob, 0},  // no object 0
      {9, F('c', 'l', 'a', 's'), kGlob, 0},  // nor 9
      {1, F('c', 'l', 'a', 's'), kInpt, 0},  // plug-in: global scope only
      {1, F('c', 'l', 'a', 's'), kGlob, 1},  // main element only
      {1, F('l', 'n', 'a', 'm'), kGlob, 0},  // the plug-in has no name
      {2, F('d', 'c', 'h', '2'), kGlob, 0},  // directional scopes only
      {2, F('s', 'r', 'n', 'd'), kGlob, 0},
      {2, F('n', 's', 'r', 't'), kGlob, 1},  // device: main element only
      {2, F('n', 's', 'r', 't'), F('p', 't', 'r', 'u'), 0},
      {2, F('c', 'u', 's', 't'), kGlob, 0},  // 'ktin' is not announced
      {3, F('l', 'c', 'h', 'n'), kGlob, 0},  // channel names: elements 1 and 2 only
      {4, F('l', 'c', 'h', 'n'), kGlob, 3},
      {3, F('s', 'f', 'm', 't'), kInpt, 0},  // streams: global scope only
      {3, F('k', 't', 'i', 'n'), kGlob, 0},
      {5, F('l', 'c', 's', 'v'), kInpt, 0},  // controls: global scope only
      {6, F('b', 'c', 'v', 'l'), kInpt, 0},
      {6, F('l', 'c', 's', 'v'), kGlob, 0},  // a mute control has no level
      {7, F('b', 'c', 'v', 'l'), kGlob, 0},  // a volume control has no boolean
      {2, F('z', 'z', 'z', 'z'), kGlob, 0},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "object " << c.object << " selector " << std::hex << c.selector);
    const AudioObjectPropertyAddress address = Address(c.selector, c.scope, c.element);
    EXPECT_FALSE(Table().HasProperty(driver_, c.object, 100, &address));
    UInt32 size = 0;
    // The output arguments are valid, so a refusal can come only from the address and not from a
    // null pointer.
    UInt32 data = 0;
    Boolean settable = 0;
    EXPECT_EQ(Table().GetPropertyDataSize(driver_, c.object, 100, &address, 0, nullptr, &size),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(Get(c.object, address, sizeof data, &data), kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(Table().IsPropertySettable(driver_, c.object, 100, &address, &settable),
              kAudioHardwareUnknownPropertyError);
  }
}

TEST_F(PropertyTableTest, BadPointersAndShortBuffersFailInOrder) {
  const AudioObjectPropertyAddress rates = Address(F('n', 's', 'r', '#'));
  const AudioObjectPropertyAddress unknown = Address(F('z', 'z', 'z', 'z'));
  UInt32 size = 0;
  // This is 32 bytes, half of what the rate list needs. It starts as zeros so that a partial copy,
  // which would begin with 16000, is visible.
  Float64 buffer[4] = {};
  // A null data pointer is refused before the address is even looked up.
  EXPECT_EQ(Table().GetPropertyData(driver_, 2, 100, &unknown, 0, nullptr, 64, &size, nullptr),
            kAudioHardwareBadPropertySizeError);
  // From this call on, one argument at a time is null and the rest are valid, which ties the error
  // to that argument. A null size, address or driver is a bad object, unlike the null data pointer
  // above.
  EXPECT_EQ(Table().GetPropertyData(driver_, 2, 100, &rates, 0, nullptr, 64, nullptr, buffer),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(Table().GetPropertyData(driver_, 2, 100, nullptr, 0, nullptr, 64, &size, buffer),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(Table().GetPropertyData(nullptr, 2, 100, &rates, 0, nullptr, 64, &size, buffer),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(Table().GetPropertyDataSize(driver_, 2, 100, &rates, 0, nullptr, nullptr),
            kAudioHardwareBadObjectError);
  // Too small: the size is reported, nothing written.
  size = 0;
  // The size is reset first, so the 64 can come only from this failed call. A caller can use it to
  // allocate enough and try again.
  EXPECT_EQ(Get(2, rates, 32, buffer, &size), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(buffer[0], 0.0);

  // HasProperty has no status to return, so null arguments simply read as false.
  EXPECT_FALSE(Table().HasProperty(nullptr, 2, 100, &rates));
  EXPECT_FALSE(Table().HasProperty(driver_, 2, 100, nullptr));
  Boolean settable = 0;
  EXPECT_EQ(Table().IsPropertySettable(driver_, 2, 100, &rates, nullptr),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(Table().IsPropertySettable(nullptr, 2, 100, &rates, &settable),
            kAudioHardwareBadObjectError);
}

TEST_F(PropertyTableTest, ExactlyTheDocumentedPropertiesAreSettable) {
  const AddressCase settable[] = {
      {2, F('n', 's', 'r', 't'), kGlob, 0}, {2, F('n', 's', 'r', 't'), kInpt, 0},
      {3, F('p', 'f', 't', ' '), kGlob, 0}, {4, F('s', 'f', 'm', 't'), kGlob, 0},
      {5, F('l', 'c', 's', 'v'), kGlob, 0}, {7, F('l', 'c', 'd', 'v'), kGlob, 0},
      {6, F('b', 'c', 'v', 'l'), kGlob, 0}, {8, F('b', 'c', 'v', 'l'), kGlob, 0},
  };
  // These properties exist but are read-only. They must succeed with a false answer, in contrast
  // to the unknown addresses, which fail.
  const AddressCase fixed[] = {
      {1, F('d', 'e', 'v', '#'), kGlob, 0}, {2, F('l', 'n', 'a', 'm'), kGlob, 0},
      {2, F('k', 't', 'i', 'n'), kInpt, 0}, {3, F('s', 'f', 'm', 'a'), kGlob, 0},
      {5, F('l', 'c', 'd', 'r'), kGlob, 0}, {5, F('l', 'c', 's', 'd'), kGlob, 0},
      {6, F('c', 's', 'c', 'p'), kGlob, 0},
  };
  // An initializer list needs a single element type, and the two arrays differ in length, so both
  // are copied into vectors before being paired with the expected answer.
  for (const auto& [cases, expected] :
       {std::pair{std::vector<AddressCase>(std::begin(settable), std::end(settable)), true},
        std::pair{std::vector<AddressCase>(std::begin(fixed), std::end(fixed)), false}}) {
    for (const AddressCase& c : cases) {
      const AudioObjectPropertyAddress address = Address(c.selector, c.scope, c.element);
      // 2 counts as true below, so a call that succeeds without writing the answer is caught by
      // the read-only rows.
      Boolean out = 2;
      ASSERT_EQ(Table().IsPropertySettable(driver_, c.object, 100, &address, &out), 0);
      EXPECT_EQ(out != 0, expected)
          << "object " << c.object << " selector " << std::hex << c.selector;
    }
  }
}

// These two properties are calculations: the caller puts the input in the data buffer and the
// driver replaces it with the result. Scalar 0.1 gives 20 x log10(0.1) = -20 dB, and -20 dB gives
// 0.1 back. Out-of-range input is clamped first, so scalar 7 counts as 1 and gives 0 dB, and 12 dB
// counts as 0 dB and gives 1. NaN must come out as silence.
TEST_F(PropertyTableTest, LevelConversionsWorkInTheCallersBuffer) {
  struct Case {
    UInt32 selector;
    Float32 in;
    Float32 out;
  };
  const Case cases[] = {
      {F('l', 'c', 's', 'd'), 1.0f, 0.0f},      {F('l', 'c', 's', 'd'), 0.1f, -20.0f},
      {F('l', 'c', 's', 'd'), 0.0f, -96.0f},    {F('l', 'c', 's', 'd'), 7.0f, 0.0f},
      {F('l', 'c', 'd', 's'), -20.0f, 0.1f},    {F('l', 'c', 'd', 's'), -96.0f, 0.0f},
      {F('l', 'c', 'd', 's'), 12.0f, 1.0f},     {F('l', 'c', 'd', 's'), NAN, 0.0f},
      {F('l', 'c', 'd', 's'), -INFINITY, 0.0f},
  };
  for (const Case& c : cases) {
    Float32 value = c.in;
    UInt32 size = 0;
    ASSERT_EQ(Get(7, Address(c.selector), sizeof value, &value, &size), 0);
    EXPECT_EQ(size, 4u);
    // The tolerance is tight enough to test the floor. Plain conversion of -96 dB gives about
    // 0.0000158, which is more than 0.00001 away from the expected 0, so the lowest level has to
    // map to true zero.
    EXPECT_NEAR(value, c.out, 1e-5) << "input " << c.in;
  }
}

TEST_F(PropertyTableTest, FactoryAndInterfaceQueries) {
  EXPECT_EQ(KestruneAudioPlugIn_Create(nullptr, nullptr), nullptr);
  CFUUIDRef wrongType = CFUUIDCreate(nullptr);
  EXPECT_EQ(KestruneAudioPlugIn_Create(nullptr, wrongType), nullptr);
  CFRelease(wrongType);

  // Every call makes a fresh state with the table set.
  void* second = AudioServerPlugIn_Main(nullptr, kAudioServerPlugInTypeUUID);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, static_cast<void*>(driver_));
  // A driver reference is a pointer to a pointer to the function table, so the table pointer must
  // be the first member of the state.
  EXPECT_EQ(*static_cast<AudioServerPlugInDriverInterface**>(second), &gDriverInterface);

  // A made-up nonzero value shows that a failed query clears the output instead of leaving it
  // alone. It is set again before the next failing query for the same reason.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(Table().QueryInterface(second, CFUUIDGetUUIDBytes(IUnknownUUID), nullptr), E_POINTER);
  EXPECT_EQ(Table().QueryInterface(nullptr, CFUUIDGetUUIDBytes(IUnknownUUID), &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<void*>(0x1);
  // This UUID names the plug-in type handed to the factory, not an interface, so asking for it
  // must fail.
  EXPECT_EQ(Table().QueryInterface(second, CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID), &out),
            E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // Both known interfaces are the object itself and add a reference each.
  EXPECT_EQ(Table().QueryInterface(second, CFUUIDGetUUIDBytes(IUnknownUUID), &out), S_OK);
  EXPECT_EQ(out, second);
  EXPECT_EQ(Table().QueryInterface(second,
                                   CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &out),
            S_OK);
  EXPECT_EQ(out, second);
  // The count starts at 1 from the factory, the two successful queries raise it to 3 and this call
  // makes it 4. Four releases then bring it to 0. An added query above needs a matching release
  // here.
  EXPECT_EQ(Table().AddRef(second), 4u);
  EXPECT_EQ(Table().Release(second), 3u);
  EXPECT_EQ(Table().Release(second), 2u);
  EXPECT_EQ(Table().Release(second), 1u);
  // The last reference is gone, so second must not be used after this line.
  EXPECT_EQ(Table().Release(second), 0u);
  EXPECT_EQ(Table().AddRef(nullptr), 0u);
  EXPECT_EQ(Table().Release(nullptr), 0u);

  AudioObjectID device = 0;
  // Creating and destroying devices is refused outright. DestroyDevice gives the same unsupported
  // error even for a null driver, whereas Initialize reports a null driver as a bad object.
  EXPECT_EQ(Table().CreateDevice(driver_, nullptr, nullptr, &device),
            kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(Table().DestroyDevice(nullptr, 2), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(Table().Initialize(nullptr, nullptr), kAudioHardwareBadObjectError);
}

}  // namespace
