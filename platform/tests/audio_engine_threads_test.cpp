// The audio engine running: players heard at the output device, completions, taps, the echo a
// microphone hears, voice processing, and start and stop racing the other calls.
#include <AudioToolbox/AudioUnit.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine_fixture.h"
#include "world_fixture.h"

namespace kestrune::platform::test {
namespace {

// Records the order in which completions arrive and the frames each one carried.
class Completions {
 public:
  PlayerCompletionHandler For(int index, uint32_t frames) {
    return [this, index, frames](PlayerCompletionType type) {
      std::lock_guard lock(mutex_);
      order_.push_back(index);
      frames_ += frames;
      types_ok_ = types_ok_ && type == PlayerCompletionType::kDataPlayedBack;
      late_ = late_ || stop_returned_.load();
      other_thread_ = other_thread_ && std::this_thread::get_id() != test_thread_;
    };
  }
  size_t Count() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }
  std::vector<int> Order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  uint64_t Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  bool TypesOk() const {
    std::lock_guard lock(mutex_);
    return types_ok_;
  }
  bool OnOtherThreads() const {
    std::lock_guard lock(mutex_);
    return other_thread_;
  }
  bool SomeArrivedAfterStop() const {
    std::lock_guard lock(mutex_);
    return late_;
  }
  std::atomic<bool> stop_returned_{false};

 private:
  mutable std::mutex mutex_;
  std::vector<int> order_;
  uint64_t frames_ = 0;
  bool types_ok_ = true;
  bool late_ = false;
  bool other_thread_ = true;
  std::thread::id test_thread_ = std::this_thread::get_id();
};

std::vector<float> Concatenate(const std::vector<std::vector<float>>& parts) {
  std::vector<float> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(AudioEngineLife, PlaysSpeechToTheOutputDevicesRecordingInOrder) {
  WorldFile world(R"({"devices": [{"uid": "mic", "input": {"channels": 1}},
      {"uid": "speakers", "output": {"channels": 2}, "record": "played.wav"}]})");
  std::vector<float> speech = Speech("the quick brown fox", world.dir());
  ASSERT_GT(speech.size(), 24000u) << "espeak-ng is needed (scripts/setup)";
  // Three buffers of speech, scheduled before the engine starts.
  std::vector<std::vector<float>> parts;
  const size_t third = speech.size() / 3;
  for (size_t i = 0; i < 3; ++i)
    parts.emplace_back(speech.begin() + static_cast<ptrdiff_t>(i * third),
                       speech.begin() + static_cast<ptrdiff_t>((i + 1) * third));
  Completions completions;
  TapRecorder render;
  WiredEngine wired;
  PlayerNode& player = *wired.players[0];
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(player.ScheduleBuffer(BufferOf(parts[i]), PlayerCompletionType::kDataPlayedBack,
                                    completions.For(i, static_cast<uint32_t>(parts[i].size()))),
              noErr);
  ASSERT_EQ(wired.engine.MainMixerNode()->InstallTap(0, 480, nullptr, render.Block()), noErr);
  player.Play();
  EXPECT_TRUE(player.IsPlaying());
  wired.engine.Prepare();
  ASSERT_EQ(wired.engine.Start(), noErr);
  EXPECT_TRUE(wired.engine.IsRunning());
  ASSERT_TRUE(WaitFor([&] { return completions.Count() == 3; }));
  // Completions only after the cycle that played their last frame: the render tap saw it all.
  EXPECT_GE(render.Count(), 3 * third - 4800);
  wired.engine.Stop();
  EXPECT_FALSE(wired.engine.IsRunning());
  wired.engine.MainMixerNode()->RemoveTap(0);

