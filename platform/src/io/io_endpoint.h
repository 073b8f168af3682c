// What feeds a device's input and takes its output, one cycle at a time.
#pragma once

#include <cstdint>

namespace kestrune::platform {

// Its audio calls come on the device's audio thread only, one cycle at a time, with no lock of
// the device held.
class IoEndpoint {
 public:
  virtual ~IoEndpoint() = default;
  // Fills `frames` interleaved frames of `channels` channels (zeroed on entry).
  virtual void FillInput(float* interleaved, uint32_t frames, uint32_t channels, double rate) = 0;
  // Receives what the IOProcs wrote to the output.
  virtual void TakeOutput(const float* interleaved, uint32_t frames, uint32_t channels,
                          double rate) = 0;
  // The monotonic nanoseconds at which this cycle's input was captured and its output will play,
  // where the endpoint knows them (after FillInput); false: the cycle's start is used for both.
  virtual bool CycleHostTimes(uint64_t* input_ns, uint64_t* output_ns) {
    (void)input_ns;
    (void)output_ns;
    return false;
  }
  // Whether the device delivers nothing now: its cycles pass without IOProc calls and are lost.
  virtual bool Stalled() { return false; }
  // The device starts or stops running (on the thread that starts or stops it).
  virtual void Started() {}
  virtual void Stopped() {}
};

}  // namespace kestrune::platform
