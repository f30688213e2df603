// The public passes over bands (scalon/passes.h): a plane transformed band
// by band (rows, then columns, as a cluster would) gives the bits of
// scalon_dct_with and scalon_dft_with wherever scalon_passes_split accepts
// the band; a band solved otherwise, a band of bad size and an unknown
// transform are refused; Lindeberg's steps in pieces give the whole call's
// bits.
#include <scalon/passes.h>

#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Plane = std::vector<float>;
using scalon_test::expect_same_bits;
using scalon_test::random_plane;

scalon_error g_error;
const scalon_options kQuiet = {1, &g_error, nullptr, nullptr};

// The band [first, first + count) of columns of a row-major h x cols
// array of `per` floats a sample, and back.
Plane column_band(const Plane &a, int h, int cols, int first, int count, int per) {
  Plane b(static_cast<std::size_t>(h) * count * per);
  for (int i = 0; i < h; ++i)
    std::memcpy(&b[static_cast<std::size_t>(i) * count * per],
                &a[(static_cast<std::size_t>(i) * cols + first) * per], sizeof(float) * count * per);
  return b;
}
void put_column_band(Plane *a, const Plane &b, int h, int cols, int first, int count, int per) {
  for (int i = 0; i < h; ++i)
    std::memcpy(&(*a)[(static_cast<std::size_t>(i) * cols + first) * per],
                &b[static_cast<std::size_t>(i) * count * per], sizeof(float) * count * per);
}

// Row pass t over bands of `band` rows of a plane of rows of in_row floats
// into rows of out_row floats.
void rows_pass(scalon_pass_kind t, int w, int h, int band, const Plane &in, int in_row,
               Plane *out, int out_row) {
  out->assign(static_cast<std::size_t>(h) * out_row, 0.0f);
  for (int a = 0; a < h; a += band) {
    const int rows = a + band < h ? band : h - a;
    ASSERT_EQ(scalon_pass_rows(t, w, h, rows, &in[static_cast<std::size_t>(a) * in_row],
                               &(*out)[static_cast<std::size_t>(a) * out_row], &kQuiet),
              0)
        << g_error.text;
  }
}

// Column pass t (and the weights, and the inverse columns for the DFT)
// over bands of `band` columns, in place.
void columns_pass(scalon_pass_kind t, int w, int h, int band, float sigma, bool weigh,
                  Plane *a) {
  const bool dft = t == scalon_pass_dft_forward || t == scalon_pass_dft_inverse;
  const int cols = dft ? w / 2 + 1 : w;
  const int per = dft ? 2 : 1;
  for (int first = 0; first < cols; first += band) {
    const int count = first + band < cols ? band : cols - first;
    Plane b = column_band(*a, h, cols, first, count, per);
    ASSERT_EQ(scalon_pass_columns(t, w, h, count, b.data(), b.data(), &kQuiet), 0)
        << g_error.text;
    if (weigh) {
      ASSERT_EQ(dft ? scalon_dft_weight_columns(b.data(), b.data(), w, h, sigma, first, count,
                                                &kQuiet)
                    : scalon_dct_weight_columns(b.data(), b.data(), w, h, sigma, first, count,
                                                &kQuiet),
                0)
          << g_error.text;
      if (dft) {
        ASSERT_EQ(scalon_pass_columns(scalon_pass_dft_inverse, w, h, count, b.data(), b.data(),
                                      &kQuiet),
                  0)
            << g_error.text;
      }
    }
    put_column_band(a, b, h, cols, first, count, per);
  }
}

Plane dct_in_bands(const Plane &in, int w, int h, float sigma, int band) {
  Plane a, b;
  rows_pass(scalon_pass_dct_forward, w, h, band, in, w, &a, w);
  columns_pass(scalon_pass_dct_forward, w, h, band, sigma, true, &a);
  rows_pass(scalon_pass_dct_inverse, w, h, band, a, w, &b, w);
  columns_pass(scalon_pass_dct_inverse, w, h, band, sigma, false, &b);
  return b;
}

Plane dft_in_bands(const Plane &in, int w, int h, float sigma, int band) {
  const int spectrum = 2 * (w / 2 + 1);
  Plane a, b;
  rows_pass(scalon_pass_dft_forward, w, h, band, in, w, &a, spectrum);
  columns_pass(scalon_pass_dft_forward, w, h, band, sigma, true, &a);
  rows_pass(scalon_pass_dft_inverse, w, h, band, a, spectrum, &b, w);
  return b;
}

bool split(scalon_pass_kind forward, int w, int h, int band) {
  int s1 = -1, s2 = -1;
  EXPECT_EQ(scalon_passes_split(forward, w, h, band, &s1, &kQuiet), 0) << g_error.text;
  EXPECT_EQ(scalon_passes_split(static_cast<scalon_pass_kind>(forward + 1), w, h, band, &s2,
                                &kQuiet),
            0);
  return s1 == 1 && s2 == 1;
}

struct Size {
  int w, h, band;
};

// Odd, prime, wide, tall, even; bands that leave a last band of one row
// or column (97 = 12 x 8 + 1) and of several.
const Size kSizes[] = {{70, 90, 8}, {101, 97, 8}, {300, 40, 16}, {44, 301, 24},
                       {128, 96, 16}, {999, 1000, 128}, {1280, 720, 64}};

