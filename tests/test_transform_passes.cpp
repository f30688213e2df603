// The DCT's and DFT's 2-D transforms as row and column passes over batches
// on several threads: the bits of the single 2-D plan (the literal
// references) for every batch count from 1 to 16 on a table of sizes, the
// refusals of the batch check falling back with the same bits, and the same
// bits after other sizes and kinds were planned and after cleanup.
#include "smoothing/fast/passes.h"
#include "smoothing/internal.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fftw3.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Plane = std::vector<float>;
using scalon_test::random_plane;
using scalon_test::same_bits;

enum Method { kDct, kDft };

// The reference, or the fast form with `batches` batches a pass (0: the
// automatic choice), recording in *split how its last transform ran.
scalon_status run(Method m, bool reference, const float *in, float *out, int w, int h,
                  float sigma, int threads, int batches = 0,
                  scalon_passes::Split *split = nullptr) {
  scalon_refusal r;
  const scalon_passes::Config config{batches, split};
  if (m == kDct)
    return reference ? scalon_dct_reference(in, out, w, h, sigma, &r)
                     : scalon_dct_fast(in, out, w, h, sigma, &r, threads, &config);
  return reference ? scalon_dft_reference(in, out, w, h, sigma, &r)
                   : scalon_dft_fast(in, out, w, h, sigma, &r, threads, &config);
}

// The batch count a pass of `count` transforms can take when n are asked.
int batches_possible(int count, int n) {
  const int units = (count + 7) / 8;
  return n < units ? n : units;
}

class Passes : public ::testing::Test {};

struct Size {
  int w, h;
  // Whether the DFT's batch check refuses some count (and runs fewer
  // batches), which the test requires to have happened: the column solver
  // of these sizes changes with the column count.
  bool dft_refuses;
  // Floats by which the planes are moved from FFTW's alignment (4: at 16
  // but not 32 bytes).
  int offset;
};

// Primes, odd sizes, one row and one column (a 1-D problem: the 2-D plan
// runs), powers of two, 2.3.5.7 sizes, rough mixes whose column solver
// changes with the column count, and a plane of fewer rows than batches.
const Size kSizes[] = {
    {1, 1, false, 0},      {1, 257, false, 0},   {263, 1, false, 0},   {2, 2, false, 0},
    {3, 5, false, 0},      {7, 9, false, 0},     {17, 3, false, 0},    {97, 89, true, 0},
    {101, 103, false, 0},  {127, 128, false, 0}, {64, 48, false, 0},   {256, 256, false, 4},
    {512, 128, false, 0},  {210, 420, false, 0}, {630, 360, false, 4}, {1166, 106, false, 0},
    {106, 1166, true, 0},  {943, 674, true, 0},  {674, 943, true, 0},  {1000, 999, false, 0},
    {333, 777, true, 4},   {4099, 11, true, 0},  {11, 4099, false, 0}, {2, 300, false, 0}};

class PassesOnSizes : public Passes, public ::testing::WithParamInterface<Size> {};

std::string size_name(const ::testing::TestParamInfo<Size> &info) {
  return std::to_string(info.param.w) + "x" + std::to_string(info.param.h) +
         (info.param.offset ? "_moved" : "");
}

INSTANTIATE_TEST_SUITE_P(Table, PassesOnSizes, ::testing::ValuesIn(kSizes), size_name);

TEST_P(PassesOnSizes, EveryBatchCountGivesTheTwoDimensionalPlansBits) {
  const Size s = GetParam();
  const std::size_t n = static_cast<std::size_t>(s.w) * static_cast<std::size_t>(s.h);
  Plane in_block = random_plane(s.w, s.h + 1, 21u + static_cast<unsigned>(s.w), -50.0f, 200.0f);
  Plane out_block(n + 8), ref(n);
  const float *in = in_block.data() + s.offset;
  float *out = out_block.data() + s.offset;
  bool refused[2] = {false, false};
  // One sigma: the weighting between the transforms is the fast form's,
  // held to the reference on its own elsewhere.
  const float sigma = 1.5f;
  for (Method m : {kDct, kDft}) {
    SCOPED_TRACE(m == kDct ? "dct" : "dft");
    ASSERT_EQ(run(m, true, in, ref.data(), s.w, s.h, sigma, 1), scalon_ok);
    for (int nb = 1; nb <= 16; ++nb) {
      scalon_passes::Split split;
      ASSERT_EQ(run(m, false, in, out, s.w, s.h, sigma, 4, nb, &split), scalon_ok);
      ASSERT_TRUE(same_bits(Plane(out, out + n), ref)) << nb << " batches";
      // The inverse transform ran last: for the DCT rows then columns, for
      // the DFT columns then rows.
      if (s.w < 2 || s.h < 2) {
        EXPECT_FALSE(split.passes);
        continue;
      }
      ASSERT_TRUE(split.passes) << "the 2-D plan was not found to be two passes";
      // The DCT may refuse too: a last batch of fewer than 8 transforms may
      // be planned otherwise.
      const int first = batches_possible(m == kDct ? s.h : s.w / 2 + 1, nb);
      const int second = batches_possible(m == kDct ? s.w : s.h, nb);
      EXPECT_LE(split.first, first);
      EXPECT_LE(split.second, second);
      if (split.first < first || split.second < second) refused[m] = true;
    }
  }
  if (s.dft_refuses) {
    EXPECT_TRUE(refused[kDft]) << "no count was refused";
  }
}