  EXPECT_EQ(completions.Order(), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(completions.TypesOk());
  EXPECT_TRUE(completions.OnOtherThreads());
  // The device recorded exactly what was played, from its first frame, in both channels' first.
  std::vector<float> recorded = ReadWav(world.dir() + "/played.wav");
  std::vector<float> played = Concatenate(parts);
  ASSERT_GE(recorded.size(), played.size());
  for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(recorded[i], played[i]) << "frame " << i;
  for (size_t i = played.size(); i < recorded.size(); ++i) ASSERT_EQ(recorded[i], 0.0f);
  // Taps deliver buffers of 100 ms whatever size was asked for, as on the target, and the same
  // mix.
  for (uint32_t size : render.Sizes()) EXPECT_EQ(size, 4800u);
  std::vector<float> mix = render.Samples();
  for (size_t i = 0; i < std::min(mix.size(), played.size()); ++i) ASSERT_EQ(mix[i], played[i]);
}

TEST(AudioEngineLife, APlayerStartedAfterSeveralBuffersPlaysThemAllInOneRun) {
  WorldFile world(R"({"devices": [
      {"uid": "speakers", "output": {"channels": 1}, "record": "played.wav"}]})");
  TapRecorder render;
  Completions completions;
  WiredEngine wired;
  PlayerNode& player = *wired.players[0];
  ASSERT_EQ(wired.engine.MainMixerNode()->InstallTap(0, 480, nullptr, render.Block()), noErr);
  ASSERT_EQ(wired.engine.Start(), noErr);
  std::vector<std::vector<float>> parts;
  for (int i = 0; i < 3; ++i) {
    parts.push_back(Tone(4800, 440, 0.5, 48000, 4800 * i));
    ASSERT_EQ(player.ScheduleBuffer(BufferOf(parts.back()), PlayerCompletionType::kDataPlayedBack,
                                    completions.For(i, 4800)),
              noErr);
  }
  // Queued but not playing: the mix stays silent and nothing completes.
  ASSERT_TRUE(WaitFor([&] { return render.Count() >= 4800; }));
  EXPECT_EQ(completions.Count(), 0u);
  EXPECT_FALSE(player.IsPlaying());
  player.Play();
  ASSERT_TRUE(WaitFor([&] { return completions.Count() == 3; }));
  const size_t seen = render.Count();
  ASSERT_TRUE(WaitFor([&] { return render.Count() >= seen + 960; }));  // the tap's last buffer
  wired.engine.Stop();
  wired.engine.MainMixerNode()->RemoveTap(0);
  EXPECT_EQ(completions.Order(), (std::vector<int>{0, 1, 2}));
  // The three buffers came out back to back after the silence: one continuous tone.
  std::vector<float> mix = render.Samples();
  size_t first = 0;
  while (first < mix.size() && mix[first] == 0.0f) ++first;
  ASSERT_GE(first, 4800u);
  ASSERT_GE(mix.size(), first + 14400);
  std::vector<float> played = Concatenate(parts);
  for (size_t i = 1; i < played.size(); ++i) ASSERT_EQ(mix[first - 1 + i], played[i]) << i;
}

