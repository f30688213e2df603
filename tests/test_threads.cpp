// Thread-count policy and row bands of the smoothing loops: OMP_NUM_THREADS
// as OpenMP users write it, the affinity mask, the per-call count, the cap for
// small work, bands that cover every row once for awkward splits, and the
// pool when its threads cannot be started.
#include "smoothing/threads.h"
#include "smoothing/threads_testing.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// SCALON_NUM_THREADS, set for the life of the object (null: unset).
class OwnThreadEnv {
 public:
  explicit OwnThreadEnv(const char *value) {
    if (const char *old = std::getenv("SCALON_NUM_THREADS")) {
      had_ = true;
      old_ = old;
    }
    if (value)
      setenv("SCALON_NUM_THREADS", value, 1);
    else
      unsetenv("SCALON_NUM_THREADS");
  }
  ~OwnThreadEnv() {
    if (had_)
      setenv("SCALON_NUM_THREADS", old_.c_str(), 1);
    else
      unsetenv("SCALON_NUM_THREADS");
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Without a count in the environment the default is the CPUs that other
// runnable threads leave free, between 1 and all of them; a count in the
// environment replaces it, held to the CPUs available; junk is ignored.
TEST(ThreadCount, EnvironmentReplacesTheDefaultUnlessItIsJunk) {
  const int cpus = cpus_available();
  ASSERT_GE(cpus, 1);
  OwnThreadEnv own(nullptr);
  {
    scalon_test::ThreadEnv env(nullptr);
    EXPECT_GE(default_threads(), 1);
    EXPECT_LE(default_threads(), cpus);
    EXPECT_GE(threads_for_call(0), 1);
    EXPECT_LE(threads_for_call(0), cpus);
  }
  {
    scalon_test::ThreadEnv env("1");
    EXPECT_EQ(default_threads(), 1);
    EXPECT_EQ(threads_for_call(0), 1);
  }
  {
    scalon_test::ThreadEnv env(std::to_string(cpus + 5).c_str());  // held to the CPUs
    EXPECT_EQ(default_threads(), cpus);
  }
  for (const char *junk : {"", "zero", "0", "-1", "2 threads", "1e3", "abc"}) {
    scalon_test::ThreadEnv env(junk);
    EXPECT_GE(default_threads(), 1) << '"' << junk << '"';
    EXPECT_LE(default_threads(), cpus) << '"' << junk << '"';
  }
  // The library's own variable comes first; junk in it leaves OMP_NUM_THREADS.
  {
    scalon_test::ThreadEnv env("1");
    OwnThreadEnv mine(std::to_string(cpus + 1).c_str());
    EXPECT_EQ(default_threads(), cpus);
  }
  {
    scalon_test::ThreadEnv env("1");
    OwnThreadEnv mine("many");
    EXPECT_EQ(default_threads(), 1);
  }
}

// A call's own count replaces the default, held to the CPUs the machine
// has: threads=10**9 from Python never starts more threads than CPUs.
TEST(ThreadCount, PerCallCountReplacesEnvironmentAndAffinity) {
  scalon_test::ThreadEnv env("1");
  const int online = cpus_online();
  EXPECT_EQ(threads_for_call(1), 1);
  EXPECT_EQ(threads_for_call(7), std::min(7, online));
  EXPECT_EQ(threads_for_call(kMaxThreads + 1), online);
  EXPECT_EQ(threads_for_call(1000000000), online);
  EXPECT_EQ(threads_for_call(0), 1);
  EXPECT_EQ(threads_for_call(-4), 1);
  // No state is kept: a later default call sees the environment again.
  EXPECT_EQ(threads_for_call(0), 1);
}

// The default follows the affinity mask of the calling thread, as taskset or a
// container's cpuset would set it. Runs in a thread of its own so that the
// test program's mask is left alone.
TEST(ThreadCount, DefaultHonoursTheAffinityMask) {
  // A count far above the CPUs: the default is then the mask's count, not
  // what the machine's load leaves.
  scalon_test::ThreadEnv env("1000");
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
    if (used == 1) {
      EXPECT_EQ(*ids.begin(), std::this_thread::get_id());
    }
  }
}

// Bands that wait for one another (each until two of them have started, or
// ten seconds) finish together only if they run at the same time.
TEST(RowBands, RunOnSeveralThreadsAtOnce) {
  if (cpus_online() < 2) GTEST_SKIP() << "one CPU";
  std::atomic<int> started{0};
  std::set<std::thread::id> ids;
  std::mutex m;
  bool met = true;
  scalon_shared_bands(4, 4, 2, [&](int, int, int) {
    ++started;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started.load() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    std::lock_guard<std::mutex> g(m);
    met = met && started.load() >= 2;
    ids.insert(std::this_thread::get_id());
  });
  EXPECT_TRUE(met);
  EXPECT_EQ(ids.size(), 2u);
}

// Threads that cannot be started (a process limit, simulated) leave their
// bands to the threads there are, down to the caller alone: every band
// still runs once, with worker indices below the count, never two bands on
// one worker index at a time.
TEST(RowBands, ThreadsThatCannotStartLeaveTheirBandsToTheOthers) {
  for (int starts : {0, 1, 3}) {
    SCOPED_TRACE("starts " + std::to_string(starts));
    scalon_threads_testing::stop_pool();
    scalon_threads_testing::set_thread_starts(starts);
    constexpr int kRows = 97, kBands = 29, kThreads = 8;
    std::vector<int> hits(kRows, 0);
    std::vector<std::atomic<int>> busy(kThreads);
    for (auto &b : busy) b = 0;
    std::set<std::thread::id> ids;
    std::mutex m;
    std::atomic<bool> clash{false}, index_ok{true};
    scalon_shared_bands(kRows, kBands, kThreads, [&](int first, int end, int worker) {
      if (worker < 0 || worker >= kThreads) {
        index_ok = false;
        return;
      }
      if (busy[worker].fetch_add(1) != 0) clash = true;
      for (int y = first; y < end; ++y) ++hits[y];
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      {
        std::lock_guard<std::mutex> g(m);
        ids.insert(std::this_thread::get_id());
      }
      --busy[worker];
    });
    EXPECT_TRUE(index_ok.load());
    EXPECT_FALSE(clash.load());
    for (int y = 0; y < kRows; ++y) EXPECT_EQ(hits[y], 1) << "row " << y;
    EXPECT_LE(static_cast<int>(ids.size()), starts + 1);
    EXPECT_LE(scalon_threads_testing::pool_threads(), starts);
    if (starts == 0) {
      EXPECT_EQ(*ids.begin(), std::this_thread::get_id());
    }
  }
  scalon_threads_testing::set_thread_starts(-1);
  scalon_threads_testing::stop_pool();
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
