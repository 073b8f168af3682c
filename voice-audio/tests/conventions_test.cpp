// The helper's shared conventions: PCM encoding, event lines and the whole-frame writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Emit.h"
#include "Failure.h"
#include "FrameWriter.h"
#include "Pcm.h"
#include "Stopping.h"

namespace {

TEST(Pcm, EncodesWithRoundingHalfAwayFromZeroAndClamps) {
  const struct {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767},
               {-1.0f, -32768},
               {0.5f, 16384},
               {1.0f / 65536, 1},
               {-1.0f / 65536, -1},
               {0.0f, 0},
               {1.0f / 131072, 0},
               {3.0f, 32767},
               {-3.0f, -32768},
               {0.25f / 32768, 0},
               {1.5f / 32768, 2},
               {-1.5f / 32768, -2},
               // Just below a half step stays down; the clamps; not-a-number is silence.
               {0.49999997f / 32768, 0},
               {-0.49999997f / 32768, 0},
               {32767.5f / 32768, 32767},
               {-32768.5f / 32768, -32768},
               {1e30f, 32767},
               {-1e30f, -32768},
               {std::numeric_limits<float>::infinity(), 32767},
               {-std::numeric_limits<float>::infinity(), -32768},
               {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const auto& c : cases) EXPECT_EQ(EncodeSample(c.in), c.out) << c.in;
  // Little-endian bytes, and back to floats by 2^-15.
  const float samples[] = {0.5f, -1.0f};
  uint8_t bytes[4];
  EncodeSamples(samples, 2, bytes);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x40);
  EXPECT_EQ(bytes[2], 0x00);
  EXPECT_EQ(bytes[3], 0x80);
  EXPECT_EQ(DecodeSampleAt(bytes), 0.5f);
  EXPECT_EQ(DecodeSampleAt(bytes + 2), -1.0f);
}

TEST(Emit, WritesOneCompactLine) {
  ::testing::internal::CaptureStderr();
  Emit({{"event", "capture-failed"}, {"stage", "consumer-stalled"}}, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "{\"event\":\"capture-failed\",\"stage\":\"consumer-stalled\"}\n");
  ::testing::internal::CaptureStdout();
  Emit({{"inputs", nlohmann::json::array()}}, false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\"inputs\":[]}\n");
}

TEST(Emit, ALineInterruptedBySignalsIsWrittenWhole) {
  InstallStreamSignalHandlers();
  // Standard error becomes a small pipe, drained in small reads by a reader that signals the
  // writing thread before each read: the line is cut into many writes, each one interrupted.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const int saved = dup(2);
  dup2(fds[1], 2);
  close(fds[1]);
  const pthread_t writer = pthread_self();
  std::string got;
  std::thread reader([&] {
    char chunk[512];
    for (;;) {
      pthread_kill(writer, SIGINT);
      const ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
  });
  const std::string text(100000, 'x');
  Emit(text, true);
  dup2(saved, 2);  // the pipe's last writer goes: the reader sees its end
  close(saved);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got.size(), text.size() + 3);
  EXPECT_EQ(got, '"' + text + "\"\n");
}

std::string StageOf(int fd, const std::vector<uint8_t>& frame) {
  try {
    WriteWholeFrame(fd, frame.data(), frame.size());
  } catch (const Failure& failure) {
    return failure.stage;
  }
  return "";
}

TEST(FrameWriter, AReaderThatStallsOrClosesEndsTheRunAtOnce) {
  InstallStreamSignalHandlers();  // SIGPIPE ignored, as in a stream
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  MakeNonBlocking(fds[1]);
  EXPECT_NE(fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);
  const std::vector<uint8_t> frame(320, 7);
  // Frames go whole until the pipe is full; the frame that does not fit fails, never waits.
  std::string stage;
  size_t frames = 0;
  while ((stage = StageOf(fds[1], frame)).empty()) ++frames;
  EXPECT_EQ(stage, "consumer-stalled");
  EXPECT_GT(frames, 0u);
  // A closed reader: EPIPE, not a signal.
  close(fds[0]);
  EXPECT_EQ(StageOf(fds[1], frame), "consumer-stalled");
  close(fds[1]);
}

}  // namespace