TEST(AudioEngineLife, StoppingAPlayerDropsItsQueueAndTheDroppedStillComplete) {
  WorldFile world(R"({"devices": [{"uid": "speakers", "output": {}}]})");
  Completions completions;
  Completions after;
  Completions idle;
  WiredEngine wired;
  PlayerNode& player = *wired.players[0];
  ASSERT_EQ(wired.engine.Start(), noErr);
  uint64_t scheduled = 0;
  for (int i = 0; i < 10; ++i) {
    const uint32_t frames = 4800 + 10 * i;  // each completion carries its own count
    scheduled += frames;
    ASSERT_EQ(
        player.ScheduleBuffer(BufferOf(Tone(frames, 300, 0.3)),
                              PlayerCompletionType::kDataPlayedBack, completions.For(i, frames)),
        noErr);
  }
  player.Play();
  ASSERT_TRUE(WaitFor([&] { return completions.Count() >= 1; }));
  player.Stop();
  completions.stop_returned_ = true;
  EXPECT_FALSE(player.IsPlaying());
  ASSERT_TRUE(WaitFor([&] { return completions.Count() == 10; }));
  EXPECT_TRUE(completions.SomeArrivedAfterStop());
  EXPECT_TRUE(completions.OnOtherThreads());
  EXPECT_EQ(completions.Frames(), scheduled);
  EXPECT_EQ(completions.Order(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // A stopped player plays nothing new until told to play again.
  ASSERT_EQ(player.ScheduleBuffer(BufferOf(Tone(480, 300, 0.3)),
                                  PlayerCompletionType::kDataPlayedBack, after.For(0, 480)),
            noErr);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(after.Count(), 0u);
  player.Play();
  EXPECT_TRUE(WaitFor([&] { return after.Count() == 1; }));
  wired.engine.Stop();
  // Without a running engine a stop hands the dropped buffers back at once, on another thread.
  ASSERT_EQ(player.ScheduleBuffer(BufferOf(Tone(480, 300, 0.3)),
                                  PlayerCompletionType::kDataPlayedBack, idle.For(0, 480)),
            noErr);
  player.Stop();
  EXPECT_EQ(idle.Count(), 1u);
  EXPECT_TRUE(idle.OnOtherThreads());
}

// Where the single impulse a player plays shows up in what the microphone hears. The engine's
// input lags its output by one IO buffer (480 frames here).
TEST(AcousticModel, TheMicrophoneHearsTheOutputDelayedScaledAndThroughTheRoom) {
  WorldFile world(R"({"devices": [
      {"uid": "speakers", "output": {"channels": 2}},
      {"uid": "mic", "input": {"channels": 1},
       "echo": {"from": "speakers", "delayMs": 40, "gain": 0.5}}]})");
  WriteWav(world.dir() + "/room.wav", {0.0f, 0.0f, 0.5f, 0.0f, 0.25f}, 48000);
  for (bool room : {false, true}) {
    if (room)
      world.Rewrite(R"({"devices": [
          {"uid": "speakers", "output": {"channels": 2}},
          {"uid": "mic", "input": {"channels": 1},
           "echo": {"from": "speakers", "delayMs": 40, "gain": 0.5, "room": "room.wav"}}]})");
    TapRecorder heard;
    WiredEngine wired;
    ASSERT_EQ(wired.engine.GetInputNode()->InstallTap(0, 480, nullptr, heard.Block()), noErr);
    std::vector<float> click(9600, 0.0f);
    click[4800] = 1.0f;
    wired.players[0]->ScheduleBuffer(BufferOf(click), PlayerCompletionType::kDataPlayedBack,
                                     nullptr);
    wired.players[0]->Play();
    ASSERT_EQ(wired.engine.Start(), noErr);
    ASSERT_TRUE(WaitFor([&] { return heard.Count() >= 14400; }));
    wired.engine.Stop();
    std::vector<float> mic = heard.Samples();
    const size_t at = 4800 + 1920 + 480;  // the click, 40 ms, one IO buffer
    std::vector<std::pair<size_t, float>> expected;
    if (room)
      expected = {{at + 2, 0.25f}, {at + 4, 0.125f}};
    else
      expected = {{at, 0.5f}};
    for (auto [index, value] : expected) EXPECT_NEAR(mic[index], value, 1e-6) << index;
    double rest = 0;
    for (size_t i = 0; i < mic.size(); ++i) rest += std::abs(mic[i]);
    for (auto [index, value] : expected) rest -= value;
    EXPECT_NEAR(rest, 0.0, 1e-5) << "nothing else is heard";
  }
}

// Voice processing in the exact model: the echo comes down to the residual, bypass brings it back,
// and the microphone's own signal passes either way.
TEST(VoiceProcessing, TheExactModelLeavesTheResidualAndBypassLeavesTheEcho) {
  WorldFile world(R"({"devices": [
      {"uid": "speakers", "output": {"channels": 1}},
      {"uid": "mic", "input": {"channels": 1},
       "echo": {"from": "speakers", "delayMs": 20, "gain": 0.5}}],
      "voiceProcessing": {"model": "exact", "residualDb": -40}})");
  TapRecorder heard;
  WiredEngine wired;
  auto input = wired.engine.GetInputNode();
  ASSERT_EQ(input->SetVoiceProcessingEnabled(true), noErr);
  ASSERT_EQ(input->InstallTap(0, 480, nullptr, heard.Block()), noErr);
  PlayerNode& player = *wired.players[0];
  for (int i = 0; i < 10; ++i)
    player.ScheduleBuffer(BufferOf(Tone(4800, 500, 0.5, 48000, 4800 * i)),
                          PlayerCompletionType::kDataPlayedBack, nullptr);
  player.Play();
  ASSERT_EQ(wired.engine.Start(), noErr);
  EXPECT_EQ(input->SetVoiceProcessingEnabled(false), kAudioUnitErr_CannotDoInCurrentContext);
  ASSERT_TRUE(WaitFor([&] { return heard.Count() >= 19200; }));
  input->SetVoiceProcessingBypassed(true);
  const size_t switched = heard.Count();
  ASSERT_TRUE(WaitFor([&] { return heard.Count() >= switched + 14400; }));
  wired.engine.Stop();
  std::vector<float> mic = heard.Samples();
  // Processed: 1 % of the 0.25-amplitude echo. Bypassed: all of it. (A frame at each switch may
  // be mixed, so the windows stay clear of it.)
  const double processed = Energy(mic, 4800, switched - 960) / (switched - 5760);
  const double bypassed = Energy(mic, switched + 960, switched + 13440) / 12480.0;
  EXPECT_NEAR(10 * std::log10(bypassed), 10 * std::log10(0.25 * 0.25 / 2), 0.2);
  EXPECT_NEAR(10 * std::log10(processed / bypassed), -40.0, 0.2);
  EXPECT_TRUE(input->IsVoiceProcessingBypassed());
}

