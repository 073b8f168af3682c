/* The echo-cancellation library from C, found through pkg-config: one frame in each mode. */
#include <kestrune_aec.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  float render[480], capture[480], out[160];
  int32_t mode;
  if (strcmp(KESTRUNE_VERSION, PC_VERSION) != 0) {
    fprintf(stderr, "header version %s, pkg-config version %s\n", KESTRUNE_VERSION, PC_VERSION);
    return 1;
  }
  memset(render, 0, sizeof render);
  memset(capture, 0, sizeof capture);
  /* A new processor is made for each mode from 0 to 3, so no state carries over. 480 samples at 48
     kHz are 10 ms, and 160 come out. */
  for (mode = 0; mode <= 3; ++mode) {
    KestruneAecProcessor* aec = kestrune_aec_create(48000, mode);
    /* A failed creation becomes status -1 and so takes the same error path as a failed frame. */
    int32_t status = aec ? kestrune_aec_process(aec, render, capture, out, 480, 160, 0) : -1;
    kestrune_aec_destroy(aec);
    if (status != 0) {
      fprintf(stderr, "mode %d: status %d\n", (int)mode, (int)status);
      return 1;
    }
  }
  printf("kestrune-aec %s from C: every mode processed a frame\n", KESTRUNE_VERSION);
  return 0;
}
