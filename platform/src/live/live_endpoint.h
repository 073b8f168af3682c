// A live device's IO endpoint: a record stream feeds its input, a playback stream takes its
// output, and the stream that paces the device (the playback stream when it has an output)
// pushes one cycle per buffer. The IOProcs run on the device's audio thread, never on a stream's
// IO thread nor on libpulse's, and with no libpulse lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "io/io_endpoint.h"
#include "io/io_pacer.h"
#include "io/stall_switch.h"
#include "kestrune_pulse/streams.h"

namespace kestrune::platform {

class LiveEndpoint final : public IoEndpoint {
 public:
  // `input` / `output`: the device's streams (at least one); `cycle_frames`: the device's cycle.
  LiveEndpoint(std::shared_ptr<live::Session> session, live::DeviceNames names,
               std::optional<live::StreamParams> input, std::optional<live::StreamParams> output,
               uint32_t cycle_frames);
  ~LiveEndpoint() override;

  // The pacer factory of the device this endpoint serves: each run's pacer is pushed by it.
  IoPacerFactory Pacers();

  void FillInput(float* interleaved, uint32_t frames, uint32_t channels, double rate) override;
  void TakeOutput(const float* interleaved, uint32_t frames, uint32_t channels,
                  double rate) override;
  bool CycleHostTimes(uint64_t* input_ns, uint64_t* output_ns) override;
  // The world's "ioStall" switch: the streams go on, the cycles pass without IOProc calls.
  bool Stalled() override { return stall_.On(); }
  void Started() override;
  void Stopped() override;

  // What the streams' IO threads and the device's audio thread share; a leaf lock, held only to
  // move samples.
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<PushedPacer> pacer;
    std::deque<float> recorded;   // interleaved, oldest first
    uint64_t recorded_ns = 0;     // capture time of the oldest recorded frame
    uint32_t pending_frames = 0;  // recorded frames not yet announced by a push
    std::deque<float> to_play;    // what the IOProcs wrote, oldest first
    uint64_t play_ns = 0;         // when the next frame handed to the server will play
  };

 private:
  const std::shared_ptr<live::Session> session_;
  const live::DeviceNames names_;
  const std::optional<live::StreamParams> input_;
  const std::optional<live::StreamParams> output_;
  const uint32_t cycle_frames_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // Made and destroyed on the threads that start and stop the device.
  std::unique_ptr<live::RecordStream> record_;
  std::unique_ptr<live::PlaybackStream> playback_;
  uint64_t cycle_input_ns_ = 0;  // capture time of the cycle's input (audio thread only)
  StallSwitch stall_;            // audio thread only
};

}  // namespace kestrune::platform