TEST(VoiceProcessing, TheCancellerRemovesAtLeast20DbOfASpeechEchoOnceConverged) {
  WorldFile world(R"({"devices": [
      {"uid": "speakers", "output": {"channels": 2}},
      {"uid": "mic", "input": {"channels": 1},
       "echo": {"from": "speakers", "delayMs": 40, "gain": 0.5}}]})");
  std::vector<float> speech = Speech(
      "Voice processing removes what the engine itself plays from the microphone.", world.dir());
  ASSERT_GT(speech.size(), 96000u) << "espeak-ng is needed (scripts/setup)";
  TapRecorder heard;
  WiredEngine wired;
  auto input = wired.engine.GetInputNode();
  ASSERT_EQ(input->SetVoiceProcessingEnabled(true), noErr);
  ASSERT_EQ(input->InstallTap(0, 480, nullptr, heard.Block()), noErr);
  // The speech twice: the canceller converges on the first, the second is measured.
  PlayerNode& player = *wired.players[0];
  for (int i = 0; i < 2; ++i)
    player.ScheduleBuffer(BufferOf(speech), PlayerCompletionType::kDataPlayedBack, nullptr);
  player.Play();
  ASSERT_EQ(wired.engine.Start(), noErr);
  const size_t total = 2 * speech.size() + 1920 + 480 + 960;
  ASSERT_TRUE(WaitFor([&] { return heard.Count() >= total; }, std::chrono::seconds(30)));
  wired.engine.Stop();
  std::vector<float> mic = heard.Samples();
  // The echo of the second copy would have been 0.5 × the speech, 40 ms and one buffer late.
  const size_t lag = 1920 + 480;
  double echo = 0;
  for (float s : speech) echo += 0.25 * s * s;
  const double left = Energy(mic, speech.size() + lag, 2 * speech.size() + lag);
  const double removed = 10 * std::log10(echo / std::max(left, 1e-12));
  EXPECT_GE(removed, 20.0);
  std::printf("echo removed: %.1f dB\n", removed);
}

TEST(EngineFaults, AStalledInputTapLetsTheRenderTapGoOn) {
  WorldFile world(R"({"devices": [{"uid": "speakers", "output": {}},
      {"uid": "mic", "input": {}, "signal": {"type": "sine"}}],
      "faults": {"inputTapStall": true}})");
  TapRecorder heard, render;
  WiredEngine wired;
  ASSERT_EQ(wired.engine.GetInputNode()->InstallTap(0, 480, nullptr, heard.Block()), noErr);
  ASSERT_EQ(wired.engine.MainMixerNode()->InstallTap(0, 480, nullptr, render.Block()), noErr);
  ASSERT_EQ(wired.engine.Start(), noErr);
  ASSERT_TRUE(WaitFor([&] { return render.Count() >= 4800; }));
  EXPECT_EQ(heard.Count(), 0u);
  world.Rewrite(R"({"devices": [{"uid": "speakers", "output": {}},
      {"uid": "mic", "input": {}, "signal": {"type": "sine"}}]})");
  EXPECT_TRUE(WaitFor([&] { return heard.Count() >= 4800; }));
  wired.engine.Stop();
}

