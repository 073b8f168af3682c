// Hosting a plug-in bundle: reading its Info.plist, loading it through its factory, mapping
// its objects into the hardware object space and answering its configuration-change requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "kestrune_plugin_host/hosted_plugin.h"
#include "kestrune_plugin_host/plugin_bundle.h"
#include "plist_reader.h"
#include "plugin_host_bundle.h"

namespace kestrune::platform {
namespace {

using test::DriverBundlePath;
using test::ScratchFolder;

// Follows a plug-in bundle from its property list to running clients, one layer at a time. The
// plist tests parse text directly; the bundle tests load scratch bundles made from InfoPlist text
// and a copy of the real executable; the HostedPluginTest cases load the built bundle and call it
// without the public hardware functions. Parsing and loading return either a value or a problem
// string, so each result is checked for its kind before use. Property calls take IDs from
// ToHardware, and SetClients replaces the whole client list. Rates and client IO take effect over
// time, so tests poll with a five-second deadline.
constexpr const char* kPluginType = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

// Builds a plist in which the type leads to a factory UUID and that UUID leads to the function
// name. The UUID of ones must be the same in both dictionaries or the lookup breaks. Arguments are
// inserted unescaped, so one containing & or < would make the XML malformed. The comment, entity,
// empty element, integer and boolean are there to exercise the parser.
std::string InfoPlist(const std::string& executable, const std::string& typeUuid,
                      const std::string& factoryName) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <!-- a comment -->
  <key>CFBundleExecutable</key><string>)" +
         executable + R"(</string>
  <key>CFBundleIdentifier</key><string>app.kestrune.test&amp;co</string>
  <key>LSMinimumSystemVersion</key><string/>
  <key>NumberOfThings</key><integer>3</integer>
  <key>Enabled</key><true/>
  <key>CFPlugInFactories</key>
  <dict><key>11111111-2222-3333-4444-555555555555</key><string>)" +
         factoryName + R"(</string></dict>
  <key>CFPlugInTypes</key>
  <dict><key>)" +
         typeUuid +
         R"(</key><array><string>11111111-2222-3333-4444-555555555555</string></array></dict>
</dict>
</plist>
)";
}

TEST(PlistReader, ReadsTheValuesABundleNeeds) {
  auto parsed = ParsePlist(InfoPlist("driver", kPluginType, "Make"));
  // The message is evaluated only on failure, when the variant does hold the string, so std::get
  // doesn't throw.
  ASSERT_TRUE(std::holds_alternative<PlistValue>(parsed)) << std::get<std::string>(parsed);
  // Refers into parsed, as do the pointers returned by Find, so parsed has to outlive them.
  const PlistValue& root = std::get<PlistValue>(parsed);
  ASSERT_NE(root.Find("CFBundleIdentifier"), nullptr);
  EXPECT_EQ(*root.Find("CFBundleIdentifier")->AsString(), "app.kestrune.test&co");
  // An empty element is a present, empty string, unlike a missing key, for which Find returns
  // null.
  EXPECT_EQ(*root.Find("LSMinimumSystemVersion")->AsString(), "");
  // An integer is read back as its text, with no conversion to a number.
  EXPECT_EQ(*root.Find("NumberOfThings")->AsString(), "3");
  EXPECT_EQ(root.Find("CFPlugInTypes")->Find(kPluginType)->AsArray()->size(), 1u);
  EXPECT_EQ(root.Find("Missing"), nullptr);
}

TEST(PlistReader, MalformedDocumentsAreProblemsNotCrashes) {
  // In order: no text, no plist root, a key without a value, a value without a key, an unclosed
  // string, an unclosed array, an unknown entity, a date element, and a missing closing plist tag.
  const char* bad[] = {
      "",
      "<dict></dict>",
      "<plist><dict><key>a</key></dict></plist>",
      "<plist><dict><string>a</string></dict></plist>",
      "<plist><dict><key>a</key><string>b</dict></plist>",
      "<plist><array><string>a</string></plist>",
      "<plist><string>&bogus;</string></plist>",
      "<plist><date>2020</date></plist>",
      "<plist><string>a</string>",
  };
  for (const char* text : bad) {
    EXPECT_TRUE(std::holds_alternative<std::string>(ParsePlist(text))) << text;
  }
  std::string deep = "<plist>";
  // A parser that calls itself for every level with no limit could exhaust the stack here. It has
  // to give up with a problem string instead.
  for (int i = 0; i < 10000; ++i) deep += "<array>";
  EXPECT_TRUE(std::holds_alternative<std::string>(ParsePlist(deep)));
}

