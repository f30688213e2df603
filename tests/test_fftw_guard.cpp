// The guard around FFTW: transforms from many threads at once under the lock
// give each the single-threaded bits; planes at any 4-byte offset give the
// aligned plane's bits once routed; and a memory shortage while FFTW plans is
// reported instead of ending the process with FFTW's assertion.
#include "smoothing/fftw_guard.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <scalon/io_png.h>
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SCALON_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SCALON_TEST_SANITIZED 1
#endif
#endif

namespace {

using scalon_fftw::AlignedInput;
using scalon_fftw::AlignedOutput;
using scalon_fftw::Lock;

std::vector<float> pattern(int w, int h, unsigned seed) {
  std::vector<float> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  unsigned s = seed;
  for (float &x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / 16777216.0f * 255.0f;
  }
  return v;
}

struct FftwPlane {
  explicit FftwPlane(std::size_t bytes) : p(fftwf_malloc(bytes)) {}
  ~FftwPlane() { fftwf_free(p); }
  FftwPlane(const FftwPlane &) = delete;
  FftwPlane &operator=(const FftwPlane &) = delete;
  void *p;
};

// Forward r2c then inverse c2r of a w x h plane as the DFT method runs them,
// every FFTW call under the lock, the planes routed to alignment when route
// is set. Returns the spectrum then the inverse as raw bits.
std::vector<float> r2c_c2r(const float *in, float *out, int w, int h, bool route) {
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  const std::size_t nc = static_cast<std::size_t>(h) * static_cast<std::size_t>(w / 2 + 1);
  FftwPlane spec(nc * sizeof(fftwf_complex));
  fftwf_complex *c = static_cast<fftwf_complex *>(spec.p);
  std::vector<float> result;
  {
    AlignedInput ain(route ? in : nullptr, n);
    const float *src = route ? ain.get() : in;
    EXPECT_NE(src, nullptr);
    Lock lock;
    EXPECT_TRUE(scalon_fftw::reserve_for_plan(w, h));
    EXPECT_TRUE(scalon_fftw::run_plan_once(
        fftwf_plan_dft_r2c_2d(h, w, const_cast<float *>(src), c, FFTW_ESTIMATE)));
  }
  result.assign(reinterpret_cast<float *>(c), reinterpret_cast<float *>(c) + 2 * nc);
  {
    AlignedOutput aout(route ? out : nullptr, n);
    float *dst = route ? aout.get() : out;
    EXPECT_NE(dst, nullptr);
    {
      Lock lock;
      EXPECT_TRUE(scalon_fftw::run_plan_once(fftwf_plan_dft_c2r_2d(h, w, c, dst, FFTW_ESTIMATE)));
    }
    if (route) aout.finish();
  }
  result.insert(result.end(), out, out + n);
  return result;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

constexpr int kSizes[][2] = {{1, 1},  {2, 1},   {3, 2},   {5, 7},    {8, 8},   {16, 3},
                             {17, 9}, {31, 33}, {64, 48}, {100, 75}, {128, 1}, {1, 128},
                             {257, 131}, {60, 60}, {96, 17}, {250, 250}};

// The bits of r2c and c2r at every 4-byte offset of input and output, once
// routed, are those of 16-byte aligned planes.
TEST(FftwGuard, RoutedPlanesGiveTheAlignedBitsAtEveryOffset) {
  int raw_differs = 0;
  for (const auto &s : kSizes) {
    const int w = s[0], h = s[1];
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const std::vector<float> data = pattern(w, h, static_cast<unsigned>(w * 131 + h));
    FftwPlane inb(n * sizeof(float) + 64), outb(n * sizeof(float) + 64);
    float *in0 = static_cast<float *>(inb.p);
    float *out0 = static_cast<float *>(outb.p);
    std::memcpy(in0, data.data(), n * sizeof(float));
    const std::vector<float> aligned = r2c_c2r(in0, out0, w, h, false);
    bool differs_here = false;
    for (int off = 0; off <= 60; off += 4) {
      float *in = in0 + off / 4;
      float *out = out0 + (60 - off) / 4;  // misaligned in and out in all pairings
      std::memcpy(in, data.data(), n * sizeof(float));
      EXPECT_TRUE(same_bits(r2c_c2r(in, out, w, h, true), aligned)) << "offset " << off;
      std::memcpy(in, data.data(), n * sizeof(float));
      if (!same_bits(r2c_c2r(in, out, w, h, false), aligned)) differs_here = true;
    }
    raw_differs += differs_here;
  }
  // What the routing is for: FFTW's own choice by alignment changes the bits
  // for some of these sizes (with FFTW's SIMD kernels, as Debian builds it).
  if (raw_differs == 0) GTEST_SKIP() << "this FFTW gives the same bits at every alignment";
  std::printf("unrouted planes differ from aligned ones for %d of %zu sizes\n", raw_differs,
              sizeof kSizes / sizeof kSizes[0]);
}

TEST(FftwGuard, RoutingCopiesOnlyMisalignedPlanes) {
  FftwPlane b(64 * sizeof(float));
  float *base = static_cast<float *>(b.p);
  for (int i = 0; i < 64; ++i) base[i] = static_cast<float>(i);
  for (int off = 0; off < 8; ++off) {
    AlignedInput in(base + off, 32);
    ASSERT_NE(in.get(), nullptr);
    EXPECT_EQ(in.copied(), off % 4 != 0);
    EXPECT_TRUE(scalon_fftw::is_aligned(in.get()));
    EXPECT_EQ(std::memcmp(in.get(), base + off, 32 * sizeof(float)), 0);
    std::vector<float> target(40, -1.0f);
    float *dst = base + off;  // an output plane at the same offset
    AlignedOutput out(dst, 32);
    ASSERT_NE(out.get(), nullptr);
    EXPECT_EQ(out.copied(), off % 4 != 0);
    for (int i = 0; i < 32; ++i) out.get()[i] = static_cast<float>(100 + i);
    out.finish();
    for (int i = 0; i < 32; ++i) ASSERT_EQ(dst[i], static_cast<float>(100 + i));
    for (int i = 0; i < 64; ++i) base[i] = static_cast<float>(i);
  }
}

// Eight threads transforming their own planes at once, all FFTW calls under
// the lock (without it FFTW's planner state is corrupted): each gets the bits
// of the same transform run alone.
TEST(FftwGuard, ConcurrentTransformsGiveTheSingleThreadedBits) {
  constexpr int kThreads = 8;
  const int sizes[kThreads][2] = {{64, 48}, {257, 131}, {31, 33}, {128, 128},
                                  {1, 500}, {500, 1},   {96, 17}, {200, 150}};
  std::vector<std::vector<float>> alone(kThreads), together(kThreads);
  auto run = [&](int t, std::vector<float> &result) {
    const int w = sizes[t][0], h = sizes[t][1];
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    FftwPlane inb(n * sizeof(float)), outb(n * sizeof(float));
    const std::vector<float> data = pattern(w, h, static_cast<unsigned>(t + 1));
    std::memcpy(inb.p, data.data(), n * sizeof(float));
    std::vector<float> all;
    for (int round = 0; round < 6; ++round) {
      // r2r as the DCT runs it, then r2c/c2r as the DFT does.
      {
        Lock lock;
        ASSERT_TRUE(scalon_fftw::reserve_for_plan(w, h));
        ASSERT_TRUE(scalon_fftw::run_plan_once(fftwf_plan_r2r_2d(
            h, w, static_cast<float *>(inb.p), static_cast<float *>(outb.p), FFTW_REDFT10,
            FFTW_REDFT10, FFTW_ESTIMATE)));
      }
      const float *o = static_cast<const float *>(outb.p);
      if (round == 0) all.assign(o, o + n);
      const std::vector<float> d =
          r2c_c2r(static_cast<const float *>(inb.p), static_cast<float *>(outb.p), w, h, true);
      if (round == 0) all.insert(all.end(), d.begin(), d.end());
      else if (!same_bits(std::vector<float>(all.begin() + static_cast<long>(n), all.end()), d))
        all.clear();  // a later round disagreeing with the first shows as a mismatch
    }
    result = all;
  };
  for (int t = 0; t < kThreads; ++t) run(t, alone[t]);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { run(t, together[t]); });
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(same_bits(together[t], alone[t])) << "thread " << t;
}

#ifndef SCALON_TEST_SANITIZED

// A ladder of address-space limits across FFTW's failure window, each rung a
// fresh process (tests/fftw_guard_probe) limited to what it uses plus a
// margin: never FFTW's abort once guarded, while unguarded runs abort on some
// rungs, which shows that the ladder reaches the window. FFTW takes up to
// 3.3 MB for 1 x 65521 and about 0.5 MB for 2053 x 2053 while it plans and
// runs.
TEST(FftwGuard, MemoryShortageWhilePlanningIsReportedNotAborted) {
  struct Case {
    int w, h;
    const char *kind;
    std::size_t top, step;
  };
  const Case cases[] = {{1, 65521, "r2c", 6u << 20, 128u << 10},
                        {1, 65521, "r2r", 8u << 20, 192u << 10},
                        {2053, 2053, "r2c", 2u << 20, 96u << 10}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.kind);
    int aborted_unguarded = 0, refused = 0, ran = 0;
    std::size_t first_ran = 0, first_ran_unguarded = 0;
    for (std::size_t extra = 0; extra <= c.top; extra += c.step) {
      const std::vector<std::string> args = {std::to_string(c.w), std::to_string(c.h), c.kind,
                                             std::to_string(extra)};
      std::vector<std::string> g = args, u = args;
      g.push_back("guarded");
      u.push_back("unguarded");
      const scalon_test::RunResult rg = scalon_test::run_program(SCALON_FFTW_PROBE, g);
      ASSERT_TRUE(rg.status == 0 || rg.status == 3 || rg.status == 4)
          << "guarded run: status " << rg.status << " at +" << extra << " bytes: " << rg.err;
      EXPECT_EQ(rg.err.find("fftw"), std::string::npos) << rg.err;
      refused += rg.status == 4;
      if (rg.status == 0 && ran++ == 0) first_ran = extra;
      const scalon_test::RunResult ru = scalon_test::run_program(SCALON_FFTW_PROBE, u);
      aborted_unguarded += ru.status == 128 + SIGABRT && ru.err.find("fftw") != std::string::npos;
      if (ru.status == 0 && first_ran_unguarded == 0) first_ran_unguarded = extra;
    }
    std::printf("%dx%d %s: runs from +%zu KiB unguarded, +%zu KiB guarded\n", c.w, c.h, c.kind,
                first_ran_unguarded >> 10, first_ran >> 10);
    EXPECT_GT(aborted_unguarded, 0) << "the ladder does not reach FFTW's failure window";
    EXPECT_GT(refused, 0);
    EXPECT_GT(ran, 0) << "the top of the ladder should leave room for the transform";
  }
}

