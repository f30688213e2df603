// The progress hook of long calls: the Lindeberg method reports every sweep
// of four steps on each path, the transforms and the sampled kernel between
// their batches and bands, the bits do not change, and a hook that asks to
// stop ends the call at once with the status the caller recognises.
#include <scalon/lib_scalon.h>
#include "smoothing/fast/passes.h"
#include "smoothing/internal.h"
#include "smoothing/progress.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct Log {
  std::vector<std::pair<long long, long long>> calls;
  int stop_after = -1;  // reports before the hook asks to stop (-1: never)
  static bool hook(void *ctx, long long done, long long total) {
    Log *log = static_cast<Log *>(ctx);
    log->calls.emplace_back(done, total);
    return log->stop_after < 0 || static_cast<int>(log->calls.size()) < log->stop_after;
  }
};

TEST(Progress, LindebergReportsEverySweepOnEveryPath) {
  const int w = 37, h = 29;
  const std::vector<float> in = scalon_test::random_plane(w, h, 4u, 0.0f, 1.0f);
  int steps = 0;
  float dt = 0.0f;
  ASSERT_EQ(scalon_lindeberg_steps(1.5f, 0.5f, &steps, &dt), 0);
  std::vector<float> plain(in.size());
  ASSERT_EQ(scalon_lindeberg_path(in.data(), plain.data(), w, h, 1.5f, 0.5f, scalon_path_plain,
                                  nullptr),
            0);
  for (scalon_path path :
       {scalon_path_plain, scalon_path_portable, scalon_path_avx2, scalon_path_avx512}) {
    if (!scalon_path_available(path)) continue;
    SCOPED_TRACE(static_cast<int>(path));
    Log log;
    const scalon_progress_hook hook{&Log::hook, &log};
    std::vector<float> out(in.size());
    {
      const scalon_progress_scope scope(&hook);
      ASSERT_EQ(scalon_lindeberg_path(in.data(), out.data(), w, h, 1.5f, 0.5f, path, nullptr), 0);
    }
    std::string why;
    EXPECT_TRUE(scalon_test::same_bits(out, plain, &why)) << why;
    ASSERT_EQ(static_cast<int>(log.calls.size()), steps / 4);
    for (std::size_t i = 0; i < log.calls.size(); ++i)
      EXPECT_EQ(log.calls[i], std::make_pair(4 * static_cast<long long>(i + 1),
                                             static_cast<long long>(steps)));
    // Out of the scope the hook is no longer called.
    ASSERT_EQ(scalon_lindeberg_path(in.data(), out.data(), w, h, 1.5f, 0.5f, path, nullptr), 0);
    EXPECT_EQ(static_cast<int>(log.calls.size()), steps / 4);
  }
}

TEST(Progress, AHookThatAsksToStopEndsTheCall) {
  const int w = 64, h = 48;
  const std::vector<float> in = scalon_test::random_plane(w, h, 8u, 0.0f, 1.0f);
  for (scalon_path path : {scalon_path_plain, scalon_path_best()}) {
    Log log;
    log.stop_after = 2;
    const scalon_progress_hook hook{&Log::hook, &log};
    std::vector<float> out(in.size());
    scalon_error error{};
    const scalon_options opt{0, &error};
    const scalon_progress_scope scope(&hook);
    EXPECT_EQ(scalon_lindeberg_path(in.data(), out.data(), w, h, 4.0f, 0.5f, path, &opt), -1);
    EXPECT_EQ(error.status, scalon_cancelled);
    EXPECT_STREQ(error.text, "src/lib_scalon: scalon_lindeberg: stopped by its caller");
    EXPECT_EQ(log.calls.size(), 2u);
  }
}

// The long calls other than Lindeberg's, through the public functions with
// options (the path the library chooses). The plane is large enough that
// the transforms run in stoppable batches even on one thread.
struct LongCall {
  const char *name;
  int (*call)(const float *, float *, int, int, const scalon_options *);
};
const LongCall kLongCalls[] = {
    {"scalon_dct",
     [](const float *in, float *out, int w, int h, const scalon_options *o) {
       return scalon_dct_with(in, out, w, h, 3.0f, o);
     }},
    {"scalon_dft",
     [](const float *in, float *out, int w, int h, const scalon_options *o) {
       return scalon_dft_with(in, out, w, h, 3.0f, o);
     }},
    {"scalon_sampled_kernel",
     [](const float *in, float *out, int w, int h, const scalon_options *o) {
       return scalon_sampled_kernel_with(in, out, w, h, 5.0f, 3, o);
     }}};