TEST(PluginBundle, InfoPlistNamesTheFactoryForThePlugInType) {
  auto info = ReadBundleInfo(DriverBundlePath());
  ASSERT_TRUE(std::holds_alternative<BundleInfo>(info)) << std::get<std::string>(info);
  EXPECT_EQ(std::get<BundleInfo>(info).bundle_id, "app.kestrune.audio.driver");
  // The lower-case bundle in the next test names this same function, so the two must change
  // together.
  EXPECT_EQ(std::get<BundleInfo>(info).factory_name, "KestruneAudioPlugIn_Create");
  EXPECT_TRUE(std::filesystem::exists(std::get<BundleInfo>(info).executable_path));
}

TEST(PluginBundle, BundlesThatCannotBeLoadedSayWhy) {
  ScratchFolder scratch;
  const std::string executable = DriverBundlePath() + "/Contents/MacOS/kestrune-audio-driver";
  // Lays out a bundle under the scratch folder and returns its path. The executable is always
  // stored as "driver", so a plist meant to load has to give that name.
  const auto makeBundle = [&](const std::string& name, const std::string& plist,
                              bool withExecutable) {
    const std::string bundle = (scratch.Path() / name).string();
    scratch.Write(name + "/Contents/Info.plist", plist);
    if (withExecutable) {
      // Write has made only Contents, and copy_file doesn't create missing folders.
      std::filesystem::create_directories(bundle + "/Contents/MacOS");
      std::filesystem::copy_file(executable, bundle + "/Contents/MacOS/driver");
    }
    return bundle;
  };
  struct Case {
    std::string bundle;
    std::string expected;  // a part of the problem
  };
  // The cases fail at successive stages: no plist, broken XML, a type without a factory, no
  // binary, a path used as the executable name, and a function the binary lacks. "../driver" has
  // no binary either, yet its problem must name CFBundleExecutable, so the name is checked before
  // loading is tried. The other-type case does have its binary, which leaves the type as the only
  // cause.
  const Case cases[] = {
      {(scratch.Path() / "absent.driver").string(), "cannot read"},
      {makeBundle("garbled.driver", "<plist><dict>", false), "Info.plist"},
      {makeBundle("other-type.driver",
                  InfoPlist("driver", "00000000-0000-0000-0000-000000000001", "X"), true),
       "no factory registered"},
      {makeBundle("no-binary.driver", InfoPlist("driver", kPluginType, "X"), false), "cannot load"},
      {makeBundle("path-in-name.driver", InfoPlist("../driver", kPluginType, "X"), false),
       "CFBundleExecutable"},
      {makeBundle("wrong-name.driver", InfoPlist("driver", kPluginType, "NoSuchFactory"), true),
       "no factory function NoSuchFactory"},
  };
  for (const Case& c : cases) {
    auto loaded = HostedPlugin::Load(c.bundle);
    ASSERT_TRUE(std::holds_alternative<std::string>(loaded)) << c.bundle;
    EXPECT_NE(std::get<std::string>(loaded).find(c.expected), std::string::npos)
        << std::get<std::string>(loaded);
  }
  // The same executable under a lower-case type key and its real factory loads.
  const std::string good = makeBundle(
      "lower-case.driver",
      InfoPlist("driver", "443abab8-e7b3-491a-b985-beb9187030db", "KestruneAudioPlugIn_Create"),
      true);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<HostedPlugin>>(HostedPlugin::Load(good)));
}

class HostedPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = HostedPlugin::Load(DriverBundlePath());
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use plugin_
    // without a null check.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<HostedPlugin>>(loaded))
        << std::get<std::string>(loaded);
    plugin_ = std::get<std::shared_ptr<HostedPlugin>>(loaded);
  }
  std::shared_ptr<HostedPlugin> plugin_;
};

