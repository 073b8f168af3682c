// Timed render path exports: render delivered as timestamped packets, and capture frames
// processed against the render of their own time window or, in sparse echo mode, with none.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "frame_checks.h"
#include "kestrune_aec.h"
#include "processor.h"

using kestrune::aec::FromHandle;
using kestrune::aec::kOutputFrame;
using kestrune::aec::Processor;
using kestrune::aec::ReferenceTimeline;

namespace {

// A window of 1 ns to 20 ms starting at or after 0 whose end does not overflow.
bool ValidWindow(int64_t start_ns, int64_t duration_ns) {
  return start_ns >= 0 && duration_ns >= 1 && duration_ns <= ReferenceTimeline::kMaxReadNs &&
         start_ns <= std::numeric_limits<int64_t>::max() - duration_ns;
}

}  // namespace

extern "C" {

int32_t kestrune_aec_push_render(KestruneAecProcessor* handle, const float* samples, int32_t count,
                                 int64_t timestamp_ns) {
  Processor* p = FromHandle(handle);
  if (!p) return -1;
  try {
    return p->timeline.Push(samples, count, timestamp_ns) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

int32_t kestrune_aec_read_render(KestruneAecProcessor* handle, float* out, int32_t count,
                                 int64_t start_ns, int64_t duration_ns) {
  Processor* p = FromHandle(handle);
  if (!p || !out || count != p->FrameLength() || !ValidWindow(start_ns, duration_ns)) return -1;
  try {
    return p->timeline.Read(start_ns, duration_ns, out, count) ? 0 : -2;
  } catch (...) {
    return -1;
  }
}

int32_t kestrune_aec_clear_render(KestruneAecProcessor* handle) {
  Processor* p = FromHandle(handle);
  if (!p) return -1;
  p->timeline.Clear();
  return 0;
}

int32_t kestrune_aec_process_timed(KestruneAecProcessor* handle, const float* capture,
                                   float* output, int32_t frames, int64_t start_ns,
                                   int64_t duration_ns, int32_t delay_ms) {
  Processor* p = FromHandle(handle);
  if (!p || !capture || !output || !ValidWindow(start_ns, duration_ns)) return -1;
  if (!kestrune::aec::ValidDelay(delay_ms) || frames != p->FrameLength()) return -1;
  if (!kestrune::aec::ValidSamples(capture, frames)) return -1;
  try {
    // A window not covered by stored render leaves both pipelines where they were.
    if (!p->timeline.Read(start_ns, duration_ns, p->timed_render.data(), frames)) return -2;
  } catch (...) {
    return -1;
  }
  return kestrune_aec_process(handle, p->timed_render.data(), capture, output, frames, kOutputFrame,
                              delay_ms);
}

int32_t kestrune_aec_process_unreferenced(KestruneAecProcessor* handle, const float* capture,
                                          float* output, int32_t frames) {
  Processor* p = FromHandle(handle);
  if (!p || !capture || !output || p->mode != kestrune::aec::kSparseEcho) return -1;
  if (frames != p->FrameLength() || !kestrune::aec::ValidSamples(capture, frames)) return -1;
  try {
    // Without render the fitted echo path can no longer be trusted: start collecting again.
    p->sparse_echo->Clear();
    // The reference pipeline hears silence so that both pipelines stay frame-aligned.
    if (const int status =
            p->Condition(*p->reference_apm, p->silent_render.data(), p->conditioned_render.data());
        status != 0) {
      return status;
    }
    if (const int status = p->Condition(*p->apm, capture, output); status != 0) return status;
    std::copy(output, output + kOutputFrame, p->diagnostic_capture.begin());
    p->diagnostic_render.fill(0.0f);
    p->diagnostic_valid = false;
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