TEST(BandPasses, DctInBandsGivesTheWholePlaneBitsAtEverySize) {
  for (const Size &s : kSizes) {
    SCOPED_TRACE(testing::Message() << s.w << " x " << s.h << ", bands of " << s.band);
    ASSERT_TRUE(split(scalon_pass_dct_forward, s.w, s.h, s.band));
    const Plane in = random_plane(s.w, s.h, 7u + static_cast<unsigned>(s.w));
    Plane want(in.size());
    ASSERT_EQ(scalon_dct_with(in.data(), want.data(), s.w, s.h, 3.0f, &kQuiet), 0);
    expect_same_bits(dct_in_bands(in, s.w, s.h, 3.0f, s.band), want);
  }
}

TEST(BandPasses, DftInBandsGivesTheWholePlaneBitsWhereTheSplitIsAccepted) {
  int accepted = 0;
  for (const Size &s : kSizes) {
    SCOPED_TRACE(testing::Message() << s.w << " x " << s.h << ", bands of " << s.band);
    if (!split(scalon_pass_dft_forward, s.w, s.h, s.band)) continue;
    ++accepted;
    const Plane in = random_plane(s.w, s.h, 3u + static_cast<unsigned>(s.h));
    Plane want(in.size());
    ASSERT_EQ(scalon_dft_with(in.data(), want.data(), s.w, s.h, 2.0f, &kQuiet), 0);
    expect_same_bits(dft_in_bands(in, s.w, s.h, 2.0f, s.band), want);
  }
  // Even widths, and the odd width of 1000 rows in bands of 128.
  EXPECT_GE(accepted, 5);
}

TEST(BandPasses, RefusesABandSolvedOtherwiseAndBadSizes) {
  // A single column of a prime-length complex pass: FFTW plans it alone
  // otherwise than the vector of the plane's columns, whatever extra
  // transforms are tried.
  int s = -1;
  ASSERT_EQ(scalon_passes_split(scalon_pass_dft_forward, 101, 97, 8, &s, &kQuiet), 0);
  EXPECT_EQ(s, 0);
  Plane band(97 * 2 * 8);
  EXPECT_EQ(scalon_pass_columns(scalon_pass_dft_forward, 101, 97, 8, band.data(), band.data(),
                                &kQuiet),
            -1);
  EXPECT_EQ(g_error.status, scalon_no_plan);
  EXPECT_STREQ(g_error.text,
               "src/lib_scalon: scalon_dft: FFTW solves this band otherwise than the whole plane");
  // Bands beyond the plane, band widths that are not a multiple of
  // 8, a weighted band past the plane's columns and a NaN sigma.
  Plane rows(17 * 16);
  EXPECT_EQ(scalon_pass_rows(scalon_pass_dct_forward, 16, 16, 17, rows.data(), rows.data(),
                             &kQuiet),
            -1);
  EXPECT_EQ(g_error.status, scalon_bad_size);
  EXPECT_EQ(scalon_passes_split(scalon_pass_dct_forward, 64, 64, 12, &s, &kQuiet), -1);
  EXPECT_EQ(scalon_dct_weight_columns(rows.data(), rows.data(), 16, 16, 1.0f, 10, 8, &kQuiet),
            -1);
  EXPECT_EQ(g_error.status, scalon_bad_size);
  EXPECT_EQ(scalon_dft_weight_columns(rows.data(), rows.data(), 16, 16, NAN, 0, 8, &kQuiet), -1);
  EXPECT_EQ(g_error.status, scalon_bad_sigma);
  // A plane of one row is a 1-D problem: never split.
  EXPECT_EQ(scalon_passes_split(scalon_pass_dct_forward, 64, 1, 8, &s, &kQuiet), 0);
  EXPECT_EQ(s, 0);
}

TEST(BandPasses, LindebergStepsInPiecesGiveTheWholeCallsBits) {
  const int w = 61, h = 47;
  int n = 0;
  float dt = 0.0f;
  ASSERT_EQ(scalon_lindeberg_steps(2.0f, 0.25f, &n, &dt), 0);
  ASSERT_EQ(n % 4, 0);
  Plane in = random_plane(w, h, 5u);
  in[10] = NAN;  // one plane through the reference's loop, one through the fast one
  for (int with_nan = 0; with_nan < 2; ++with_nan) {
    Plane a = random_plane(w, h, 5u);
    if (with_nan) a = in;
    Plane want(a.size()), got(a.size());
    ASSERT_EQ(scalon_lindeberg_with(a.data(), want.data(), w, h, 2.0f, 0.25f, &kQuiet), 0);
    got = a;
    for (int done = 0; done < n; done += 12) {
      const int steps = done + 12 < n ? 12 : n - done;
      ASSERT_EQ(scalon_lindeberg_run_steps(got.data(), got.data(), w, h, steps, dt, 0.25f,
                                           &kQuiet),
                0)
          << g_error.text;
    }
    expect_same_bits(got, want);
  }
  Plane out(static_cast<std::size_t>(w) * h);
  EXPECT_EQ(scalon_lindeberg_run_steps(in.data(), out.data(), w, h, 6, dt, 0.25f, &kQuiet), -1);
  EXPECT_STREQ(g_error.text, "src/lib_scalon: scalon_lindeberg: step count is not a multiple of 4");
  EXPECT_EQ(scalon_lindeberg_run_steps(in.data(), out.data(), w, h, 4, dt, 1.5f, &kQuiet), -1);
  EXPECT_EQ(g_error.status, scalon_bad_gamma);
}

}  // namespace
