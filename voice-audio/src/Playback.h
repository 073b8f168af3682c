// The two playback channels, speech and media: 16-bit PCM blocks at 8 to 48 kHz converted to
// the engine's 48 kHz and scheduled on each channel's player, with the accounting of what is
// queued, the media pre-roll and underrun count, and flushing.
#pragma once

#include <kestrune_platform/audio_engine.h>
#include <kestrune_platform/engine_converter.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

struct PlaybackState {
  std::shared_ptr<kestrune::platform::PlayerNode> player;
  std::unique_ptr<kestrune::platform::EngineConverter> converter;
  int32_t converterRate = 0;
  std::shared_ptr<const kestrune::platform::AudioFormat> format;
  int32_t formatRate = 0;
  // 48 kHz frames played back. Each scheduled buffer's completion holds the counter that was
  // current when it was scheduled, so a flush's late completions land on a retired counter.
  std::shared_ptr<std::atomic<uint64_t>> completed = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t scheduled = 0;  // 48 kHz frames scheduled since the last reset
  bool playing = false;
  uint64_t underruns = 0;  // media: blocks scheduled onto a playing queue that had run dry

  uint64_t Pending() const { return scheduled - completed->load(std::memory_order_relaxed); }
};

class Playback {
 public:
  static constexpr uint64_t kQueueLimit = 576000;  // 12 s at 48 kHz per channel
  static constexpr uint64_t kMediaPreRoll = 5760;  // 120 ms at 48 kHz

  // engine_format: 32-bit float mono at 48 kHz, shared with the engine's connections.
  explicit Playback(std::shared_ptr<const kestrune::platform::AudioFormat> engine_format);

  PlaybackState& channel(int index) { return channels_[static_cast<size_t>(index)]; }

  // Converts and schedules one block. Throws Failure "invalid-pcm", "invalid-rate",
  // "playback-resample" or "playback-queue-full".
  void QueuePlayback(int channel, int32_t rate, const uint8_t* pcm, size_t bytes);
  // Stops and flushes the channel and resets its accounting; speech plays on at once, media
  // waits for its pre-roll again.
  void StopPlayback(int channel);

 private:
  void Schedule(int channel, std::shared_ptr<kestrune::platform::PcmBuffer> buffer);

  std::shared_ptr<const kestrune::platform::AudioFormat> engine_format_;
  std::array<PlaybackState, 2> channels_;
};
