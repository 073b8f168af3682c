// A live device's IO endpoint: a record stream feeds its input, a playback stream takes its
// output, and the stream that paces the device (the playback stream when it has an output)
// pushes one cycle per buffer. The IOProcs run on the device's audio thread, never on a stream's
// IO thread nor on libpulse's, and with no libpulse lock held.
//
// The samples go between the streams' IO threads and the audio thread through FrameRings made
// when the device starts: no lock, no allocation and no wait on either side.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kestrune_pulse/streams.h"
#include "live/frame_ring.h"
#include "live/live_pushed_endpoint.h"

namespace kestrune::platform {

class LiveEndpoint final : public LivePushedEndpoint {
 public:
  // `input` / `output`: the device's streams (at least one); `cycle_frames`: the device's cycle.
  LiveEndpoint(std::shared_ptr<live::Session> session, live::DeviceNames names,
               std::optional<live::StreamParams> input, std::optional<live::StreamParams> output,
               uint32_t cycle_frames);
  ~LiveEndpoint() override;

  void FillInput(float* interleaved, uint32_t frames, uint32_t channels, double rate) override;
  void TakeOutput(const float* interleaved, uint32_t frames, uint32_t channels,
                  double rate) override;
  bool CycleHostTimes(uint64_t* input_ns, uint64_t* output_ns) override;
  void Started() override;
  void Stopped() override;

 private:
  const std::shared_ptr<live::Session> session_;
  const live::DeviceNames names_;
  const std::optional<live::StreamParams> input_;
  const std::optional<live::StreamParams> output_;
  const uint32_t cycle_frames_;
  // Made when the device first starts, emptied when it starts again; the streams hold on to
  // them by reference and go before them.
  std::unique_ptr<live::FrameRing> recorded_;  // record IO thread -> audio thread
  std::unique_ptr<live::FrameRing> to_play_;   // audio thread -> playback IO thread
  std::atomic<uint64_t> play_ns_{0};           // when the next frame handed to the server will play
  uint64_t pending_frames_ = 0;                // record IO thread: recorded frames not yet pushed
  // Made and destroyed on the threads that start and stop the device.
  std::unique_ptr<live::RecordStream> record_;
  std::unique_ptr<live::PlaybackStream> playback_;
  uint64_t cycle_input_ns_ = 0;  // capture time of the cycle's input (audio thread only)
};

}  // namespace kestrune::platform
