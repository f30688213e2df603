// The methods on several threads: every thread count gives the bits of the
// single-threaded literal reference, for every path, on awkward sizes and
// across sigma and gamma; many callers at once each get their own result;
// the programs write the same bytes on one thread and on all of them.
#include <scalon/io_png.h>
#include <scalon/lib_scalon.h>
#include "smoothing/internal.h"
#include "smoothing/threads.h"
#include "smoothing/threads_testing.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using Plane = std::vector<float>;
using scalon_test::random_plane;
using scalon_test::same_bits;

enum Method { kDct, kDft, kSampledKernel, kLindeberg, kLaplacian };
const char *name_of(Method m) {
  switch (m) {
    case kDct: return "dct";
    case kDft: return "dft";
    case kSampledKernel: return "sampled_kernel";
    case kLindeberg: return "lindeberg";
    case kLaplacian: return "laplacian";
  }
  return "?";
}

// One call: a method, its sigma and its own parameter (k or gamma).
struct Call {
  Method method;
  float sigma;
  float param;
};

int run(const Call &c, const float *in, float *out, int w, int h, scalon_path path,
        int threads) {
  scalon_error error{};
  const scalon_options opt{threads, &error};
  int rc = -1;
  switch (c.method) {
    case kDct: rc = scalon_dct_path(in, out, w, h, c.sigma, path, &opt); break;
    case kDft: rc = scalon_dft_path(in, out, w, h, c.sigma, path, &opt); break;
    case kSampledKernel:
      rc = scalon_sampled_kernel_path(in, out, w, h, c.sigma, static_cast<int>(c.param), path,
                                      &opt);
      break;
    case kLindeberg:
      rc = scalon_lindeberg_path(in, out, w, h, c.sigma, c.param, path, &opt);
      break;
    case kLaplacian: rc = compute_laplacian_scheme_path(in, out, w, h, c.param, path, &opt); break;
  }
  EXPECT_EQ(rc, 0) << error.text;
  return rc;
}

// Every plane, however small, splits into as many bands as it has rows.
class EveryRowABand : public ::testing::Test {
 protected:
  void SetUp() override { scalon_threads_testing::set_min_work_per_thread(1); }
  void TearDown() override {
    scalon_threads_testing::set_min_work_per_thread(scalon_threads::kMinWorkPerThread);
  }
};

struct Size {
  int w, h;
};
// 1x1, one column, one row, 3x2, an odd plane larger than the sweeps' halos
// and band sizes, and a plane of fewer rows than most of the counts.
constexpr Size kSizes[] = {{1, 1}, {1, 37}, {41, 1}, {3, 2}, {257, 131}, {40, 5}};

const Call kCalls[] = {
    {kSampledKernel, 0.0f, 3},    {kSampledKernel, 0.5f, 3},   {kSampledKernel, 2.0f, 3},
    {kSampledKernel, 7.5f, 4},    {kSampledKernel, 0.5f, 400},  // a long zero tail
    {kSampledKernel, 1.2f, -2},   // a negative radius: all zero
    {kLindeberg, 0.6f, 0.0f},     {kLindeberg, 1.5f, 0.5f},    {kLindeberg, 2.5f, 1.0f},
    {kLaplacian, 0.0f, 0.0f},     {kLaplacian, 0.0f, 0.3f},    {kLaplacian, 0.0f, 1.0f},
    {kDct, 0.0f, 0},              {kDct, 1.0f, 0},             {kDct, 6.0f, 0},
    {kDft, 0.7f, 0},              {kDft, 3.0f, 0},             {kDft, 50.0f, 0}};

// The inputs: smooth random samples, the same with signed zeros, huge values
// that overflow and infinities (the line passes), and with NaN.
enum Input { kRandom, kExtreme, kNan };
Plane input(Input kind, int w, int h, std::uint32_t seed) {
  Plane p = random_plane(w, h, seed, -1.0f, 1.0f);
  if (kind == kRandom) return p;
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {-0.0f, 3e38f, -3e38f, inf, -inf, 0.0f};
  for (std::size_t i = 0; i < p.size(); i += 7) p[i] = specials[(i / 7) % 6];
  if (kind == kNan) p[p.size() / 2] = std::numeric_limits<float>::quiet_NaN();
  return p;
}