constexpr int kLongSide = 2048;

int log_hook(void *ctx, long long done, long long total) {
  return Log::hook(ctx, done, total) ? 1 : 0;
}

// A hook that asks to stop at its first call (0 of 1, after the first band
// or batch) ends the call there, on one thread or several.
TEST(Progress, TransformsAndSampledKernelStopWhenTheHookAsks) {
  const std::vector<float> in = scalon_test::random_plane(kLongSide, kLongSide, 3u, 0.0f, 255.0f);
  for (const LongCall &c : kLongCalls) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads) + " threads");
      std::vector<float> out(in.size(), scalon_test::kUnwritten);
      Log log;
      log.stop_after = 1;
      scalon_error error{};
      scalon_options opt{threads, &error};
      opt.progress = log_hook;
      opt.progress_ctx = &log;
      EXPECT_EQ(c.call(in.data(), out.data(), kLongSide, kLongSide, &opt), -1);
      EXPECT_EQ(error.status, scalon_cancelled);
      EXPECT_EQ(std::string(error.text),
                std::string("src/lib_scalon: ") + c.name + ": stopped by its caller");
      ASSERT_EQ(log.calls.size(), 1u) << "the hook was called again after it asked to stop";
      EXPECT_EQ(log.calls[0], std::make_pair(0LL, 1LL));
      if (threads > 1) continue;
      // On one thread the stop came early: the transforms write their
      // output only in the inverse transform, the sampled kernel wrote the
      // first rows alone.
      std::size_t unwritten = 0;
      for (float v : out)
        unwritten += scalon_float_bits(v) == scalon_float_bits(scalon_test::kUnwritten);
      EXPECT_GT(unwritten, out.size() * 9 / 10) << "the call ran on after the stop";
    }
  }
}

// On one thread with a hook, each transform runs its passes in batches (so
// that the stop above came within one batch of the forward transform,
// not at its end).
TEST(Progress, TransformsRunInBatchesOnOneThreadWithAHook) {
  const std::vector<float> in = scalon_test::random_plane(kLongSide, kLongSide, 5u, 0.0f, 255.0f);
  std::vector<float> out(in.size());
  for (bool dft : {false, true}) {
    SCOPED_TRACE(dft ? "dft" : "dct");
    Log log;
    log.stop_after = 1;
    const scalon_progress_hook hook{&Log::hook, &log};
    const scalon_progress_scope scope(&hook);
    scalon_passes::Split split;
    const scalon_passes::Config config{0, &split};
    scalon_refusal r;
    const scalon_status s =
        dft ? scalon_dft_fast(in.data(), out.data(), kLongSide, kLongSide, 3.0f, &r, 1, &config)
            : scalon_dct_fast(in.data(), out.data(), kLongSide, kLongSide, 3.0f, &r, 1, &config);
    EXPECT_EQ(s, scalon_cancelled);
    EXPECT_TRUE(split.passes);
    EXPECT_GT(split.first, 1) << "the forward transform's first pass ran as one batch";
  }
}

// A hook that never stops hears 0 of 1 between bands and batches and 1 of 1
// at the end, and the result has the bits of the call without a hook (the
// transforms on one thread then run in batches instead of the 2-D plan).
TEST(Progress, TransformsAndSampledKernelReportWithoutChangingTheBits) {
  const std::vector<float> in = scalon_test::random_plane(kLongSide, kLongSide, 4u, 0.0f, 255.0f);
  std::vector<float> plain(in.size()), out(in.size());
  for (const LongCall &c : kLongCalls) {
    SCOPED_TRACE(c.name);
    scalon_error error{};
    scalon_options opt{1, &error};
    ASSERT_EQ(c.call(in.data(), plain.data(), kLongSide, kLongSide, &opt), 0) << error.text;
    Log log;
    opt.progress = log_hook;
    opt.progress_ctx = &log;
    ASSERT_EQ(c.call(in.data(), out.data(), kLongSide, kLongSide, &opt), 0) << error.text;
    scalon_test::expect_same_bits(out, plain);
    ASSERT_GE(log.calls.size(), 2u);
    for (std::size_t i = 0; i + 1 < log.calls.size(); ++i)
      EXPECT_EQ(log.calls[i], std::make_pair(0LL, 1LL));
    EXPECT_EQ(log.calls.back(), std::make_pair(1LL, 1LL));
  }
}

}  // namespace