// The engine's IO is no client's IOProc: the switches that fail those leave it alone, run after
// run.
TEST(EngineFaults, TheIoProcSwitchesLeaveTheEngineRunning) {
  WorldFile world(R"({"devices": [{"uid": "speakers", "output": {}},
      {"uid": "mic", "input": {}, "signal": {"type": "constant", "value": 0.25}}],
      "faults": {"ioProcCreate": 1, "ioProcStart": 2, "ioProcStop": 3, "ioProcDestroy": 4}})");
  auto silent = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                   const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                   void*) -> OSStatus { return noErr; };
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(DeviceForUid("speakers"), silent, nullptr, &proc), 1);
  WiredEngine wired;
  TapRecorder heard;
  ASSERT_EQ(wired.engine.GetInputNode()->InstallTap(0, 480, nullptr, heard.Block()), noErr);
  for (size_t run = 1; run <= 2; ++run) {
    ASSERT_EQ(wired.engine.Start(), noErr);
    EXPECT_TRUE(WaitFor([&] { return heard.Count() >= run * 4800; }));
    wired.engine.Stop();
  }
  EXPECT_EQ(heard.Samples().back(), 0.25f);
}

TEST(AudioEngineLife, BindsTheDevicesItIsGiven) {
  WorldFile world(R"({"devices": [
      {"uid": "default-out", "output": {}, "record": "default.wav"},
      {"uid": "other-out", "output": {}, "record": "other.wav"},
      {"uid": "quiet-mic", "input": {}},
      {"uid": "loud-mic", "input": {}, "signal": {"type": "constant", "value": 0.25}}],
      "defaultInput": "quiet-mic", "defaultOutput": "default-out"})");
  TapRecorder heard;
  WiredEngine wired;
  AudioDeviceID other = DeviceForUid("other-out");
  AudioDeviceID loud = DeviceForUid("loud-mic");
  ASSERT_EQ(AudioUnitSetProperty(wired.engine.GetOutputNode()->GetAudioUnit(),
                                 kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                 &other, sizeof other),
            noErr);
  ASSERT_EQ(AudioUnitSetProperty(wired.engine.GetInputNode()->GetAudioUnit(),
                                 kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1,
                                 &loud, sizeof loud),
            noErr);
  ASSERT_EQ(wired.engine.GetInputNode()->InstallTap(0, 480, nullptr, heard.Block()), noErr);
  wired.players[0]->ScheduleBuffer(BufferOf(std::vector<float>(480, 0.5f)),
                                   PlayerCompletionType::kDataPlayedBack, nullptr);
  wired.players[0]->Play();
  ASSERT_EQ(wired.engine.Start(), noErr);
  ASSERT_TRUE(WaitFor([&] { return heard.Count() >= 960; }));
  wired.engine.Stop();
  EXPECT_EQ(heard.Samples()[0], 0.25f);
  std::vector<float> recorded = ReadWav(world.dir() + "/other.wav");
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded[0], 0.5f);
  EXPECT_FALSE(std::filesystem::exists(world.dir() + "/default.wav"));
}

// A completion handler may stop the engine and start it again from inside the cycle that called
// it: that run's port ends and a new port takes over, on the same output device or another.
TEST(AudioEngineLife, ACompletionHandlerMayRestartTheEngineOnANewPort) {
  for (const bool other_device : {false, true}) {
    WorldFile world(R"({"devices": [{"uid": "a", "output": {"channels": 1}, "record": "a.wav"},
        {"uid": "b", "output": {"channels": 1}, "record": "b.wav"}], "defaultOutput": "a"})");
    WiredEngine wired;
    AudioEngine& engine = wired.engine;
    PlayerNode& player = *wired.players[0];
    AudioDeviceID b = DeviceForUid("b");
    std::atomic<OSStatus> restarted{-1};
    std::atomic<int> second_done{0};
    auto restart = [&](PlayerCompletionType) {
      engine.Stop();
      if (other_device)
        AudioUnitSetProperty(engine.GetOutputNode()->GetAudioUnit(),
                             kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &b,
                             sizeof b);
      restarted = engine.Start();
    };
    ASSERT_EQ(player.ScheduleBuffer(BufferOf(std::vector<float>(480, 0.25f)),
                                    PlayerCompletionType::kDataPlayedBack, restart),
              noErr);
    ASSERT_EQ(player.ScheduleBuffer(BufferOf(std::vector<float>(480, 0.5f)),
                                    PlayerCompletionType::kDataPlayedBack,
                                    [&](PlayerCompletionType) { second_done++; }),
              noErr);
    player.Play();
    ASSERT_EQ(engine.Start(), noErr);
    // The new run may play the second buffer before the handler's Start has returned.
    ASSERT_TRUE(WaitFor([&] { return second_done.load() == 1 && restarted.load() != -1; }))
        << other_device;
    EXPECT_EQ(restarted.load(), noErr) << other_device;
    EXPECT_TRUE(engine.IsRunning()) << other_device;
    engine.Stop();
    // The new port played the second buffer on its device.
    std::vector<float> recorded = ReadWav(world.dir() + (other_device ? "/b.wav" : "/a.wav"));
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), 0.5f), recorded.end()) << other_device;
  }
}