// A column pass that FFTW solves through a buffer in chunks of three
// columns, an odd number of chunks in all (the DFT's 305 columns of 403
// samples): no batch of whole units of 8 columns keeps that choice, batches
// of odd numbers of chunks do, and the inverse transform (columns first)
// then runs its columns on several threads with the 2-D plan's bits.
TEST(PassesOfOddChunks, BufferedColumnPassSplitsIntoOddChunkCounts) {
  const int w = 609, h = 403;
  const Plane in = random_plane(w, h, 9u, 0.0f, 255.0f);
  Plane ref(in.size()), out(in.size());
  ASSERT_EQ(run(kDft, true, in.data(), ref.data(), w, h, 2.0f, 1), scalon_ok);
  for (int nb : {4, 8, 16}) {
    SCOPED_TRACE(std::to_string(nb) + " batches asked");
    scalon_passes::Split split;
    ASSERT_EQ(run(kDft, false, in.data(), out.data(), w, h, 2.0f, 8, nb, &split), scalon_ok);
    EXPECT_TRUE(same_bits(out, ref));
    ASSERT_TRUE(split.passes);
    EXPECT_GT(split.first, 1) << "the column pass ran as one batch";
    EXPECT_EQ(split.first % 2, 1) << "305 columns hold 101 chunks of 3: an odd count of batches";
  }
}

// The check's view of a plan text: vector counts out, a buffered solver's
// remainder out when it is nothing or the same solver, kept otherwise.
TEST(PlanShape, TakesOutVectorCountsAndLikeRemainders) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  const Case cases[] = {
      {"(dft-direct-64-x25 \"n1fv_64_sse2\")", "(dft-direct-64-x8 \"n1fv_64_sse2\")", true},
      {"(dft-direct-64-x25 \"n1fv_64_sse2\")", "(dft-direct-64-x8 \"n1fv_64_avx\")", false},
      {"(dft-direct-64-x25 \"n1fv_64_sse2\")", "(dft-direct-32-x25 \"n1fv_32_sse2\")", false},
      // A chunk of 65 with a remainder of 46 solved alike, and chunks of 64
      // with none.
      {"(dft-buffered-999-x65/501-7 (dft-vrank>=1-x65/1 (dft-generic-999))"
       " (dft-r2hc-1 (rdft-rank0-tiledbuf/2-x65-x999))"
       " (dft-buffered-999-x46/46-7 (dft-vrank>=1-x46/1 (dft-generic-999))"
       " (dft-r2hc-1 (rdft-rank0-tiledbuf/2-x46-x999)) (dft-nop)))",
       "(dft-buffered-999-x64/64-7 (dft-vrank>=1-x64/1 (dft-generic-999))"
       " (dft-r2hc-1 (rdft-rank0-tiledbuf/2-x64-x999)) (dft-nop))",
       true},
      // A remainder solved otherwise is kept.
      {"(dft-buffered-999-x65/501-7 (dft-vrank>=1-x65/1 (dft-generic-999))"
       " (dft-r2hc-1 (rdft-rank0-tiledbuf/2-x65-x999)) (dft-direct-999-x46 \"n1_999\"))",
       "(dft-buffered-999-x64/64-7 (dft-vrank>=1-x64/1 (dft-generic-999))"
       " (dft-r2hc-1 (rdft-rank0-tiledbuf/2-x64-x999)) (dft-nop))",
       false},
      // The buffer's padding is not a vector count.
      {"(dft-buffered-999-x64/64-7 (dft-nop) (dft-nop) (dft-nop))",
       "(dft-buffered-999-x64/64-5 (dft-nop) (dft-nop) (dft-nop))", false}};
  for (const Case &c : cases)
    EXPECT_EQ(scalon_passes::plan_shape(c.a) == scalon_passes::plan_shape(c.b), c.same)
        << c.a << "\n" << c.b << "\n" << scalon_passes::plan_shape(c.a);
}