TEST_F(HostedPluginTest, ObjectsAreMappedToReservedIdsBothWays) {
  const auto& objects = plugin_->PluginObjects();
  // The tests below rely on this numbering: 1 is the plug-in object, 2 the device, and 3, 5 and 6
  // are what the device owns in the input scope.
  EXPECT_EQ(objects, (std::vector<AudioObjectID>{1, 2, 3, 4, 5, 6, 7, 8}));
  for (const AudioObjectID object : objects) {
    const AudioObjectID hardware = plugin_->ToHardware(object);
    EXPECT_NE(hardware, kAudioObjectUnknown);
    EXPECT_TRUE(plugin_->Owns(hardware));
    EXPECT_EQ(plugin_->ToPlugin(hardware), object);
  }
  // The ID just past the last object's is not claimed, so ownership ends exactly at the mapped
  // range.
  EXPECT_FALSE(plugin_->Owns(plugin_->ToHardware(8) + 1));
  const auto devices = plugin_->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, plugin_->ToHardware(2));
  EXPECT_EQ(devices[0].uid, "app.kestrune.virtual-mic");

  // Object IDs inside property data cross in hardware IDs.
  const AudioObjectID device = plugin_->ToHardware(2);
  // Has room for six IDs, or 24 bytes, so the 12 bytes checked below are the real answer of three
  // 4-byte IDs and not a list cut short by the buffer.
  AudioObjectID owned[6] = {};
  UInt32 size = 0;
  const AudioObjectPropertyAddress ownd{kAudioObjectPropertyOwnedObjects,
                                        kAudioObjectPropertyScopeInput, 0};
  ASSERT_EQ(
      plugin_->GetPropertyData(device, getpid(), ownd, 0, nullptr, sizeof owned, &size, owned), 0);
  ASSERT_EQ(size, 12u);
  // Untranslated data would hold 3, 5 and 6 here.
  EXPECT_EQ(owned[0], plugin_->ToHardware(3));
  EXPECT_EQ(owned[1], plugin_->ToHardware(5));
  EXPECT_EQ(owned[2], plugin_->ToHardware(6));
  AudioObjectID owner = 0;
  const AudioObjectPropertyAddress stdv{kAudioObjectPropertyOwner, kAudioObjectPropertyScopeGlobal,
                                        0};
  ASSERT_EQ(plugin_->GetPropertyData(device, getpid(), stdv, 0, nullptr, 4, &size, &owner), 0);
  EXPECT_EQ(owner, plugin_->ToHardware(1));
  // The plug-in object's owner is none, and stays none.
  ASSERT_EQ(plugin_->GetPropertyData(plugin_->ToHardware(1), getpid(), stdv, 0, nullptr, 4, &size,
                                     &owner),
            0);
  // Zero means no object and must not be mapped like a real ID. The variable still held the
  // plug-in object's ID from the call before, so this also shows that the zero was written.
  EXPECT_EQ(owner, kAudioObjectUnknown);
}

TEST_F(HostedPluginTest, ARateRequestIsPerformedOnTheHostsOwnThread) {
  const AudioObjectID device = plugin_->ToHardware(2);
  const AudioObjectPropertyAddress nsrt{kAudioDevicePropertyNominalSampleRate,
                                        kAudioObjectPropertyScopeGlobal, 0};
  const Float64 rate = 44100.0;
  // Returns 0 once the request is taken; the new rate may come into force later, hence the polling
  // below.
  ASSERT_EQ(plugin_->SetPropertyData(device, getpid(), nsrt, 0, nullptr, sizeof rate, &rate), 0);
  Float64 current = 0;
  UInt32 size = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    ASSERT_EQ(plugin_->GetPropertyData(device, getpid(), nsrt, 0, nullptr, 8, &size, &current), 0);
    // Exact comparison works because 44100 is represented exactly in a Float64 and is passed
    // through without arithmetic.
    if (current == rate) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(current, 44100.0);
}

TEST_F(HostedPluginTest, ClientsPlayIntoTheOutputAndReadTheInput) {
  HostedClientSpec player;
  player.client_id = 1;
  player.pid = 4000;
  player.bundle_id = "app.kestrune.host";
  player.plays = PlaySpec{1000.0, 0.25, "", false};
  HostedClientSpec reader;
  reader.client_id = 2;
  reader.pid = 5000;
  reader.bundle_id = "com.example.meeting";
  reader.reads = true;
  // An empty string means that no problem was found.
  ASSERT_EQ(plugin_->SetClients({player, reader}), "");

  std::optional<ReadStats> stats;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stats = plugin_->ClientStats(2);
  } while ((!stats || stats->sound_frames < 4800) && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->sound_frames, 4800u);
  // The second PlaySpec value, 0.25, comes back as the peak within 0.01, so the sound crosses from
  // output to input at its own level.
  EXPECT_NEAR(stats->peak, 0.25f, 0.01f);
  // A client that doesn't read still has statistics, with zero frames; an unknown client has none,
  // as the last check of this test shows.
  EXPECT_EQ(plugin_->ClientStats(1)->frames, 0u);  // the player does not read

  // A bad file changes nothing.
  HostedClientSpec broken = player;
  // The copy keeps client ID 1, so a list applied halfway could have dropped or replaced the
  // running player.
  broken.plays->wav_path = "/nonexistent/file.wav";
  EXPECT_NE(plugin_->SetClients({broken, reader}), "");
  EXPECT_TRUE(plugin_->ClientStats(1).has_value());
  // An empty list removes every client.
  ASSERT_EQ(plugin_->SetClients({}), "");
  EXPECT_FALSE(plugin_->ClientStats(2).has_value());
}

