// The object model on plain facts, without a world: every kind of object answers the common
// properties through the one property path, and a property fault is counted once per call.
#include "objects/object_model.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <kestrune_platform/tap_description.h>

#include <set>
#include <string>

#include "cf/cf_types.h"
#include "kestrune_common/annotated_mutex.h"
#include "objects/hosted_objects.h"

namespace kestrune::platform::test {
namespace {

// A selector that none of the object kinds below has, for checking that they all refuse it alike.
constexpr AudioObjectPropertySelector kNoSuchProperty = KESTRUNE_FOURCC('n', 'o', 'n', 'e');
constexpr pid_t kPlayer = 4242;  // listed without a process behind it: the facts say it plays

// Lists one device and one process but claims two of each, so the model makes up the difference: 2
// - 1 = 1 filler of each kind, found at index 1 of its list behind the listed one. The fixture
// relies on that order.
std::shared_ptr<const MachineFacts> Facts() {
  auto facts = std::make_shared<MachineFacts>();
  facts->name = "Test Machine";
  DeviceFacts speakers;
  speakers.uid = "spk";
  speakers.name = "Speakers";
  // Setting a format gives the speakers an output side. No input is set, so the stream the fixture
  // looks up for "spk" is the output one.
  speakers.output = StreamFormat{};
  facts->devices.push_back(speakers);
  facts->default_output = "spk";
  ProcessFacts player;
  player.pid = kPlayer;
  player.bundle_id = "com.example.player";
  facts->processes.push_back(player);
  facts->device_list_length = 2;   // one filler device
  facts->process_list_length = 2;  // one filler process
  return facts;
}

// An object model holding one of each kind of object.
class ObjectModelTest : public ::testing::Test {
 protected:
  ObjectModelTest() : model_(mutex_, switches_, {[](AudioObjectID) { return false; }, [] {}}) {
    // An empty table means a world with no faults switched on. Without a table, Check would answer
    // kAudioHardwareNotRunningError.
    switches_.Replace(std::make_shared<FaultSwitches::Table>());
    // Held to the end of the constructor, because the Locked methods and the tables filled in
    // below need the mutex. The facts go in first, since the ids read next come from them.
    LockGuard lock(mutex_);
    model_.SetFactsLocked(Facts());
    device_ = model_.DeviceListLocked({})[0];
    filler_device_ = model_.DeviceListLocked({})[1];
    stream_ = model_.table().StreamId("spk", false);
    process_ = model_.ProcessListLocked()[0];
    filler_process_ = model_.ProcessListLocked()[1];

    // The facts list no taps or aggregates, so these are entered by hand: an id, a reference in
    // the object table that gives its kind, and a record under the same id. The tap comes after
    // the process lookup because its description names process_.
    TapDescription description = TapDescription::StereoMixdownOfProcesses({process_});
    description.setName(CFSTR("Tap"));
    TapRecord tap;
    tap.name = "Tap";
    tap.description = TapDescriptionObject::FromNative(description.native());
    // The record stays in the model after the local description goes at the end of this
    // constructor, so the native object needs a reference that lasts beyond it.
    CFRetain(description.native());
    tap_ = AllocateObjectIds(1);
    model_.table().refs()[tap_] = ObjectRef::Of(ObjectKind::kTap);
    model_.taps()[tap_] = tap;

    // Reserves two consecutive ids and returns the first: if that is 40, the aggregate is 40 and
    // its stream 41.
    aggregate_ = AllocateObjectIds(2);
    aggregate_stream_ = aggregate_ + 1;
    model_.table().refs()[aggregate_] = ObjectRef::Of(ObjectKind::kAggregate, "agg");
    ObjectRef stream = ObjectRef::Of(ObjectKind::kAggregateStream, "agg", true);
    // The stream has to answer with its aggregate as owner, so the reference carries the
    // aggregate's id as well as its uid.
    stream.owner = aggregate_;
    model_.table().refs()[aggregate_stream_] = stream;
    model_.aggregates()[aggregate_] = {"agg", "Aggregate", false, tap_, aggregate_stream_};
  }

