// The progress hook of long calls: the Lindeberg method reports every sweep
// of four steps on each path, the bits do not change, and a hook that asks
// to stop ends the call at once with the status the caller recognises.
#include <scalon/lib_scalon.h>
#include "smoothing/internal.h"
#include "smoothing/progress.h"
#include "test_util.h"

#include <gtest/gtest.h>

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
  for (scalon_path path : {scalon_path_plain, scalon_path_portable, scalon_path_avx2}) {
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

}  // namespace