TEST_F(HostedPluginTest, ARecordingIsAWholeFileWhileItsClientStillReads) {
  ScratchFolder scratch;
  const std::string path = (scratch.Path() / "heard.wav").string();
  HostedClientSpec player;
  player.client_id = 1;
  player.pid = 4000;
  player.bundle_id = "app.kestrune.host";
  player.plays = PlaySpec{1000.0, 0.25, "", false};
  HostedClientSpec reader;
  reader.client_id = 3;
  reader.pid = 5000;
  reader.reads = true;
  // The file is created when the client list is set and grows while the client reads.
  reader.record_path = path;
  ASSERT_EQ(plugin_->SetClients({player, reader}), "");

  // Nothing is removed: the process could end here, and what was read is on disk already. (A
  // look that meets the header being rewritten is simply taken again.)
  std::size_t recorded = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto read = ReadStereoWav(path, nullptr);
    // In a do-while loop, continue jumps to the condition, so an unreadable file still runs into
    // the deadline and can't loop forever.
    if (!std::holds_alternative<std::vector<float>>(read)) continue;
    const auto& heard = std::get<std::vector<float>>(read);
    // Samples are interleaved in stereo, so 1024 floats make 512 frames.
    recorded = heard.size() / 2;
    // Waits for real sound, as the recording can begin with silence from before the tone arrives.
    if (std::any_of(heard.begin(), heard.end(), [](float x) { return x != 0.0f; })) break;
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_GE(recorded, 512u);

  std::vector<std::string> unwritten;
  EXPECT_EQ(plugin_->SetClients({}, &unwritten), "");
  EXPECT_TRUE(unwritten.empty());
  auto read = ReadStereoWav(path, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(read));
  // Reading may go on between the last look and the removal, so the final file can be longer than
  // that look but never shorter.
  EXPECT_GE(std::get<std::vector<float>>(read).size() / 2, recorded);
}

TEST_F(HostedPluginTest, ARecordingThatCannotBeCreatedIsReportedAndTheClientStillReads) {
  HostedClientSpec reader;
  reader.client_id = 3;
  reader.pid = 5000;
  reader.reads = true;
  reader.record_path = "/nonexistent/folder/heard.wav";
  // Unlike a missing wav to play, which refuses the whole list, this problem is returned although
  // the list is applied, so a non-empty result doesn't prove that nothing changed.
  const std::string problem = plugin_->SetClients({reader});
  EXPECT_NE(problem.find("cannot write /nonexistent/folder/heard.wav"), std::string::npos)
      << problem;
  EXPECT_TRUE(plugin_->ClientStats(3).has_value());
  // Asked again, it is still reported; without the recording the same client is fine.
  EXPECT_NE(plugin_->SetClients({reader}), "");
  // The ID and the rest of the client stay the same, so the recording path alone decides the
  // result.
  reader.record_path.clear();
  EXPECT_EQ(plugin_->SetClients({reader}), "");
}

TEST_F(HostedPluginTest, AClientWhoseIdentityChangesIsAddedAgain) {
  const AudioObjectID device = plugin_->ToHardware(2);
  const AudioObjectPropertyAddress ktin{KESTRUNE_FOURCC('k', 't', 'i', 'n'),
                                        kAudioObjectPropertyScopeInput, 0};
  const auto externalReader = [&] {
    // 99 matches neither expected value, so an answer that was never written can't pass.
    UInt32 value = 99;
    UInt32 size = 0;
    EXPECT_EQ(plugin_->GetPropertyData(device, 1, ktin, 0, nullptr, 4, &size, &value), 0);
    return value;
  };
  const auto waitFor = [&](UInt32 expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (externalReader() != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Reads once more after the loop, so a change during the last sleep still counts.
    return externalReader() == expected;
  };
  HostedClientSpec reader;
  reader.client_id = 9;
  reader.pid = 5000;
  reader.bundle_id = "com.example.meeting";
  reader.reads = true;
  ASSERT_EQ(plugin_->SetClients({reader}), "");
  EXPECT_TRUE(waitFor(1));
  // The same client now shows the product's identifier: it is removed and added as trusted.
  reader.bundle_id = "app.kestrune.voice-audio";
  ASSERT_EQ(plugin_->SetClients({reader}), "");
  // Checked without waiting: removing the outside client clears its mark before SetClients
  // returns, where one that merely stops reading would keep it for a while.
  EXPECT_EQ(externalReader(), 0u);
  // Gives the client, now added again, time to read; if those reads still counted, the value would
  // return to 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(externalReader(), 0u);  // its reads no longer count
  const auto stats = plugin_->ClientStats(9);
  // Statistics under ID 9 show that the client was added again and not just removed, which would
  // also have left the property at 0.
  ASSERT_TRUE(stats.has_value());
}

}  // namespace
}  // namespace kestrune::platform
