// Thread-count policy and row bands of the smoothing loops: OMP_NUM_THREADS
// as OpenMP users write it, the affinity mask, the per-call count, the cap for
// small work, and bands that cover every row once for awkward splits.
#include "smoothing/threads.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace scalon_threads;

TEST(ThreadCount, ParsesOmpNumThreadsAsOpenMpUsersWriteIt) {
  struct Case {
    const char *text;
    int count;
  };
  const Case cases[] = {
      {"4", 4},        {" 8", 8},      {"8 ", 8},         {"\t12\t", 12},   {"3,2", 3},
      {"16,4,1", 16},  {"007", 7},     {"1", 1},          {"2000", kMaxThreads},
      {"0", 0},        {"-3", 0},      {"", 0},           {"   ", 0},       {"four", 0},
      {"4x", 0},       {"4.5", 0},     {"4 5", 0},        {",4", 0},        {"0x10", 0},
      {"99999999999999999999", 0},     {"2147483648", 0}, {"2147483647", kMaxThreads}};
  for (const Case &c : cases) EXPECT_EQ(parse_thread_count(c.text), c.count) << '"' << c.text << '"';
  EXPECT_EQ(parse_thread_count(nullptr), 0);
}

TEST(ThreadCount, EnvironmentReplacesTheAffinityDefaultUnlessItIsJunk) {
  const int cpus = cpus_available();
  ASSERT_GE(cpus, 1);
  {
    scalon_test::ThreadEnv env(nullptr);
    EXPECT_EQ(default_threads(), cpus);
    EXPECT_EQ(threads_for_call(0), cpus);
  }
  {
    scalon_test::ThreadEnv env("3");
    EXPECT_EQ(default_threads(), 3);
    EXPECT_EQ(threads_for_call(0), 3);
  }
  {
    scalon_test::ThreadEnv env(std::to_string(cpus + 5).c_str());  // more than the CPUs is honoured
    EXPECT_EQ(default_threads(), cpus + 5);
  }
  for (const char *junk : {"", "zero", "0", "-1", "2 threads"}) {
    scalon_test::ThreadEnv env(junk);
    EXPECT_EQ(default_threads(), cpus) << '"' << junk << '"';
  }
}

TEST(ThreadCount, PerCallCountReplacesEnvironmentAndAffinity) {
  scalon_test::ThreadEnv env("3");
  EXPECT_EQ(threads_for_call(1), 1);
  EXPECT_EQ(threads_for_call(7), 7);
  EXPECT_EQ(threads_for_call(kMaxThreads + 1), kMaxThreads);
  EXPECT_EQ(threads_for_call(0), 3);
  EXPECT_EQ(threads_for_call(-4), 3);
  // No state is kept: a later default call sees the environment again.
  EXPECT_EQ(threads_for_call(0), 3);
}

// The default follows the affinity mask of the calling thread, as taskset or a
// container's cpuset would set it. Runs in a thread of its own so that the
// test program's mask is left alone.
TEST(ThreadCount, DefaultHonoursTheAffinityMask) {
  scalon_test::ThreadEnv env(nullptr);
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  ASSERT_FALSE(cpus.empty());
  for (std::size_t k : {std::size_t{1}, std::size_t{2}, cpus.size()}) {
    if (k > cpus.size()) continue;
    int seen_cpus = -1, seen_default = -1, seen_call = -1;
    std::thread t([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &some);
      if (sched_setaffinity(0, sizeof some, &some) != 0) return;
      seen_cpus = cpus_available();
      seen_default = default_threads();
      seen_call = threads_for_call(0);
    });
    t.join();
    EXPECT_EQ(seen_cpus, static_cast<int>(k));
    EXPECT_EQ(seen_default, static_cast<int>(k));
    EXPECT_EQ(seen_call, static_cast<int>(k));
  }
}