// The transform programs under a ladder of address-space limits (ulimit -v)
// across the sizes where FFTW, the planes or the threads run short: each
// rung ends with status 0, or status 1 and a message about memory; never a
// signal, FFTW's assertion or the OpenMP runtime's failure to start a
// thread. A long prime dimension makes FFTW's planning the largest request.
TEST(FftwGuard, ProgramsReportMemoryShortageUnderAnAddressSpaceLimit) {
  scalon_test::TempDir dir;
  struct Case {
    int w, h;
    long from_kib, to_kib, step_kib;
  };
  const Case cases[] = {{1, 65521, 9000, 40000, 1000}, {2053, 2053, 60000, 112000, 4000}};
  for (const Case &c : cases) {
    const std::size_t n = static_cast<std::size_t>(c.w) * static_cast<std::size_t>(c.h);
    std::vector<unsigned char> levels(n);
    for (std::size_t i = 0; i < n; ++i) levels[i] = static_cast<unsigned char>((i * 37) % 251);
    const std::string input = dir.file(std::to_string(c.w) + "x" + std::to_string(c.h) + ".png");
    ASSERT_EQ(io_png_write_u8(input.c_str(), levels.data(), static_cast<std::size_t>(c.w),
                              static_cast<std::size_t>(c.h), 1),
              0);
    for (const char *program : {"scalon_dct", "scalon_dft"}) {
      SCOPED_TRACE(std::string(program) + " on " + input);
      int ran = 0, short_in_library = 0;
      for (long kib = c.from_kib; kib <= c.to_kib; kib += c.step_kib) {
        const scalon_test::RunResult r = scalon_test::run_program(
            "/bin/sh", {"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                        scalon_test::program_path(program), input, "2", dir.file("out.png")});
        ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 127)
            << "status " << r.status << " under " << kib << " KiB: " << r.err;
        if (r.status == 127) continue;  // the loader itself did not fit
        EXPECT_EQ(r.err.find("fftw"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("libgomp"), std::string::npos) << r.err;
        if (r.status == 1) {
          EXPECT_TRUE(r.err.find("out of memory") != std::string::npos ||
                      r.err.find("not enough memory") != std::string::npos)
              << kib << " KiB: " << r.err;
        }
        ran += r.status == 0;
        short_in_library += r.status == 1 && r.err.find(std::string(program) + ": out of memory") !=
                                                 std::string::npos;
      }
      EXPECT_GT(ran, 0) << "the top of the ladder should leave room for the run";
      EXPECT_GT(short_in_library, 0) << "the ladder does not reach the library's requests";
    }
  }
}

#endif

}  // namespace
