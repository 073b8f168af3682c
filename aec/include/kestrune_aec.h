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
 *   3  sparse echo: reserved for the sparse multi-tap estimator; not available in this
 *      release (kestrune_aec_create returns NULL for it).
 *
 * Samples are 32-bit floats, finite, with magnitude at most 1.0 (exactly +-1.0 is accepted).
 *
 * Return codes of the int32_t functions:
 *    0  success
 *   -1  invalid argument (null pointer, value out of range, wrong frame length, a sample that is
 *       not finite or outside [-1, 1]), call not available in this mode, an internal error, or
 *       in mode 2 no linear output for the frame
 *   other  a non-zero status of the underlying audio processing module, passed through
 * Invalid arguments are detected before anything is processed: nothing is written and no state
 * changes.
 *
 * Threads: the library starts none and takes no locks. Use one handle from one thread at a
 * time; different handles are independent.
 */
#ifndef KESTRUNE_AEC_H
#define KESTRUNE_AEC_H

#include <stdint.h>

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

#ifdef __cplusplus
}
#endif

#endif /* KESTRUNE_AEC_H */
