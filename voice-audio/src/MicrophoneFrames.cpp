/*
 * Moves audio from a ring to a descriptor in 10 ms steps: take a block, convert it if it is the
 * microphone's, encode it, write it.
 */
#include "MicrophoneFrames.h"

#include <array>
#include <cstdint>

#include "Failure.h"
#include "FrameWriter.h"
#include "Pcm.h"

namespace {

constexpr int kBlock = 480;        // library input: 10 ms at 48 kHz
constexpr int kOutputBlock = 160;  // library output: 10 ms at 16 kHz

}  // namespace

void DrainMicrophone(Capture& ring, KestruneAecProcessor* aec, int fd) {
  // The library call takes a reference signal beside the microphone block; this path gives it
  // zeros for every block.
  static const std::array<float, kBlock> kSilentReference{};
  std::array<float, kBlock> block;
  std::array<float, kOutputBlock> converted;
  std::array<uint8_t, 2 * kOutputBlock> frame;
  // A partial block stays in the ring for the next call: 1000 samples give two blocks and leave
  // 40.
  while (ring.Available() >= kBlock) {
    ring.Take(block.data(), kBlock);
    if (kestrune_aec_process(aec, kSilentReference.data(), block.data(), converted.data(), kBlock,
                             kOutputBlock, 0) != 0)
      throw Failure{"resampler"};
    EncodeSamples(converted.data(), kOutputBlock, frame.data());
    WriteWholeFrame(fd, frame.data(), frame.size());
  }
}

void DrainRenderMonitor(Capture& ring, int fd) {
  std::array<float, kBlock> block;
  std::array<uint8_t, 2 * kBlock> frame;
  while (ring.Available() >= kBlock) {
    ring.Take(block.data(), kBlock);
    EncodeSamples(block.data(), kBlock, frame.data());
    WriteWholeFrame(fd, frame.data(), frame.size());
  }
}