// Each path on every count against the same path on one thread; on finite
// input also against the literal reference (the NaN a non-finite input
// produces may differ in sign between the paths with some compilers; the
// fast paths' own tests hold them to the reference under GCC).
TEST_F(EveryRowABand, EveryThreadCountGivesTheOneThreadBits) {
  const scalon_path paths[] = {scalon_path_portable, scalon_path_avx2, scalon_path_avx512};
  for (const Size &sz : kSizes) {
    const int counts[] = {2, 3, 7, 16, sz.h + 3};
    for (const Call &c : kCalls) {
      for (Input kind : {kRandom, kExtreme, kNan}) {
        const Plane in = input(kind, sz.w, sz.h, 17u + static_cast<std::uint32_t>(sz.w));
        Plane reference(in.size());
        if (run(c, in.data(), reference.data(), sz.w, sz.h, scalon_path_plain, 1) != 0) continue;
        for (scalon_path path : paths) {
          if (!scalon_path_available(path)) continue;
          Plane want(in.size(), scalon_test::kUnwritten);
          run(c, in.data(), want.data(), sz.w, sz.h, path, 1);
          std::string why;
          if (kind == kRandom) {
            EXPECT_TRUE(same_bits(want, reference, &why))
                << name_of(c.method) << " sigma " << c.sigma << " param " << c.param << " on "
                << sz.w << "x" << sz.h << " path " << path << ": " << why;
          }
          for (int n : counts) {
            Plane got(in.size(), scalon_test::kUnwritten);
            run(c, in.data(), got.data(), sz.w, sz.h, path, n);
            EXPECT_TRUE(same_bits(got, want, &why))
                << name_of(c.method) << " sigma " << c.sigma << " param " << c.param << " on "
                << sz.w << "x" << sz.h << " input " << kind << " path " << path << " threads "
                << n << ": " << why;
          }
        }
      }
    }
  }
}

// In place (in == out), where each band reads rows that its neighbours
// overwrite, against the call out of place on one thread.
TEST_F(EveryRowABand, InPlaceCallsGiveTheReferenceBits) {
  const Call calls[] = {{kSampledKernel, 2.0f, 3}, {kSampledKernel, 0.5f, 400},
                        {kLindeberg, 1.5f, 0.5f},  {kLaplacian, 0.0f, 0.5f},
                        {kDct, 2.0f, 0},           {kDft, 2.0f, 0}};
  for (const Size &sz : {Size{257, 131}, Size{40, 5}, Size{3, 2}}) {
    for (const Call &c : calls) {
      const Plane in = input(kExtreme, sz.w, sz.h, 5);
      Plane want(in.size());
      ASSERT_EQ(run(c, in.data(), want.data(), sz.w, sz.h, scalon_path_best(), 1), 0);
      for (int n : {1, 2, 7, 16}) {
        Plane p = in;
        run(c, p.data(), p.data(), sz.w, sz.h, scalon_path_best(), n);
        std::string why;
        EXPECT_TRUE(same_bits(p, want, &why)) << name_of(c.method) << " on " << sz.w << "x"
                                              << sz.h << " threads " << n << ": " << why;
      }
    }
  }
}