  // T has to be the type the property is stored as, since its size is passed as the buffer's size
  // and the answer is written straight into value. Call it without holding mutex_, as the tests
  // do.
  template <typename T>
  OSStatus Read(AudioObjectID object, AudioObjectPropertySelector selector, T& value) {
    AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    UInt32 size = sizeof value;
    return model_.GetPropertyData(object, address, 0, nullptr, &size, &value);
  }
  // The name read belongs to the caller, so its text is copied out before the release. A failed
  // read gives "(no name)", which cannot be mistaken for the empty name that streams and processes
  // answer.
  std::string ReadName(AudioObjectID object) {
    CFStringRef name = nullptr;
    if (Read(object, kAudioObjectPropertyName, name) != noErr) return "(no name)";
    std::string text = name->utf8;
    CFRelease(name);
    return text;
  }

  // The model is constructed from the mutex and the switches, so both are declared before it:
  // members are built in this order and destroyed in reverse.
  Mutex mutex_;
  FaultSwitches switches_;
  ObjectModel model_;
  AudioObjectID device_ = 0, filler_device_ = 0, stream_ = 0, process_ = 0, filler_process_ = 0;
  AudioObjectID tap_ = 0, aggregate_ = 0, aggregate_stream_ = 0;
};

TEST_F(ObjectModelTest, EveryKindAnswersTheCommonPropertiesThroughOnePath) {
  struct Case {
    ObjectKind kind;
    AudioObjectID object;
    AudioClassID base_class;
    AudioClassID class_id;
    AudioObjectID owner;
    std::string name;
  };
  const AudioObjectID system = kAudioObjectSystemObject;
  // Fillers answer the same classes as the real kind they stand beside. The aggregate alone has
  // the device class as its base, and streams alone are owned by something other than the system
  // object, which itself has no owner.
  const Case cases[] = {
      {ObjectKind::kSystem, system, kAudioObjectClassID, kAudioSystemObjectClassID,
       kAudioObjectUnknown, "Test Machine"},
      {ObjectKind::kDevice, device_, kAudioObjectClassID, kAudioDeviceClassID, system, "Speakers"},
      {ObjectKind::kFillerDevice, filler_device_, kAudioObjectClassID, kAudioDeviceClassID, system,
       "Filler 1"},
      {ObjectKind::kStream, stream_, kAudioObjectClassID, kAudioStreamClassID, device_, ""},
      {ObjectKind::kAggregateStream, aggregate_stream_, kAudioObjectClassID, kAudioStreamClassID,
       aggregate_, ""},
      {ObjectKind::kProcess, process_, kAudioObjectClassID, kAudioProcessClassID, system, ""},
      {ObjectKind::kFillerProcess, filler_process_, kAudioObjectClassID, kAudioProcessClassID,
       system, ""},
      {ObjectKind::kTap, tap_, kAudioObjectClassID, kAudioTapClassID, system, "Tap"},
      {ObjectKind::kAggregate, aggregate_, kAudioDeviceClassID, kAudioAggregateDeviceClassID,
       system, "Aggregate"},
  };
  std::set<ObjectKind> kinds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " #" + std::to_string(c.object));
    if (c.object != system) {
      // Confined to this block so the mutex is free again before the property calls below.
      LockGuard lock(mutex_);
      std::optional<ObjectRef> ref = model_.ResolveLocked(c.object);
      ASSERT_TRUE(ref);
      EXPECT_EQ(ref->kind, c.kind);
    }
    kinds.insert(c.kind);
    AudioClassID base_class = 0, class_id = 0;
    AudioObjectID owner = 0;
    ASSERT_EQ(Read(c.object, kAudioObjectPropertyBaseClass, base_class), noErr);
    ASSERT_EQ(Read(c.object, kAudioObjectPropertyClass, class_id), noErr);
    ASSERT_EQ(Read(c.object, kAudioObjectPropertyOwner, owner), noErr);
    EXPECT_EQ(base_class, c.base_class);
    EXPECT_EQ(class_id, c.class_id);
    EXPECT_EQ(owner, c.owner);
    EXPECT_EQ(ReadName(c.object), c.name);
    AudioObjectPropertyAddress name{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMain};
    // A name is handed over as a reference, so its size is that of a pointer however long the text
    // is, even when it is empty.
    UInt32 size = 0;
    ASSERT_EQ(model_.GetPropertyDataSize(c.object, name, 0, nullptr, &size), noErr);
    EXPECT_EQ(size, sizeof(CFStringRef));
  }
  // Works while kinds are numbered from 0 without gaps and kAggregate is the last: nine distinct
  // kinds match 8 + 1. A kind added before it raises the expected count until it gets a case
  // above; one added after it would go unnoticed.
  EXPECT_EQ(kinds.size(), static_cast<size_t>(ObjectKind::kAggregate) + 1)
      << "a kind of object has no case here";

