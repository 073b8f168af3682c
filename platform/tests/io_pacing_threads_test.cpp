// A device's IO paced by pushes instead of the clock, as audio arriving from a stream's own thread
// drives it: one cycle per push, none without, and stops that wait for no push.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "io/io_device.h"

namespace kestrune::platform::test {
namespace {

// Counts the outputs it takes.
class CountingEndpoint final : public IoEndpoint {
 public:
  explicit CountingEndpoint(std::atomic<int>& outputs) : outputs_(outputs) {}
  void FillInput(float*, uint32_t, uint32_t, double) override {}
  void TakeOutput(const float*, uint32_t, uint32_t, double) override { outputs_++; }

 private:
  std::atomic<int>& outputs_;
};

OSStatus CountCall(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                   const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* data) {
  ++*static_cast<std::atomic<int>*>(data);
  return noErr;
}

bool WaitForCount(const std::atomic<int>& count, int wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count.load() < wanted && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return count.load() >= wanted;
}

// The pacers a device made, one per run of its audio thread.
struct Pacers {
  std::mutex mutex;
  std::vector<std::shared_ptr<PushedPacer>> made;
  std::shared_ptr<PushedPacer> Latest() {
    std::lock_guard lock(mutex);
    return made.back();
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return made.size();
  }
};

TEST(PushedPacing, EachPushedCycleRunsOnceAndStopsWaitForNone) {
  IoShape shape;
  shape.output = StreamFormat{2, 48000.0, SampleFormat::kFloat32, BufferLayout::kInterleaved};
  std::atomic<int> outputs{0};
  Pacers pacers;
  auto device = std::make_shared<IoDevice>(7, shape, std::make_unique<CountingEndpoint>(outputs),
                                           [&](const IoShape&) {
                                             auto pacer = std::make_shared<PushedPacer>();
                                             std::lock_guard lock(pacers.mutex);
                                             pacers.made.push_back(pacer);
                                             return pacer;
                                           });
  std::atomic<int> calls{0};
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(device->CreateProc(CountCall, &calls, &proc), noErr);
  ASSERT_EQ(device->Start(proc), noErr);
  ASSERT_EQ(pacers.Count(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 0) << "a cycle ran without a push";

  for (int i = 0; i < 3; ++i) pacers.Latest()->Push();
  ASSERT_TRUE(WaitForCount(outputs, 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(outputs.load(), 3);
  // Several cycles pushed at once run one after another; none pushed runs none.
  pacers.Latest()->Push(2);
  pacers.Latest()->Push(0);
  ASSERT_TRUE(WaitForCount(outputs, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 5);

  // The audio thread is waiting for a push that never comes: the stop ends that wait.
  ASSERT_EQ(device->Stop(proc), noErr);
  EXPECT_FALSE(device->IsRunning());
  pacers.Latest()->Push();  // the ended run's pacer: nobody listens
  ASSERT_EQ(device->Start(proc), noErr);
  ASSERT_EQ(pacers.Count(), 2u) << "a new run gets a pacer of its own";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 5);
  pacers.Latest()->Push();
  ASSERT_TRUE(WaitForCount(calls, 6));
  device->Shutdown();
  EXPECT_FALSE(device->IsRunning());
  EXPECT_EQ(calls.load(), 6);
}

}  // namespace
}  // namespace kestrune::platform::test
