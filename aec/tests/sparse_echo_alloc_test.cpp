// The estimator's frame path, including the frame that runs a full fit, allocates nothing: this
// program replaces the global allocation functions with counting ones.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "estimator/sparse_echo.h"

namespace {

std::atomic<long> allocations{0};

void* Allocate(std::size_t size, std::size_t alignment = 0) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace kestrune::aec {
namespace {

TEST(SparseEchoAllocations, NoneWhileCollectingFittingOrCancelling) {
  constexpr int kFrame = SparseEcho::kFrameSize;
  // Sixteen echo taps, so the fitting frame runs all sixteen selection steps.
  std::vector<std::pair<int, double>> taps;
  for (int i = 0; i < SparseEcho::kMaxTaps; ++i) taps.push_back({90 + 170 * i, 0.1 - 0.003 * i});
  constexpr int kFrames = 80;
  std::vector<float> render(kFrames * kFrame), capture(kFrames * kFrame);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(-0.2f, 0.2f);
  for (float& x : render) x = uniform(rng);
  for (size_t n = 0; n < capture.size(); ++n) {
    double echo = 0.0;
    for (const auto& [delay, gain] : taps) {
      if (n >= static_cast<size_t>(delay)) echo += gain * render[n - delay];
    }
    capture[n] = static_cast<float>(echo);
  }
  auto echo = std::make_unique<SparseEcho>();
  std::array<float, kFrame> output{};

  const long before = allocations.load();
  for (int f = 0; f < kFrames; ++f) {
    echo->Process(&render[f * kFrame], &capture[f * kFrame], output.data());
  }
  echo->Clear();
  const long during = allocations.load() - before;

  EXPECT_EQ(during, 0);
  // The counter works, and the run above did fit all sixteen taps before the clear.
  const long probe = allocations.load();
  auto fresh = std::make_unique<SparseEcho>();
  EXPECT_GT(allocations.load(), probe);
  for (int f = 0; f <= SparseEcho::kFirstFitFrame; ++f) {
    fresh->Process(&render[f * kFrame], &capture[f * kFrame], output.data());
  }
  EXPECT_EQ(fresh->tap_count(), SparseEcho::kMaxTaps);
}

}  // namespace
}  // namespace kestrune::aec