  // One path for every kind means one answer for what no kind has.
  AudioObjectPropertyAddress unknown{kNoSuchProperty, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  for (const Case& c : cases) {
    EXPECT_FALSE(model_.HasProperty(c.object, unknown));
    UInt32 value = 0;
    EXPECT_EQ(Read(c.object, kNoSuchProperty, value), kAudioHardwareUnknownPropertyError);
  }
  // Taking the facts away takes their objects too: an id handed out earlier stops resolving rather
  // than pointing at stale data.
  LockGuard lock(mutex_);
  model_.SetFactsLocked(nullptr);
  EXPECT_FALSE(model_.ResolveLocked(device_));
}

TEST_F(ObjectModelTest, APropertyFaultCountsOncePerCall) {
  // Each fault hits from its second matching call on; a call counted twice would hit at once.
  const AudioObjectPropertySelector owner = kAudioObjectPropertyOwner;
  // A code that none of the other expectations here use, so seeing it proves the fault itself
  // answered.
  const auto error = static_cast<OSStatus>(KESTRUNE_FOURCC('f', 'l', 't', '!'));
  {
    LockGuard lock(mutex_);
    std::vector<PropertyFault> faults;
    // Adds a fault and fills it in place. The reference from emplace_back is used only inside this
    // call, before the vector can grow again.
    auto fault = [&](std::string object, pid_t process, AudioObjectPropertySelector selector,
                     PropertyFault::Call call) {
      PropertyFault& made = faults.emplace_back();
      made.object = std::move(object);
      made.process = process;
      made.from_call = 2;
      made.selector = selector;
      made.call = call;
      made.error = error;
    };
    // A fault names the system object by a fixed word, devices and aggregates by uid, and a filler
    // by a generated name. The process below is named by its pid, with the object left empty.
    for (const char* name : {"system", "spk", "filler-device-1", "agg"})
      fault(name, 0, owner, PropertyFault::Call::kAll);
    fault("", kPlayer, owner, PropertyFault::Call::kAll);
    // Limited to set calls, so it leaves the owner checks alone and is used at the end of the
    // test.
    fault("spk", 0, kAudioObjectPropertyName, PropertyFault::Call::kSet);
    model_.SetPropertyFaultsLocked(std::move(faults));
  }
  AudioObjectPropertyAddress address{owner, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  for (AudioObjectID object :
       {AudioObjectID{kAudioObjectSystemObject}, device_, filler_device_, aggregate_, process_}) {
    SCOPED_TRACE(object);
    // Starts as TRUE so that finding it false shows the call wrote its answer.
    Boolean settable = TRUE;
    for (int i = 0; i < 3; ++i) {  // asking whether it exists counts as no call
      EXPECT_TRUE(model_.HasProperty(object, address));
      EXPECT_EQ(model_.IsPropertySettable(object, address, &settable), noErr);
    }
    EXPECT_FALSE(settable);
    // The count for one object: the six questions above add 0, this size call is call 1 and
    // passes, and the two reads are calls 2 and 3 and both fail. Had the size call counted as two,
    // it would have failed here.
    UInt32 size = 0;
    EXPECT_EQ(model_.GetPropertyDataSize(object, address, 0, nullptr, &size), noErr);
    AudioObjectID value = 0;
    EXPECT_EQ(Read(object, owner, value), error);
    EXPECT_EQ(Read(object, owner, value), error);
  }
  // Objects no fault can name pass.
  for (AudioObjectID object : {stream_, filler_process_, tap_, aggregate_stream_}) {
    AudioObjectID value = 0;
    // Three reads go past the second call, where a matching fault would have begun to hit.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Read(object, owner, value), noErr);
  }
  // A set is one call: the first is refused as the property is not settable, the second hits.
  AudioObjectPropertyAddress name{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                  kAudioObjectPropertyElementMain};
  CFStringRef text = CFSTR("x");
  // The refused set still counts as call 1. The next is call 2 and gets the fault's error instead
  // of the refusal, so the fault is looked at before whether the property can be set.
  EXPECT_EQ(model_.SetPropertyData(device_, name, 0, nullptr, sizeof text, &text),
            kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(model_.SetPropertyData(device_, name, 0, nullptr, sizeof text, &text), error);
}

}  // namespace
}  // namespace kestrune::platform::test
