// An engine run for the allocation tests of either machine: its cycles counted from its taps'
// blocks, which run on the thread that runs its render.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "counting_allocator.h"
#include "engine_fixture.h"

namespace kestrune::platform::test {

struct EngineCycleCounts {
  kestrune::testing::ThreadAllocationCounts heard;  // a count per block of the input node's tap
  kestrune::testing::ThreadAllocationCounts mixed;  // a count per block of the main mixer's tap
  std::atomic<int> audible{0};                      // the input's blocks that were not silent
  std::atomic<int> completed{0};                    // the player's buffers played to their end
};

// Runs an engine on the default devices with voice processing on, its player playing `buffers`
// quarter-second tones (each with a completion handler) and a tap on its input node and on its
// main mixer, until both taps have counted all their blocks; then stops it and removes the taps.
// The microphone's block keeps the latest buffer it was given until the next one; the mix's
// block keeps none.
inline void RunCountedEngine(EngineCycleCounts& counts, int buffers,
                             std::chrono::milliseconds limit) {
  WiredEngine wired;
  auto input = wired.engine.GetInputNode();
  ASSERT_EQ(input->SetVoiceProcessingEnabled(true), noErr);
  std::shared_ptr<PcmBuffer> kept;
  ASSERT_EQ(input->InstallTap(0, 480, nullptr,
                              [&](const std::shared_ptr<PcmBuffer>& buffer, const AudioTime&) {
                                kept = buffer;
                                const float* samples = buffer->FloatChannelData()[0];
                                if (std::any_of(samples, samples + buffer->FrameLength(),
                                                [](float v) { return v != 0.0f; }))
                                  counts.audible.fetch_add(1);
                                counts.heard.Take();
                              }),
            noErr);
  ASSERT_EQ(wired.engine.MainMixerNode()->InstallTap(
                0, 480, nullptr,
                [&](const std::shared_ptr<PcmBuffer>&, const AudioTime&) { counts.mixed.Take(); }),
            noErr);
  PlayerNode& player = *wired.players[0];
  for (int i = 0; i < buffers; ++i)
    player.ScheduleBuffer(BufferOf(Tone(12000, 500, 0.5, 48000, 12000 * i)),
                          PlayerCompletionType::kDataPlayedBack,
                          [&](PlayerCompletionType) { counts.completed.fetch_add(1); });
  player.Play();
  ASSERT_EQ(wired.engine.Start(), noErr);
  EXPECT_TRUE(WaitFor([&] { return counts.heard.Complete() && counts.mixed.Complete(); }, limit));
  wired.engine.Stop();
  input->RemoveTap(0);
  wired.engine.MainMixerNode()->RemoveTap(0);
}

}  // namespace kestrune::platform::test
