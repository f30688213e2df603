// Thread-count policy and row bands of the smoothing loops: OMP_NUM_THREADS
// as OpenMP users write it, the affinity mask, the per-call count, the cap for
// small work, bands that cover every row once for awkward splits, and the
// pool when its threads cannot be started, and calls that follow the
// machine's load as they run.
#include <scalon/lib_scalon.h>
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

// A machine said to be full, then idle, or idle, then full, for the life of
// the object (the kernel's count again afterwards). Each change waits out
// the pool's reading of the machine, so that the next job sees it.
class Machine {
 public:
  explicit Machine(int running) { set(running); }
  ~Machine() { scalon_threads_testing::set_machine_running(-1); }
  static void set(int running) {
    scalon_threads_testing::set_machine_running(running);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
};
constexpr int kFull = 100000, kIdle = 0;

// Inside a default call: bands of a millisecond each (asleep, so that a
// loaded test machine still lets them overlap), which note the threads at
// work when each starts.
struct Tally {
  std::atomic<int> inside{0};
  std::mutex m;
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> starts;
  std::set<std::thread::id> ids;
  void band() {
    const int now = ++inside;
    {
      std::lock_guard<std::mutex> g(m);
      starts.emplace_back(std::chrono::steady_clock::now(), now);
      ids.insert(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --inside;
  }
};

// A call started on a full machine runs on its caller alone, and spreads
// over the CPUs once they free up; a call started on an idle machine
// spreads at once and gives way to the caller alone when others take the
// CPUs. A fixed count (the call's own) ignores the machine.
TEST(FollowingTheMachine, CallsSpreadWhenCpusFreeUpAndGiveWayWhenOthersArrive) {
  OwnThreadEnv own(nullptr);
  scalon_test::ThreadEnv env(nullptr);
  if (cpus_available() < 3) GTEST_SKIP() << "fewer than 3 CPUs";
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  {
    // A pool with no thread yet, as in a program's first call: the helpers
    // are started as the machine frees up, all of them, not only the first
    // reading's share.
    scalon_threads_testing::stop_pool();
    Machine machine(kFull);
    const call_threads call(0);
    ASSERT_TRUE(call.follows());
    ASSERT_EQ(call.count(), cpus_available());
    Tally t;
    std::atomic<int> taken{0};
    std::chrono::steady_clock::time_point freed{};
    scalon_shared_bands(600, 600, call.count(), [&](int, int, int) {
      if (++taken == 100) {
        freed = std::chrono::steady_clock::now();
        scalon_threads_testing::set_machine_running(kIdle);
      }
      t.band();
    });
    int before = 0, most_after = 0;
    for (const auto &s : t.starts) {
      if (freed == std::chrono::steady_clock::time_point{} || s.first < freed)
        before = std::max(before, s.second);
      else
        most_after = std::max(most_after, s.second);
    }
    EXPECT_EQ(before, 1) << "threads at work while the machine was full";
    // All of them: the goal rises to the room at once, and the pool
    // starts the threads the call lacks.
    EXPECT_GT(most_after, 1 + cpus_available() / 2)
        << "the call did not spread over the CPUs once they were free";
  }
  {
    Machine machine(kIdle);
    const call_threads call(0);
    Tally t;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> flipped{false};
    std::atomic<int> taken{0};
    std::chrono::steady_clock::time_point full{};
    scalon_shared_bands(2400, 2400, call.count(), [&](int, int, int) {
      ++taken;
      if (!flipped && std::chrono::steady_clock::now() - start > ms(100) && !flipped.exchange(true)) {
        full = std::chrono::steady_clock::now();
        scalon_threads_testing::set_machine_running(kFull);
      }
      t.band();
    });
    ASSERT_TRUE(flipped.load());
    int before = 0, late = 0, late_bands = 0;
    for (const auto &s : t.starts) {
      if (s.first < full) before = std::max(before, s.second);
      if (s.first > full + ms(300)) {
        late = std::max(late, s.second);
        ++late_bands;
      }
    }
    EXPECT_GE(before, 2) << "the call did not spread on an idle machine";
    EXPECT_GT(late_bands, 100);
    EXPECT_EQ(late, 1) << "helpers still at work 300 ms after the machine filled";
  }
  {
    // A fixed count: every helper joins though the machine is full.
    Machine machine(kFull);
    const call_threads call(3);
    EXPECT_FALSE(call.follows());
    std::atomic<int> started{0};
    bool met = true;
    std::mutex m;
    scalon_shared_bands(3, 3, call.count(), [&](int, int, int) {
      ++started;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (started.load() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      std::lock_guard<std::mutex> g(m);
      met = met && started.load() >= 3;
    });
    EXPECT_TRUE(met);
  }
}

// One band a thread, each long: a call started on a full machine takes the
// CPUs as they free up while its caller is still in its first band, not
// only when that band ends.
// The kernel counts the runnable threads of the whole machine: a process
// pinned to half the CPUs meets only its share of them, so with the other
// half of the machine busy its default still takes several threads; with
// every CPU of the machine busy, one.
TEST(FollowingTheMachine, APinnedProcessCountsOnlyItsShareOfTheOthers) {
  const int online = cpus_online();
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  if (online < 8 || static_cast<int>(cpus.size()) < online)
    GTEST_SKIP() << "needs 8 or more online CPUs, all in this process's mask";
  const int half = online / 2;
  int half_busy = -1, all_busy = -1;
  std::thread t([&] {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int i = 0; i < half; ++i) CPU_SET(cpus[static_cast<std::size_t>(i)], &some);
    if (sched_setaffinity(0, sizeof some, &some) != 0) return;
    // This thread and `half` others runnable somewhere on the machine.
    scalon_threads_testing::set_machine_running(half + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    half_busy = default_threads();
    scalon_threads_testing::set_machine_running(online + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    all_busy = default_threads();
    scalon_threads_testing::set_machine_running(-1);
  });
  t.join();
  EXPECT_GT(half_busy, 1);
  EXPECT_LE(half_busy, half);
  EXPECT_EQ(all_busy, 1);
}

TEST(FollowingTheMachine, LongBandsGetHelpersBeforeTheirCallerFinishesOne) {
  OwnThreadEnv own(nullptr);
  scalon_test::ThreadEnv env(nullptr);
  if (cpus_available() < 3) GTEST_SKIP() << "fewer than 3 CPUs";
  for (bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "empty pool" : "pool of sleeping threads");
    if (fresh) scalon_threads_testing::stop_pool();
    Machine machine(kFull);
    const call_threads call(0);
    std::atomic<bool> first_running{false};
    std::atomic<int> beside_first{0};
    scalon_row_bands(call.count(), call.count(), [&](int first, int) {
      if (first == 0) {
        first_running = true;
        scalon_threads_testing::set_machine_running(kIdle);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        first_running = false;
      } else if (first_running) {
        ++beside_first;
      }
    });
    EXPECT_GE(beside_first.load(), 1) << "no helper joined while the first band ran";
  }
}

// The count follows the machine only for the call that asked for the
// default, and only while it lives: a count in the environment or of the
// call is fixed, and the choice of an outer call comes back when an inner
// one ends.
TEST(FollowingTheMachine, OnlyDefaultCallsFollowAndScopesNest) {
  OwnThreadEnv own(nullptr);
  {
    scalon_test::ThreadEnv env(nullptr);
    const call_threads outer(0);
    EXPECT_TRUE(outer.follows());
    {
      const call_threads inner(2);
      EXPECT_FALSE(inner.follows());
      EXPECT_EQ(inner.count(), std::min(2, cpus_online()));
    }
    // The outer scope follows again: a job started now spreads on an idle
    // machine and stays on the caller on a full one.
    Machine machine(kFull);
    std::set<std::thread::id> ids;
    std::mutex m;
    scalon_shared_bands(40, 40, std::max(2, outer.count()), [&](int, int, int) {
      std::lock_guard<std::mutex> g(m);
      ids.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(ids.size(), 1u);
  }
  {
    scalon_test::ThreadEnv env("2");
    const call_threads call(0);
    EXPECT_FALSE(call.follows());
    EXPECT_EQ(call.count(), std::min(2, cpus_available()));
  }
}

// A method's call whose helpers come and go as the machine is said to fill
// and empty every few milliseconds gives the bits of one thread.
TEST(FollowingTheMachine, HelpersComingAndGoingGiveTheOneThreadBits) {
  OwnThreadEnv own(nullptr);
  scalon_test::ThreadEnv env(nullptr);
  scalon_threads_testing::set_min_work_per_thread(1);
  const int w = 301, h = 257;
  const auto in = scalon_test::random_plane(w, h, 11, 0.0f, 255.0f);
  std::vector<float> want(in.size()), got(in.size());
  scalon_options one{};
  one.threads = 1;
  ASSERT_EQ(scalon_lindeberg_with(in.data(), want.data(), w, h, 3.0f, 0.5f, &one), 0);
  std::vector<float> want_k(in.size()), got_k(in.size());
  ASSERT_EQ(scalon_sampled_kernel_with(in.data(), want_k.data(), w, h, 2.0f, 3, &one), 0);
  std::atomic<bool> done{false};
  std::thread flip([&] {
    for (int i = 0; !done; ++i) {
      scalon_threads_testing::set_machine_running(i % 2 == 0 ? kFull : kIdle);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  scalon_options dflt{};
  for (int round = 0; round < 5; ++round) {
    std::fill(got.begin(), got.end(), scalon_test::kUnwritten);
    ASSERT_EQ(scalon_lindeberg_with(in.data(), got.data(), w, h, 3.0f, 0.5f, &dflt), 0);
    EXPECT_TRUE(scalon_test::same_bits(got, want)) << "Lindeberg, round " << round;
    std::fill(got_k.begin(), got_k.end(), scalon_test::kUnwritten);
    ASSERT_EQ(scalon_sampled_kernel_with(in.data(), got_k.data(), w, h, 2.0f, 3, &dflt), 0);
    EXPECT_TRUE(scalon_test::same_bits(got_k, want_k)) << "sampled kernel, round " << round;
  }
  done = true;
  flip.join();
  scalon_threads_testing::set_machine_running(-1);
  scalon_threads_testing::set_min_work_per_thread(kMinWorkPerThread);
}

}  // namespace
