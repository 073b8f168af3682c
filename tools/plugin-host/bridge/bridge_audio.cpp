#include "bridge_audio.h"

#include <algorithm>
#include <vector>

namespace kestrune::plugin_host_tool {

using platform::live::RenderedCycles;

// Takes one cycle of the host's sound per IO cycle and mixes it in; a cycle of another length
// (the device's rate changed under the bridge) is left silent.
class BridgeAudio::HeardSource final : public platform::PlaySource {
 public:
  HeardSource(std::shared_ptr<RenderedCycles> cycles, uint32_t cycle_frames)
      : cycles_(std::move(cycles)), cycle_frames_(cycle_frames), cycle_(2 * cycle_frames) {}
  void MixInto(float* stereo, std::uint32_t frames, double) override {
    RenderedCycles::Times times;
    if (frames != cycle_frames_ || !cycles_->Take(cycle_.data(), times)) return;
    for (size_t i = 0; i < cycle_.size(); ++i) stereo[i] += cycle_[i];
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
    if (frames != cycle_frames_) return;
    std::copy(stereo, stereo + 2 * size_t{frames}, cycles_->Next());
    cycles_->Commit({});
  }

 private:
  const std::shared_ptr<RenderedCycles> cycles_;
  const uint32_t cycle_frames_;
};

BridgeAudio::BridgeAudio(uint32_t rate)
    : format_{rate, 2},
      heard_(std::make_shared<RenderedCycles>(2 * size_t{format_.FramesPerCycle()})),
      said_(std::make_shared<RenderedCycles>(2 * size_t{format_.FramesPerCycle()})),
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