// Many callers at once, each on its own plane of its own size, every method
// (the transforms' FFTW planning and cleanup included), the planes of the
// transforms at addresses that are not 16-byte aligned for some callers, each
// call itself on several threads: each gets the single-threaded bits.
TEST(ConcurrentCalls, ManyCallersEachGetTheSingleThreadedResult) {
  const Call calls[] = {{kDct, 2.0f, 0},       {kDft, 2.0f, 0},          {kSampledKernel, 2.0f, 3},
                        {kLindeberg, 1.0f, 0.5f}, {kLaplacian, 0.0f, 0.5f}};
  constexpr int kCallers = 8;
  constexpr int kRounds = 3;
  struct Job {
    int w, h, offset;  // offset: floats past a 64-byte boundary
    Plane in, want[5];
  };
  std::vector<Job> jobs(kCallers);
  for (int t = 0; t < kCallers; ++t) {
    Job &j = jobs[static_cast<std::size_t>(t)];
    j.w = 60 + 13 * t;
    j.h = 45 + 7 * t;
    j.offset = t % 4;
    j.in = random_plane(j.w, j.h, 100u + static_cast<std::uint32_t>(t));
    for (int m = 0; m < 5; ++m) {
      j.want[m].resize(j.in.size());
      ASSERT_EQ(run(calls[m], j.in.data(), j.want[m].data(), j.w, j.h, scalon_path_best(), 1), 0);
    }
  }
  std::vector<int> mismatches(kCallers, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < kCallers; ++t) {
    pool.emplace_back([&, t] {
      const Job &j = jobs[static_cast<std::size_t>(t)];
      const std::size_t n = j.in.size();
      std::vector<float> in_block(n + 32), out_block(n + 32);
      float *in = in_block.data() + (16 - reinterpret_cast<std::uintptr_t>(in_block.data()) % 64 / 4) % 16 + j.offset;
      float *out = out_block.data() + (16 - reinterpret_cast<std::uintptr_t>(out_block.data()) % 64 / 4) % 16 + j.offset;
      std::memcpy(in, j.in.data(), n * sizeof(float));
      for (int round = 0; round < kRounds; ++round) {
        for (int m = 0; m < 5; ++m) {
          scalon_error error{};
          const scalon_options opt{3, &error};
          const Call &c = calls[(m + t) % 5];
          int rc = -1;
          switch (c.method) {
            case kDct: rc = scalon_dct_with(in, out, j.w, j.h, c.sigma, &opt); break;
            case kDft: rc = scalon_dft_with(in, out, j.w, j.h, c.sigma, &opt); break;
            case kSampledKernel:
              rc = scalon_sampled_kernel_with(in, out, j.w, j.h, c.sigma, 3, &opt);
              break;
            case kLindeberg: rc = scalon_lindeberg_with(in, out, j.w, j.h, c.sigma, c.param, &opt); break;
            case kLaplacian:
              rc = compute_laplacian_scheme_path(in, out, j.w, j.h, c.param, scalon_path_best(),
                                                 &opt);
              break;
          }
          if (rc != 0 || std::memcmp(out, j.want[(m + t) % 5].data(), n * sizeof(float)) != 0)
            ++mismatches[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (std::thread &th : pool) th.join();
  for (int t = 0; t < kCallers; ++t)
    EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "caller " << t;
}

// The programs on one thread and on every CPU: the same output bytes, the
// same messages. The demonstrations write three images each.
TEST(Programs, OneThreadAndAllCoresWriteTheSameBytes) {
  scalon_test::TempDir dir;
  const int w = 301, h = 203;
  const Plane plane = random_plane(w, h, 9);
  std::vector<unsigned char> levels(plane.size());
  for (std::size_t i = 0; i < plane.size(); ++i)
    levels[i] = static_cast<unsigned char>(plane[i] * 255.0f);
  const std::string input = dir.file("in.png");
  ASSERT_EQ(io_png_write_u8(input.c_str(), levels.data(), static_cast<std::size_t>(w),
                            static_cast<std::size_t>(h), 1),
            0);
  struct Program {
    const char *name;
    std::vector<std::string> params;
    bool demo;  // N = 3 and a label for its three files
  };
  const Program programs[] = {
      {"scalon_dct", {"3"}, false},
      {"scalon_dft", {"3"}, false},
      {"scalon_sampled_kernel", {"2", "3"}, false},
      {"scalon_lindeberg", {"2", "0.5"}, false},
      {"demo_scalon_dct", {"3"}, true},
      {"demo_scalon_dft", {"3"}, true},
      {"demo_scalon_sampled_kernel", {"2", "3"}, true},
      {"demo_scalon_lindeberg", {"2", "0.5"}, true},
  };
  for (const Program &p : programs) {
    std::vector<std::string> bytes[2];
    scalon_test::RunResult result[2];
    for (int all = 0; all < 2; ++all) {
      scalon_test::ThreadEnv env(all ? nullptr : "1");
      std::vector<std::string> args = {input};
      args.insert(args.end(), p.params.begin(), p.params.end());
      std::vector<std::string> outs;
      const std::string base = dir.file(std::string(p.name) + (all ? "_all" : "_one"));
      if (p.demo) {
        args.push_back("3");
        args.push_back(base);
        for (const char *suffix : {"_direct.png", "_iter.png", "_diff.png"})
          outs.push_back(base + suffix);
      } else {
        args.push_back(base + ".png");
        outs.push_back(base + ".png");
      }
      result[all] = scalon_test::run_program(scalon_test::program_path(p.name), args);
      ASSERT_EQ(result[all].status, 0) << p.name << ": " << result[all].err;
      for (const std::string &o : outs) {
        bytes[all].push_back(scalon_test::read_file(o));
        EXPECT_FALSE(bytes[all].back().empty()) << o;
      }
    }
    EXPECT_TRUE(bytes[0] == bytes[1]) << p.name;
    EXPECT_EQ(result[0].out, result[1].out) << p.name;
    EXPECT_EQ(result[0].err, result[1].err) << p.name;
  }
}

}  // namespace

namespace {

// Threads that cannot be started (a process or pids limit, simulated): each
// method on each path gives the one-thread bits with the threads there are.
TEST_F(EveryRowABand, ThreadsThatCannotStartGiveTheSameBits) {
  const Call calls[] = {{kSampledKernel, 2.0f, 3}, {kSampledKernel, 0.5f, 400},
                        {kLindeberg, 1.5f, 0.5f},  {kLaplacian, 0.0f, 0.5f},
                        {kDct, 2.0f, 0},           {kDft, 2.0f, 0}};
  const Size sz{257, 131};
  for (Input kind : {kRandom, kExtreme}) {
    const Plane in = input(kind, sz.w, sz.h, 29);
    for (const Call &c : calls) {
      for (scalon_path path : {scalon_path_portable, scalon_path_avx2, scalon_path_avx512}) {
        if (!scalon_path_available(path)) continue;
        scalon_threads_testing::set_thread_starts(-1);
        Plane want(in.size());
        ASSERT_EQ(run(c, in.data(), want.data(), sz.w, sz.h, path, 1), 0);
        for (int starts : {0, 1, 2}) {
          scalon_threads_testing::stop_pool();
          scalon_threads_testing::set_thread_starts(starts);
          Plane got(in.size(), scalon_test::kUnwritten);
          run(c, in.data(), got.data(), sz.w, sz.h, path, 7);
          std::string why;
          EXPECT_TRUE(same_bits(got, want, &why))
              << name_of(c.method) << " path " << path << " input " << kind << " starts "
              << starts << ": " << why;
          EXPECT_LE(scalon_threads_testing::pool_threads(), starts);
        }
      }
    }
  }
  scalon_threads_testing::set_thread_starts(-1);
  scalon_threads_testing::stop_pool();
}

}  // namespace
