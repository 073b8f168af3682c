// kestrune-aec-probe: captures what one process, one application, or the default output minus
// one application plays (or the raw microphone) and streams it to the host application as PCM.
#include "stream.h"

int main(int argc, char** argv) {
  return kestrune::probe::RunProbe(argc, argv);
}