// Stop from another thread waits for the cycle in progress without holding the engine's life
// lock: a completion handler of that cycle may start the engine again meanwhile.
TEST(AudioEngineLife, AHandlerMayStartTheEngineWhileAStopWaitsForItsCycle) {
  WorldFile world(R"({"devices": [{"uid": "speakers", "output": {}}]})");
  WiredEngine wired;
  AudioEngine& engine = wired.engine;
  std::atomic<bool> in_handler{false}, stopping{false}, stopped{false};
  std::atomic<OSStatus> restarted{-1};
  auto handler = [&](PlayerCompletionType) {
    in_handler = true;
    WaitFor([&] { return stopping.load() && !engine.IsRunning(); });  // the stop took this run
    restarted = engine.Start();
  };
  ASSERT_EQ(wired.players[0]->ScheduleBuffer(BufferOf(std::vector<float>(480, 0.25f)),
                                             PlayerCompletionType::kDataPlayedBack, handler),
            noErr);
  wired.players[0]->Play();
  ASSERT_EQ(engine.Start(), noErr);
  ASSERT_TRUE(WaitFor([&] { return in_handler.load(); }));
  std::thread stopper([&] {
    stopping = true;
    engine.Stop();
    stopped = true;
  });
  if (!WaitFor([&] { return stopped.load(); })) {
    // The stop and the handler wait for each other: nothing can end this process cleanly.
    std::fprintf(stderr, "deadlock: the handler's start waits for the stop waiting for it\n");
    std::abort();
  }
  stopper.join();
  EXPECT_EQ(restarted.load(), noErr);
  EXPECT_TRUE(engine.IsRunning());  // the handler's start came after the stop took its run
  engine.Stop();
  EXPECT_FALSE(engine.IsRunning());
}

// RemoveTap from another thread returns only once the block in progress has returned, and no
// call follows; a block may remove its own tap, and is then not called again.
TEST(AudioEngineTaps, RemovingATapWaitsForItsBlockAndABlockMayRemoveItsOwnTap) {
  WorldFile world(R"({"devices": [{"uid": "speakers", "output": {}},
      {"uid": "mic", "input": {}}]})");
  WiredEngine wired;
  std::shared_ptr<AudioNode> mixer = wired.engine.MainMixerNode();
  std::shared_ptr<AudioNode> input = wired.engine.GetInputNode();
  std::atomic<int> mixer_calls{0}, input_calls{0};
  std::atomic<bool> go{false}, returned{false};
  ASSERT_EQ(mixer->InstallTap(0, 480, nullptr,
                              [&](const std::shared_ptr<PcmBuffer>&, const AudioTime&) {
                                if (mixer_calls++ > 0) return;
                                WaitFor([&] { return go.load(); });
                                // Long enough that a removal not waiting would have returned.
                                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                returned = true;
                              }),
            noErr);
  ASSERT_EQ(input->InstallTap(0, 480, nullptr,
                              [&](const std::shared_ptr<PcmBuffer>&, const AudioTime&) {
                                input_calls++;
                                input->RemoveTap(0);
                              }),
            noErr);
  ASSERT_EQ(wired.engine.Start(), noErr);
  ASSERT_TRUE(WaitFor([&] { return mixer_calls.load() == 1; }));
  std::atomic<bool> block_over_at_return{false};
  std::thread remover([&] {
    mixer->RemoveTap(0);
    block_over_at_return = returned.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the remover is waiting
  go = true;
  remover.join();
  EXPECT_TRUE(block_over_at_return.load()) << "RemoveTap returned while its block was running";
  const int calls = mixer_calls.load();
  ASSERT_TRUE(WaitFor([&] { return input_calls.load() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // five cycles
  wired.engine.Stop();
  EXPECT_EQ(mixer_calls.load(), calls) << "a removed tap's block was called";
  EXPECT_EQ(input_calls.load(), 1) << "a block that removed its own tap was called again";
}

TEST(AudioEngineTaps, ABufferABlockKeepsIsNeitherReusedNorChangedAndOnesLetGoAreReused) {
  WorldFile world(R"({"devices": [{"uid": "speakers", "output": {}},
      {"uid": "mic", "input": {}, "signal": {"type": "noise"}}]})");
  WiredEngine wired;
  std::shared_ptr<AudioNode> input = wired.engine.GetInputNode();
  // The block keeps the first kKept buffers (more than a tap holds ready) with a copy of what they
  // held when given, then lets each go at once.
  constexpr size_t kKept = 6;
  constexpr size_t kBlocks = 20;
  std::mutex mutex;
  std::vector<std::shared_ptr<PcmBuffer>> kept;
  std::vector<std::vector<float>> copies;
  std::vector<const PcmBuffer*> given;
  ASSERT_EQ(input->InstallTap(0, 480, nullptr,
                              [&](const std::shared_ptr<PcmBuffer>& buffer, const AudioTime&) {
                                std::lock_guard lock(mutex);
                                if (given.size() >= kBlocks) return;
                                given.push_back(buffer.get());
                                if (kept.size() >= kKept) return;
                                kept.push_back(buffer);
                                const float* samples = buffer->FloatChannelData()[0];
                                copies.emplace_back(samples, samples + buffer->FrameLength());
                              }),
            noErr);
  ASSERT_EQ(wired.engine.Start(), noErr);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return given.size() >= kBlocks;
  }));
  wired.engine.Stop();
  input->RemoveTap(0);
  std::lock_guard lock(mutex);
  for (size_t i = 0; i < kKept; ++i) {
    EXPECT_EQ(std::count(given.begin(), given.end(), kept[i].get()), 1) << "block " << i;
    const float* samples = kept[i]->FloatChannelData()[0];
    EXPECT_EQ(std::vector<float>(samples, samples + kept[i]->FrameLength()), copies[i])
        << "block " << i;
  }
  // Once the block keeps none, one buffer serves every block.
  EXPECT_EQ(std::count(given.begin() + kKept + 1, given.end(), given[kKept]),
            static_cast<ptrdiff_t>(kBlocks - kKept - 1));
}

