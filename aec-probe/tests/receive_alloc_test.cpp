// Receive allocates nothing (this program links the counting allocation functions).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "counting_allocator.h"
#include "receive.h"

namespace kestrune::probe {
namespace {

// Feeds Receive a prepared stereo buffer eight times and compares the allocation counter before
// and after, so a heap allocation on the audio callback's path fails the test.
TEST(ReceiveAllocations, AStereoCallbackAllocatesNothing) {
  auto state = std::make_unique<ReceiveState>();
  state->format_channels = 2;
  std::vector<float> samples(2 * 512, 0.5f);
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {2, static_cast<UInt32>(samples.size() * sizeof(float)), samples.data()};
  // Taken once the state, samples and list exist, so their own allocations do not count. Eight
  // callbacks also stay below the ring's sixteen slots.
  const long before = kestrune::testing::Allocations();
  for (int i = 0; i < 8; ++i) Receive(1, nullptr, &list, nullptr, nullptr, nullptr, state.get());
  EXPECT_EQ(kestrune::testing::Allocations(), before);
  EXPECT_EQ(state->write_index.load(), 8u);
  EXPECT_EQ(state->capture_status.load(), 0u);
  // The counter works.
  auto counted = std::make_unique<ReceiveState>();
  EXPECT_GT(kestrune::testing::Allocations(), before);
}

}  // namespace
}  // namespace kestrune::probe
