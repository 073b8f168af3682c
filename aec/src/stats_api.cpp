// Read-only query exports: echo canceller statistics, the sparse estimator's last frames and
// whether it has fitted.
#include <algorithm>
#include <cstdint>

#include "frame_checks.h"
#include "kestrune_aec.h"
#include "processor.h"

using kestrune::aec::FromHandle;
using kestrune::aec::Processor;

extern "C" {

int32_t kestrune_aec_stats(KestruneAecProcessor* handle, double* erle_db, int32_t* delay_ms) {
  Processor* p = FromHandle(handle);
  if (!p || !erle_db || !delay_ms) return -1;
  // Present only when the pipeline runs an echo canceller (modes 1 and 2) and has processed a
  // frame since create or reset.
  *erle_db = p->stats.echo_return_loss_enhancement.value_or(0.0);
  *delay_ms = p->stats.delay_ms.value_or(-1);
  return p->stats.echo_return_loss_enhancement.has_value() ? 1 : 0;
}

int32_t kestrune_aec_diagnostic_frame(KestruneAecProcessor* handle, float* capture_frame,
                                      float* render_frame, int32_t* valid) {
  Processor* p = FromHandle(handle);
  if (!p || !capture_frame || !render_frame || !valid) return -1;
  if (p->mode != kestrune::aec::kSparseEcho) return -1;
  std::copy(p->diagnostic_capture.begin(), p->diagnostic_capture.end(), capture_frame);
  std::copy(p->diagnostic_render.begin(), p->diagnostic_render.end(), render_frame);
  *valid = p->diagnostic_valid ? 1 : 0;
  return 0;
}

int32_t kestrune_aec_bootstrap_ready(KestruneAecProcessor* handle) {
  const Processor* p = FromHandle(handle);
  return p && p->sparse_echo && p->sparse_echo->tap_count() > 0 ? 1 : 0;
}

}  // extern "C"
