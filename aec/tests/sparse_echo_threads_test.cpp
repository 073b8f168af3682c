// Sparse echo processors made, used and destroyed on several threads at once: their transform
// setups are made and released concurrently, and each processor still fits the same taps.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "estimator/sparse_echo.h"
#include "kestrune_aec.h"

namespace {

// Runs several sparse estimators in parallel over the same input and checks that none disturbs
// another. The first test goes through the library interface and repeats create, process, reset
// and destroy in each thread; the second constructs SparseEcho directly and compares the taps. The
// sample vectors are shared but only read once the threads start, while each thread has its own
// processor or estimator. Threads just record results, and the checks come after the joins.
constexpr int kThreads = 4;
constexpr int kOut = 160;

TEST(SparseEchoThreads, ProcessorsCreatedAndDestroyedConcurrently) {
  std::vector<float> render(160 * 45), capture(160 * 45, 0.0f);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
  for (float& x : render) x = uniform(rng);
  // An echo at half gain, 400 samples or 25 ms late.
  for (size_t n = 400; n < capture.size(); ++n) capture[n] = 0.5f * render[n - 400];

  std::atomic<int> fitted{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        KestruneAecProcessor* p = kestrune_aec_create(16000, 3);
        if (p == nullptr) {
          failures.fetch_add(1);
          // Leaves this round out of `fitted` as well, so both final checks fail.
          continue;
        }
        std::array<float, kOut> out{};
        for (int f = 0; f < 41; ++f) {
          if (kestrune_aec_process(p, &render[f * 160], &capture[f * 160], out.data(), 160, kOut,
                                   0) != 0) {
            failures.fetch_add(1);
          }
        }
        // Adds 1 for a fitted processor, so 4 threads of 3 rounds must reach 12.
        fitted.fetch_add(kestrune_aec_bootstrap_ready(p));
        if (kestrune_aec_reset(p) != 0) failures.fetch_add(1);
        kestrune_aec_destroy(p);
      }
    });
  }
  // The lambdas hold references to locals of this test, so they must finish before the counters
  // are read and the locals go away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fitted.load(), kThreads * 3);
}

TEST(SparseEchoThreads, EstimatorsConstructedConcurrentlyGiveIdenticalTaps) {
  constexpr int kFrames = 41;
  std::vector<float> render(160 * kFrames), capture(160 * kFrames, 0.0f);
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
  for (float& x : render) x = uniform(rng);
  for (size_t n = 0; n < capture.size(); ++n) {
    capture[n] =
        (n >= 120 ? 0.4f * render[n - 120] : 0.0f) + (n >= 1500 ? -0.2f * render[n - 1500] : 0.0f);
  }
  std::array<double, kThreads> gains{};
  std::array<int, kThreads> counts{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. Each thread writes only its
    // own slot of the arrays, so they need no lock.
    threads.emplace_back([&, t] {
      auto echo = std::make_unique<kestrune::aec::SparseEcho>();
      std::array<float, kOut> out{};
      for (int f = 0; f < kFrames; ++f) {
        echo->Process(&render[f * 160], &capture[f * 160], out.data());
      }
      counts[t] = echo->tap_count();
      gains[t] = echo->tap_count() > 0 ? echo->tap_gain(0) : 0.0;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(counts[t], 2) << t;
    // Exact equality: the same input must give the same bits on whichever thread it runs.
    EXPECT_EQ(gains[t], gains[0]) << t;
  }
}

}  // namespace
