/* libkestrune-aec: echo cancellation over 10 ms mono frames.
 *
 * A processor is created for one sample rate (48000 or 16000 Hz) and one mode, and then fed one
 * render frame (what the loudspeaker plays) and one capture frame (the microphone) at a time,
 * each sample_rate / 100 samples long. Every call returns one 160-sample output frame at
 * 16000 Hz.
 *
 * Modes:
 *   0  conversion only: the capture converted to 16 kHz mono.
 *   1  echo canceller: the capture with the render's echo removed and suppressed.
 *   2  linear echo canceller: the canceller's linear-filter output for the frame.
 *   3  sparse echo: render and capture are only converted to 16 kHz, and the library's own
 *      estimator subtracts an echo modelled as up to 16 delayed, scaled copies of the render
 *      (delays up to 350 ms). It collects render for 40 frames, fits its taps once on the first
 *      frame after that with active render (retrying every 10 frames until a fit holds), and
 *      from then on subtracts the fixed estimate; until then the output is the converted
 *      capture. It refits only after kestrune_aec_reset or kestrune_aec_process_unreferenced.
 *      Output samples are limited to [-1, 1].
 *
 * Samples are 32-bit floats, finite, with magnitude at most 1.0 (exactly +-1.0 is accepted).
 *
 * Return codes of the int32_t functions:
 *    0  success
 *   -1  invalid argument (null pointer, value out of range, wrong frame length, a sample that is
 *       not finite or outside [-1, 1]), call not available in this mode, an internal error, or
 *       in mode 2 no linear output for the frame (the output is then left as it was)
 *   -2  the stored render does not cover the requested time window (timed render path)
 *   other  a non-zero status of the underlying audio processing module, passed through
 * Invalid arguments are detected before anything is processed: nothing is written and no state
 * changes.
 *
 * Threads: the library starts none. Use one handle from one thread at a time; different
 * handles are independent and may be used on different threads at once. The per-frame calls
 * take no locks; create, reset and destroy briefly take a process-wide lock of the library's
 * own around set-up steps of its dependencies that are not safe to run concurrently.
 */
#ifndef KESTRUNE_AEC_H
#define KESTRUNE_AEC_H

#include <stdint.h>

#include "kestrune_version.h" /* KESTRUNE_VERSION, KESTRUNE_VERSION_MAJOR, ... */

#if defined(__GNUC__)
#define KESTRUNE_AEC_EXPORT __attribute__((visibility("default")))
#else
#define KESTRUNE_AEC_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque processor handle. */
typedef struct KestruneAecProcessor KestruneAecProcessor;

/* Creates a processor; NULL when sample_rate is not 48000 or 16000, mode is not one of the
 * modes above, or the pipelines cannot be built. */
KESTRUNE_AEC_EXPORT KestruneAecProcessor* kestrune_aec_create(int32_t sample_rate, int32_t mode);

/* Processes one frame pair. frames must be sample_rate / 100, output_frames must be 160, and
 * delay_ms must lie in 0..500; delay_ms is validated only and does not affect the output (the
 * echo canceller finds the delay itself). Writes 160 samples to output on success. */
KESTRUNE_AEC_EXPORT int32_t kestrune_aec_process(KestruneAecProcessor* handle, const float* render,
                                                 const float* capture, float* output,
                                                 int32_t frames, int32_t output_frames,
                                                 int32_t delay_ms);

/* Returns the processor to its state right after creation: all adaptation is discarded. */
KESTRUNE_AEC_EXPORT int32_t kestrune_aec_reset(KestruneAecProcessor* handle);

/* Frees the processor; NULL is ignored. */
KESTRUNE_AEC_EXPORT void kestrune_aec_destroy(KestruneAecProcessor* handle);

/* Timed render path: render audio delivered as timestamped packets while it plays, and capture
 * frames processed later against the render that played during their own time window. Times
 * are signed 64-bit nanoseconds on a clock of the caller's choice; the newest ~2 s of render
 * are kept. Works in every mode. */

