#include "bridge_audio.h"

#include <algorithm>
#include <vector>

namespace kestrune::plugin_host_tool {

using platform::live::RenderedCycles;

// Cycles each ring holds before it plays, and at most: deeper than an engine's, since the
// server's streams and the device's IO thread run at ordinary priority and a busy machine
// delays either by tens of milliseconds, which would otherwise cut a gap into the audio.
constexpr size_t kPrimed = 4;
constexpr size_t kMost = 12;
// The server's streams hand over and ask for 20 ms at a time, as the device's IO cycles run.
constexpr uint32_t kCyclesPerRequest = 2;

// The device's IO cycles span whole ring cycles: a cycle of another length (the device's rate
// changed under the bridge) is left silent, and not passed on.
bool SpansCycles(std::uint32_t frames, std::uint32_t cycle_frames) {
  return frames >= cycle_frames && frames % cycle_frames == 0;
}

// Mixes in the host's sound, a ring cycle at a time.
class BridgeAudio::HeardSource final : public platform::PlaySource {
 public:
  HeardSource(std::shared_ptr<RenderedCycles> cycles, uint32_t cycle_frames)
      : cycles_(std::move(cycles)), cycle_frames_(cycle_frames), cycle_(2 * cycle_frames) {}
  void MixInto(float* stereo, std::uint32_t frames, double) override {
    if (!SpansCycles(frames, cycle_frames_)) return;
    for (std::uint32_t at = 0; at < frames; at += cycle_frames_) {
      RenderedCycles::Times times;
      if (!cycles_->Take(cycle_.data(), times)) continue;
      float* into = stereo + 2 * size_t{at};
      for (size_t i = 0; i < cycle_.size(); ++i) into[i] += cycle_[i];
    }
  }

 private:
  const std::shared_ptr<RenderedCycles> cycles_;
  const uint32_t cycle_frames_;
  std::vector<float> cycle_;
};

class BridgeAudio::SaidSink final : public platform::ReadSink {
 public:
  SaidSink(std::shared_ptr<RenderedCycles> cycles, uint32_t cycle_frames)
      : cycles_(std::move(cycles)), cycle_frames_(cycle_frames) {}
  void Take(const float* stereo, std::uint32_t frames, double) override {
    if (!SpansCycles(frames, cycle_frames_)) return;
    for (std::uint32_t at = 0; at < frames; at += cycle_frames_) {
      const float* from = stereo + 2 * size_t{at};
      std::copy(from, from + 2 * size_t{cycle_frames_}, cycles_->Next());
      cycles_->Commit({});
    }
  }

 private:
  const std::shared_ptr<RenderedCycles> cycles_;
  const uint32_t cycle_frames_;
};

BridgeAudio::BridgeAudio(uint32_t rate)
    : format_{rate, 2, kCyclesPerRequest},
      heard_(
          std::make_shared<RenderedCycles>(2 * size_t{format_.FramesPerCycle()}, kPrimed, kMost)),
      said_(std::make_shared<RenderedCycles>(2 * size_t{format_.FramesPerCycle()}, kPrimed, kMost)),
      heard_source_(std::make_shared<HeardSource>(heard_, format_.FramesPerCycle())),
      said_sink_(std::make_shared<SaidSink>(said_, format_.FramesPerCycle())) {}

BridgeAudio::~BridgeAudio() {
  record_.reset();
  playback_.reset();
}

std::unique_ptr<BridgeAudio> BridgeAudio::Open(platform::live::Session& session,
                                               const std::string& monitor,
                                               const std::string& feed_sink, uint32_t rate,
                                               std::string& error) {
  std::unique_ptr<BridgeAudio> audio(new BridgeAudio(rate));
  const std::shared_ptr<RenderedCycles> said = audio->said_;
  const auto play = [said](float* out, size_t, const platform::live::StreamTiming&) {
    RenderedCycles::Times times;
    said->Take(out, times);
    return true;
  };
  // Copying a ready cycle in the server's request spares the stream's IO thread.
  audio->playback_ = platform::live::PlaybackStream::Open(
      session, feed_sink, audio->format_,
      [play](float* out, size_t frames, const platform::live::StreamTiming& timing) {
        play(out, frames, timing);
      },
      error, std::chrono::seconds(3), {}, play);
  if (!audio->playback_) return nullptr;

  const std::shared_ptr<RenderedCycles> heard = audio->heard_;
  const size_t cycle_samples = 2 * size_t{audio->format_.FramesPerCycle()};
  audio->record_ = platform::live::RecordStream::Open(
      session, monitor, audio->format_,
      [heard, cycle_samples](const float* samples, size_t frames,
                             const platform::live::StreamTiming&) {
        if (2 * frames != cycle_samples) return;
        std::copy(samples, samples + cycle_samples, heard->Next());
        heard->Commit({});
      },
      error);
  if (!audio->record_) return nullptr;
  return audio;
}

}  // namespace kestrune::plugin_host_tool
