// The stand-in's own echo canceller: the audio processing module's AEC3, kept in a private shared
// object whose only exports are these functions, so that the module's symbols never meet those
// of a program that links the module itself. Mono, 48 kHz, 10 ms frames.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KestrunePlatformEcho KestrunePlatformEcho;

enum { kKestrunePlatformEchoFrames = 480 };

// A canceller for mono 48 kHz audio; null when the module cannot be set up.
KestrunePlatformEcho* kestrune_platform_echo_create(void);
// Feeds one frame of what the loudspeaker plays, then removes its echo from one frame of what the
// microphone hears, writing the result to `out` (480 samples each). 0 on success, else the
// module's status (out then holds the unprocessed capture).
int kestrune_platform_echo_process(KestrunePlatformEcho* echo, const float* render,
                                   const float* capture, float* out);
void kestrune_platform_echo_destroy(KestrunePlatformEcho* echo);

#ifdef __cplusplus
}
#endif