/* Stores a copy of count (1..4096) render samples whose first sample plays at timestamp_ns
 * (>= 0). Returns 0 when stored and -1 when refused, with nothing stored: a sample not finite or
 * outside [-1, 1], a timestamp not after the previous packet's, or a packet out of step (its gap
 * to the previous packet outside 0.8..1.2 times that packet's duration at the processor's rate).
 * After a pause or a skipped packet, call kestrune_aec_clear_render to start a new run. */
KESTRUNE_AEC_EXPORT int32_t kestrune_aec_push_render(KestruneAecProcessor* handle,
                                                     const float* samples, int32_t count,
                                                     int64_t timestamp_ns);

/* Writes count (= sample_rate / 100) samples of the stored render, linearly interpolated over
 * the window [start_ns, start_ns + duration_ns), duration 1 ns to 20 ms. Returns 0, -1 for a bad
 * argument, or -2 when the stored render does not cover the window (fewer than two packets,
 * a start before the oldest packet, or an end past the newest packet's estimated end). */
KESTRUNE_AEC_EXPORT int32_t kestrune_aec_read_render(KestruneAecProcessor* handle, float* out,
                                                     int32_t count, int64_t start_ns,
                                                     int64_t duration_ns);

/* Drops every stored render packet; the next packet starts a new run. */
KESTRUNE_AEC_EXPORT int32_t kestrune_aec_clear_render(KestruneAecProcessor* handle);

/* As kestrune_aec_process, with the render frame read from the stored render over the capture
 * frame's window [start_ns, start_ns + duration_ns) (duration 1 ns to 20 ms). Returns -2, and
 * processes nothing, when the stored render does not cover the window. */
KESTRUNE_AEC_EXPORT int32_t kestrune_aec_process_timed(KestruneAecProcessor* handle,
                                                       const float* capture, float* output,
                                                       int32_t frames, int64_t start_ns,
                                                       int64_t duration_ns, int32_t delay_ms);

/* Mode 3 only (-1 otherwise): processes a capture frame for which no render is available. The
 * output is the capture converted to 16 kHz, with no echo removed, and the sparse estimator
 * starts over: it drops its taps and collects render history again before its next fit. */
KESTRUNE_AEC_EXPORT int32_t kestrune_aec_process_unreferenced(KestruneAecProcessor* handle,
                                                              const float* capture, float* output,
                                                              int32_t frames);

/* Statistics of the echo canceller (modes 1 and 2) as they stood after the last processed frame:
 * writes the echo return loss enhancement in dB and the estimated render-to-capture delay in ms
 * and returns 1. When the canceller has no figures yet (no frame since create or reset), and
 * always in modes 0 and 3, writes 0.0 and -1 and returns 0. -1 for a null argument, with nothing
 * written. */
KESTRUNE_AEC_EXPORT int32_t kestrune_aec_stats(KestruneAecProcessor* handle, double* erle_db,
                                               int32_t* delay_ms);

/* Mode 3 only (-1 otherwise): copies the last pair of 16 kHz frames the sparse estimator saw into
 * capture_frame and render_frame (160 floats each) and writes 1 through valid when they came
 * from a frame processed with render, 0 otherwise (after create, reset, or an unreferenced
 * frame, whose converted capture is then the capture frame and the render frame is zeros). */
KESTRUNE_AEC_EXPORT int32_t kestrune_aec_diagnostic_frame(KestruneAecProcessor* handle,
                                                          float* capture_frame, float* render_frame,
                                                          int32_t* valid);

/* 1 when the processor is in mode 3 and its sparse estimator has fitted its taps; 0 otherwise,
 * including for a NULL handle. */
KESTRUNE_AEC_EXPORT int32_t kestrune_aec_bootstrap_ready(KestruneAecProcessor* handle);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUNE_AEC_H */
