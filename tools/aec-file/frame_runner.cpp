/*
 * Feeds two whole signals through a library processor in 10 ms frames and collects the 16 kHz
 * result. RunProcessor checks that the inputs match, creates the processor and cuts frames with
 * CopyFrame, which also clips and counts. Depending on timed, it hands render and capture over
 * together or pushes timestamped render packets ahead of the capture.
 */
#include "frame_runner.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrune_aec.h"

namespace kestrune::aecfile {

namespace {

struct ProcessorDeleter {
  void operator()(KestruneAecProcessor* p) const { kestrune_aec_destroy(p); }
};

// Copies one frame starting at `offset`, padding past the end with silence and clipping.
size_t CopyFrame(const std::vector<float>& from, size_t offset, std::vector<float>& frame) {
  size_t clipped = 0;
  for (size_t i = 0; i < frame.size(); ++i) {
    const float v = offset + i < from.size() ? from[offset + i] : 0.0f;
    frame[i] = std::clamp(v, -1.0f, 1.0f);
    // The comparison adds 1 when clamping changed the sample and 0 otherwise.
    clipped += frame[i] != v;
  }
  return clipped;
}

}  // namespace

RunResult RunProcessor(int mode, const MonoAudio& render, const MonoAudio& capture, bool timed) {
  if (render.rate != capture.rate) {
    throw std::runtime_error("render is " + std::to_string(render.rate) + " Hz but capture is " +
                             std::to_string(capture.rate) + " Hz");
  }
  if (render.samples.size() != capture.samples.size()) {
    throw std::runtime_error("render has " + std::to_string(render.samples.size()) +
                             " samples but capture has " + std::to_string(capture.samples.size()));
  }
  std::unique_ptr<KestruneAecProcessor, ProcessorDeleter> processor(
      kestrune_aec_create(render.rate, mode));
  if (!processor) {
    throw std::runtime_error("the library has no mode " + std::to_string(mode) + " at " +
                             std::to_string(render.rate) + " Hz");
  }

  const size_t frame_length = static_cast<size_t>(render.rate / 100);
  // Rounds up so a partial last frame is still processed. At 48 kHz, 1000 samples make 1479 / 480
  // = 3 frames and 480 output samples, which the final resize trims to 1000 * 16000 / 48000 = 333.
  const size_t frames = (render.samples.size() + frame_length - 1) / frame_length;
  RunResult result;
  result.output.rate = 16000;
  result.output.samples.resize(frames * 160);
  std::vector<float> render_frame(frame_length), capture_frame(frame_length);
  auto check = [](int32_t status, size_t frame, const char* what) {
    if (status != 0) {
      throw std::runtime_error(std::string("the library failed to ") + what + " frame " +
                               std::to_string(frame) + " with status " + std::to_string(status));
    }
  };
  // Timed mode: an arbitrary clock origin, as a caller's own clock would have.
  constexpr int64_t kOrigin = 1'000'000'000, kFrameNs = 10'000'000;
  // Frame f is stamped f times 10 ms after the origin. The capture call uses the same formula, so
  // equal frame numbers mean equal time windows.
  auto push_render = [&](size_t f) {
    result.clipped += CopyFrame(render.samples, f * frame_length, render_frame);
    check(kestrune_aec_push_render(processor.get(), render_frame.data(),
                                   static_cast<int32_t>(frame_length),
                                   kOrigin + static_cast<int64_t>(f) * kFrameNs),
          f, "store render");
  };
  // Stores frame 0 before the loop, because the loop pushes f + 1 and then processes capture frame
  // f. Without this the first capture frame would have no render for its own window.
  if (timed) push_render(0);
  for (size_t f = 0; f < frames; ++f) {
    float* out = result.output.samples.data() + f * 160;
    const auto length = static_cast<int32_t>(frame_length);
    if (timed) {
      push_render(f + 1);  // past the end this is silence, so the last window is covered
      result.clipped += CopyFrame(capture.samples, f * frame_length, capture_frame);
      check(kestrune_aec_process_timed(processor.get(), capture_frame.data(), out, length,
                                       kOrigin + static_cast<int64_t>(f) * kFrameNs, kFrameNs, 0),
            f, "process");
    } else {
      result.clipped += CopyFrame(render.samples, f * frame_length, render_frame);
      result.clipped += CopyFrame(capture.samples, f * frame_length, capture_frame);
      check(kestrune_aec_process(processor.get(), render_frame.data(), capture_frame.data(), out,
                                 length, 160, 0),
            f, "process");
    }
  }
  // Multiplies before dividing so that integer division loses only the final fraction of a sample.
  result.output.samples.resize(render.samples.size() * 16000 / render.rate);
  return result;
}

}  // namespace kestrune::aecfile
