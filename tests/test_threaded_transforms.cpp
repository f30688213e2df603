// Many callers of the DCT and DFT at once, some on the threaded passes and
// some on the single 2-D plan: FFTW's cleanup, which the single plan's
// callers run after each transform, must wait for the last caller whose
// batch plans are alive, and every caller gets the bits of its call run
// alone.
#include "smoothing/fast/passes.h"
#include "smoothing/internal.h"
#include "smoothing/threads.h"
#include "smoothing/threads_testing.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using Plane = std::vector<float>;
using scalon_test::random_plane;
using scalon_test::same_bits;

struct Call {
  bool dft;
  int w, h;
};

scalon_status run(const Call &c, bool reference, const float *in, float *out, int threads) {
  scalon_refusal r;
  if (!c.dft)
    return reference ? scalon_dct_reference(in, out, c.w, c.h, 2.0f, &r)
                     : scalon_dct_fast(in, out, c.w, c.h, 2.0f, &r, threads);
  return reference ? scalon_dft_reference(in, out, c.w, c.h, 2.0f, &r)
                   : scalon_dft_fast(in, out, c.w, c.h, 2.0f, &r, threads);
}

TEST(ConcurrentTransforms, PassesAndSinglePlansAtOnceEachGiveTheirOwnBits) {
  // Small planes split as well as large ones.
  scalon_threads_testing::set_min_work_per_thread(1);
  const Call calls[] = {{false, 257, 131}, {true, 257, 131}, {false, 64, 48},  {true, 97, 89},
                        {true, 300, 200},  {false, 1, 500},  {true, 943, 67}, {false, 128, 96}};
  constexpr int kCalls = sizeof calls / sizeof calls[0];
  std::vector<Plane> in(kCalls), want(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    in[i] = random_plane(calls[i].w, calls[i].h, 40u + static_cast<unsigned>(i), 0.0f, 255.0f);
    want[i].resize(in[i].size());
    ASSERT_EQ(run(calls[i], true, in[i].data(), want[i].data(), 1), scalon_ok);
  }
  constexpr int kCallers = 6, kRounds = 4;
  std::vector<int> wrong(kCallers, 0), failed(kCallers, 0);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t)
    callers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round)
        for (int k = 0; k < kCalls; ++k) {
          const int i = (k + t) % kCalls;
          // Callers 0 and 1 take the single 2-D plan (its cleanup comes
          // between the others' batches); the rest the passes on 3 threads.
          Plane out(in[i].size());
          if (run(calls[i], t < 2, in[i].data(), out.data(), 3) != scalon_ok) ++failed[t];
          if (!same_bits(out, want[i])) ++wrong[t];
        }
    });
  for (auto &c : callers) c.join();
  scalon_threads_testing::set_min_work_per_thread(scalon_threads::kMinWorkPerThread);
  for (int t = 0; t < kCallers; ++t) {
    EXPECT_EQ(failed[t], 0) << "caller " << t;
    EXPECT_EQ(wrong[t], 0) << "caller " << t;
  }
}

}  // namespace