TEST(ThreadCount, SmallWorkRunsOnFewerThreads) {
  struct Case {
    int n, rows;
    std::uint64_t work;
    int expect;
  };
  const Case cases[] = {
      {15, 4096, 0, 1},
      {15, 4096, kMinWorkPerThread - 1, 1},
      {15, 4096, kMinWorkPerThread, 1},
      {15, 4096, 2 * kMinWorkPerThread, 2},
      {15, 4096, 7 * kMinWorkPerThread + 5, 7},
      {15, 4096, std::uint64_t{1} << 40, 15},
      {15, 3, std::uint64_t{1} << 40, 3},  // never more threads than rows
      {15, 0, std::uint64_t{1} << 40, 1},
      {1, 4096, std::uint64_t{1} << 40, 1},
      {0, 4096, std::uint64_t{1} << 40, 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(threads_for_work(c.n, c.rows, c.work), c.expect)
        << c.n << " threads, " << c.rows << " rows, work " << c.work;
}

// Every row in exactly one band, the bands in order and as given by
// band_start for the count actually used, never an empty band, and more than
// one thread at work when more than one band is run.
TEST(RowBands, CoverEveryRowOnceForAwkwardSplits) {
  const int pairs[][2] = {{1, 1},   {1, 16},  {2, 3},   {3, 2},    {5, 7},     {7, 7},
                          {131, 1}, {131, 2}, {131, 3}, {131, 16}, {257, 7},   {1000, 999},
                          {4, 64},  {0, 4},   {10, 0},  {64, 1024}, {4096, 15}, {1, 2000}};
  for (const auto &p : pairs) {
    const int h = p[0], n = p[1];
    SCOPED_TRACE("h=" + std::to_string(h) + " n=" + std::to_string(n));
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(h));
    for (auto &x : hits) x = 0;
    std::mutex m;
    std::vector<std::pair<int, int>> bands;
    std::set<std::thread::id> ids;
    scalon_row_bands(h, n, [&](int first, int end) {
      for (int y = first; y < end; ++y) ++hits[static_cast<std::size_t>(y)];
      std::lock_guard<std::mutex> g(m);
      bands.emplace_back(first, end);
      ids.insert(std::this_thread::get_id());
    });
    for (int y = 0; y < h; ++y) EXPECT_EQ(hits[static_cast<std::size_t>(y)], 1) << "row " << y;
    const int used = h <= 0 ? 0 : std::max(1, std::min({n, h, kMaxThreads}));
    ASSERT_EQ(static_cast<int>(bands.size()), used);
    std::sort(bands.begin(), bands.end());
    for (int b = 0; b < used; ++b) {
      EXPECT_EQ(bands[b].first, band_start(h, used, b));
      EXPECT_EQ(bands[b].second, band_start(h, used, b + 1));
      EXPECT_LT(bands[b].first, bands[b].second);
    }
    if (used >= 2) {
      EXPECT_GE(ids.size(), 2u) << "the bands ran on one thread";
    } else if (used == 1) {
      EXPECT_EQ(*ids.begin(), std::this_thread::get_id());
    }
  }
}

// Several threads of the caller each splitting their own plane at once, as a
// thread pool calling the library would: every plane done exactly once.
TEST(RowBands, ConcurrentCallersEachGetTheirWholePlane) {
  constexpr int kCallers = 8, kRows = 211;
  std::vector<std::vector<int>> planes(kCallers, std::vector<int>(kRows, 0));
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&planes, c] {
      for (int round = 0; round < 20; ++round)
        scalon_row_bands(kRows, 2 + c % 5, [&](int first, int end) {
          for (int y = first; y < end; ++y) planes[c][y] += y + 1;
        });
    });
  for (auto &t : callers) t.join();
  for (int c = 0; c < kCallers; ++c)
    for (int y = 0; y < kRows; ++y) ASSERT_EQ(planes[c][y], 20 * (y + 1)) << "caller " << c << " row " << y;
}

}  // namespace