// Plans of other sizes and kinds alive while the passes are planned (a
// Session holds off the cleanup that would invalidate them), then after
// they are gone and FFTW cleaned up: the bits stay those of the reference
// computed first, in a clean state.
TEST_F(Passes, SameBitsAfterOtherPlansAndAfterCleanup) {
  const Size sizes[] = {{300, 200, false, 0}, {943, 674, false, 0}, {128, 96, false, 0}};
  std::vector<Plane> inputs, refs[2];
  for (const Size &s : sizes) {
    inputs.push_back(random_plane(s.w, s.h, 5u, 0.0f, 255.0f));
    for (Method m : {kDct, kDft}) {
      refs[m].emplace_back(inputs.back().size());
      ASSERT_EQ(run(m, true, inputs.back().data(), refs[m].back().data(), s.w, s.h, 3.0f, 1),
                scalon_ok);
    }
  }
  auto check_all = [&](const char *when) {
    SCOPED_TRACE(when);
    for (int nb : {3, 16}) {
      for (std::size_t i = 0; i < inputs.size(); ++i)
        for (Method m : {kDct, kDft}) {
          Plane out(inputs[i].size());
          ASSERT_EQ(run(m, false, inputs[i].data(), out.data(), sizes[i].w, sizes[i].h, 3.0f, 8,
                        nb),
                    scalon_ok);
          EXPECT_TRUE(same_bits(out, refs[m][i])) << sizes[i].w << "x" << sizes[i].h;
        }
    }
  };
  {
    scalon_fftw::Session session;
    std::vector<fftwf_plan> kept;
    float *a = static_cast<float *>(fftwf_malloc(sizeof(float) * 2 * 1200 * 700));
    float *b = static_cast<float *>(fftwf_malloc(sizeof(float) * 2 * 1200 * 700));
    ASSERT_TRUE(a && b);
    {
      scalon_fftw::Lock lock;
      kept.push_back(fftwf_plan_r2r_2d(700, 1200, a, b, FFTW_REDFT00, FFTW_RODFT10, FFTW_ESTIMATE));
      kept.push_back(fftwf_plan_r2r_2d(674, 943, a, b, FFTW_REDFT01, FFTW_REDFT10, FFTW_ESTIMATE));
      kept.push_back(fftwf_plan_dft_2d(200, 300, reinterpret_cast<fftwf_complex *>(a),
                                       reinterpret_cast<fftwf_complex *>(b), FFTW_BACKWARD,
                                       FFTW_ESTIMATE));
      kept.push_back(fftwf_plan_dft_r2c_2d(943, 674, a, reinterpret_cast<fftwf_complex *>(b),
                                           FFTW_ESTIMATE));
      kept.push_back(fftwf_plan_dft_c2r_2d(97, 1024, reinterpret_cast<fftwf_complex *>(a), b,
                                           FFTW_ESTIMATE));
      for (fftwf_plan p : kept) ASSERT_NE(p, nullptr);
    }
    check_all("with other plans alive");
    {
      scalon_fftw::Lock lock;
      for (fftwf_plan p : kept) fftwf_destroy_plan(p);
    }
    fftwf_free(a);
    fftwf_free(b);
  }
  check_all("after cleanup");
}

// A ladder of address-space limits across the window where the method's
// scratch and FFTW's reserve run short, each run a fresh process
// (tests/transform_passes_probe): wherever one thread runs, eight run too,
// with the same bits (the threaded passes step back to fewer threads or the
// single plan rather than fail), and no run ends otherwise than ran or
// refused; the top rungs leave room for the passes themselves.
TEST(PassesUnderALimit, WhereOneThreadRunsEightRunWithTheSameBits) {
  if (scalon_test::kAsan || scalon_test::under_valgrind())
    GTEST_SKIP() << "address-space limits mean nothing here";
  for (const char *method : {"dct", "dft"}) {
    SCOPED_TRACE(method);
    int refused = 0, ran = 0, threaded = 0;
    for (std::size_t extra = 8u << 20; extra <= 24u << 20; extra += 2u << 20) {
      std::string hash[2];
      int status[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        const scalon_test::RunResult r = scalon_test::run_program(
            SCALON_PASSES_PROBE,
            {"1031", "1031", method, std::to_string(extra), k == 0 ? "1" : "8"});
        ASSERT_TRUE(r.status == 0 || r.status == 10)
            << "status " << r.status << " at +" << (extra >> 10) << " KiB: " << r.err;
        status[k] = r.status;
        hash[k] = r.out;
      }
      if (status[0] != 0) {
        ++refused;
        continue;
      }
      ++ran;
      EXPECT_EQ(status[1], 0) << "eight threads refused at +" << (extra >> 10) << " KiB";
      const std::size_t line = hash[0].find('\n');
      EXPECT_EQ(hash[1].substr(0, line), hash[0].substr(0, line))
          << "at +" << (extra >> 10) << " KiB";
      threaded += hash[1].find("passes") != std::string::npos;
    }
    EXPECT_GT(refused, 0) << "the ladder does not reach the window";
    EXPECT_GT(ran, 0);
    EXPECT_GT(threaded, 0) << "the top of the ladder should leave room for the passes";
  }
}

}  // namespace