// Start and stop on one thread race scheduling, player stops and tap changes on others; every
// scheduled buffer completes exactly once in the end.
TEST(AudioEngineThreads, StartAndStopRaceSchedulingAndTapRemoval) {
  WorldFile world(R"({"devices": [{"uid": "speakers", "output": {}, "bufferFrames": 96},
      {"uid": "mic", "input": {}, "signal": {"type": "noise"}}]})");
  WiredEngine wired(2);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> scheduled{0}, completed{0}, tapped{0};
  std::thread scheduler([&] {
    uint32_t round = 0;
    while (!done.load()) {
      PlayerNode& player = *wired.players[round % 2];
      if (player.ScheduleBuffer(BufferOf(Tone(96, 300, 0.2)), PlayerCompletionType::kDataPlayedBack,
                                [&](PlayerCompletionType) { completed.fetch_add(1); }) == noErr)
        scheduled.fetch_add(1);
      if (round % 7 == 0) player.Stop();
      if (round % 3 == 0) player.Play();
      ++round;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::thread tapper([&] {
    auto block = [&](const std::shared_ptr<PcmBuffer>& buffer, const AudioTime&) {
      tapped.fetch_add(buffer->FrameLength());
    };
    // Taps deliver 100 ms at a time: now and then one stays long enough to deliver.
    for (int round = 0; !done.load(); ++round) {
      wired.engine.GetInputNode()->InstallTap(0, 96, nullptr, block);
      wired.engine.MainMixerNode()->InstallTap(0, 192, nullptr, block);
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 8 == 7 ? 150 : 3));
      wired.engine.GetInputNode()->RemoveTap(0);
      wired.engine.MainMixerNode()->RemoveTap(0);
    }
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(wired.engine.Start(), noErr);
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 5 == 4 ? 300 : 10));
    wired.engine.Stop();
  }
  done = true;
  scheduler.join();
  tapper.join();
  for (auto& player : wired.players) player->Stop();
  EXPECT_GT(tapped.load(), 0u);
  EXPECT_GT(scheduled.load(), 0u);
  EXPECT_EQ(completed.load(), scheduled.load());
}

}  // namespace
}  // namespace kestrune::platform::test
