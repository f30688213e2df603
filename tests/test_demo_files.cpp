// The semigroup demonstrations of the sampled kernel and of the Lindeberg
// method on a photograph, against a reference written here step by step from
// the rounding rules: the grey plane, both smoothings, the difference, its
// mapping to [0, 0.9] (the scale rounded to float, the offset formed from
// the float scale), the written levels and the RMSE line. The three files'
// levels must agree bit for bit.
#include <gtest/gtest.h>
#include <scalon/io_png.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using namespace scalon_test;

std::vector<float> ref_gray(const std::string &path, int *w, int *h) {
  std::size_t nx = 0, ny = 0, nc = 0;
  unsigned char *v = io_png_read_u8(path.c_str(), &nx, &ny, &nc);
  if (!v) return {};
  const std::size_t n = nx * ny;
  std::vector<float> g(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double r = v[i], gr = nc >= 3 ? v[n + i] : v[i], b = nc >= 3 ? v[2 * n + i] : v[i];
    const float luma = to_single(0.299 * r + 0.587 * gr + 0.114 * b);
    g[i] = to_single(static_cast<double>(luma) / 255.0);
  }
  std::free(v);
  *w = static_cast<int>(nx);
  *h = static_cast<int>(ny);
  return g;
}

// Sampled kernel: radius trunc(sigma * k), weights float(exp(-i*i/2/s/s)),
// a float running sum, each weight divided by it; columns, then rows.
std::vector<float> ref_sampled(const std::vector<float> &in, int w, int h, float sigma, int k) {
  const long long r = static_cast<long long>(
      std::trunc(static_cast<double>(sigma) * static_cast<double>(static_cast<float>(k))));
  const std::vector<float> K = scalon_test::ref_kernel(sigma, r);
  std::vector<float> mid(in.size()), out(in.size());
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<float> &src = pass == 0 ? in : mid;
    std::vector<float> &dst = pass == 0 ? mid : out;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float acc = 0.0f;
        for (long long l = 0; l <= 2 * r; ++l) {
          const std::size_t j =
              pass == 0 ? at(x, ref_mirror(y + r - l, h), w) : at(ref_mirror(x + r - l, w), y, w);
          acc = to_single(static_cast<double>(acc) +
                          static_cast<double>(src[j]) *
                              static_cast<double>(K[static_cast<std::size_t>(l)]));
        }
        dst[at(x, y, w)] = acc;
      }
  }
  return out;
}

// Lindeberg: n = 4 trunc((1 - gamma/2) 8 s^2 + 1) steps of dt = float(s^2/2/n),
// F5 and FX each rounded once, L = float(gamma F5 + (1 - gamma) FX).
std::vector<float> ref_lindeberg(const std::vector<float> &in, int w, int h, float sigma,
                                 float gamma) {
  const double s = sigma, g = gamma;
  const long long n =
      4 * static_cast<long long>(std::trunc((((1.0 - g * 0.5) * 8.0) * s) * s + 1.0));
  const float dt = to_single((s * s * 0.5) / static_cast<double>(static_cast<float>(n)));
  std::vector<float> u = in, L(in.size());
  auto px = [&](int x, int y) -> double { return u[at(ref_mirror(x, w), ref_mirror(y, h), w)]; };
  for (long long step = 0; step < n; ++step) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double c = px(x, y);
        const float f5 =
            to_single((((px(x, y - 1) + px(x, y + 1)) + px(x + 1, y)) + px(x - 1, y)) - 4.0 * c);
        const float fx = to_single(
            0.5 *
            (((((px(x + 1, y - 1) + px(x + 1, y + 1)) + px(x - 1, y + 1)) + px(x - 1, y - 1)) -
              4.0 * c)));
        L[at(x, y, w)] =
            to_single(g * static_cast<double>(f5) + (1.0 - g) * static_cast<double>(fx));
      }
    for (std::size_t i = 0; i < u.size(); ++i)
      u[i] = to_single(static_cast<double>(u[i]) +
                       static_cast<double>(dt) * static_cast<double>(L[i]));
  }
  return u;
}

unsigned char ref_level(float v) {
  const volatile float x = v * 255.0f;
  if (std::isnan(x)) return 0;
  const double t = std::floor(static_cast<double>(x) + 0.5);
  return static_cast<unsigned char>(t < 0.0 ? 0.0 : t > 255.0 ? 255.0 : t);
}

std::vector<unsigned char> ref_levels(const std::vector<float> &p) {
  std::vector<unsigned char> l;
  for (float v : p) l.push_back(ref_level(v));
  return l;
}

// The difference's mapping: scale = float(0.9L / (max - min)), offset =
// float(-min * scale) from the float scale, each sample float(scale v +
// offset), all in long double. use_float_scale = false keeps scale and
// offset unrounded, the mapping that the demonstrations must not use.
std::vector<float> ref_mapped(const std::vector<float> &d, bool use_float_scale = true) {
  long double lo = INFINITY, hi = -INFINITY;
  for (float v : d) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  long double scale = 0.9L / (hi - lo);
  if (use_float_scale) scale = static_cast<float>(scale);
  long double offset = -lo * scale;
  if (use_float_scale) offset = static_cast<float>(offset);
  std::vector<float> out;
  for (float v : d) out.push_back(static_cast<float>(scale * static_cast<long double>(v) + offset));
  return out;
}

std::string ref_rmse_line(const std::vector<float> &a, const std::vector<float> &b) {
  volatile float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const volatile float d = a[i] - b[i];
    sum = static_cast<float>(static_cast<long double>(sum) +
                             static_cast<long double>(d) * static_cast<long double>(d));
  }
  const double q = static_cast<double>(sum) / static_cast<double>(static_cast<float>(a.size()));
  char line[64];
  std::snprintf(line, sizeof line, "RMSE = %g \n",
                static_cast<double>(static_cast<float>(std::sqrt(q))));
  return line;
}

std::size_t count_differences(const std::vector<unsigned char> &a,
                              const std::vector<unsigned char> &b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
  return n + (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
}

struct DemoCase {
  const char *program;
  const char *sigma, *extra, *n_iter;
  bool scale_rounding_shows;  // some level depends on the float scale
};

TEST(DemoFiles, PhotographLevelsMatchAStepByStepReference) {
  const std::string photo = std::string(SCALON_SOURCE_DIR) + "/data/coffee.png";
  int w = 0, h = 0;
  const std::vector<float> input = ref_gray(photo, &w, &h);
  ASSERT_FALSE(input.empty());
  for (const DemoCase &c : {DemoCase{"demo_scalon_sampled_kernel", "1", "3", "4", true},
                            DemoCase{"demo_scalon_lindeberg", "1", "0.5", "2", false}}) {
    SCOPED_TRACE(c.program);
    const bool sampled = std::string(c.program) == "demo_scalon_sampled_kernel";
    const float sigma = static_cast<float>(std::atof(c.sigma));
    const int n_iter = std::atoi(c.n_iter);
    auto smooth = [&](const std::vector<float> &p, float s) {
      return sampled ? ref_sampled(p, w, h, s, std::atoi(c.extra))
                     : ref_lindeberg(p, w, h, s, static_cast<float>(std::atof(c.extra)));
    };
    const float direct_sigma = static_cast<float>(
        static_cast<double>(sigma) * std::sqrt(static_cast<double>(static_cast<float>(n_iter))));
    const std::vector<float> direct = smooth(input, direct_sigma);
    std::vector<float> iterated = input;
    for (int t = 0; t < n_iter; ++t) iterated = smooth(iterated, sigma);
    std::vector<float> diff(direct.size());
    for (std::size_t i = 0; i < diff.size(); ++i) diff[i] = direct[i] - iterated[i];

    TempDir dir;
    const RunResult r =
        run_program(program_path(c.program), {photo, c.sigma, c.extra, c.n_iter, dir.file("res")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ref_rmse_line(direct, iterated));
    std::size_t nx = 0, ny = 0;
    EXPECT_EQ(
        count_differences(levels_of(dir.file("res_direct.png"), &nx, &ny), ref_levels(direct)), 0u);
    EXPECT_EQ(
        count_differences(levels_of(dir.file("res_iter.png"), &nx, &ny), ref_levels(iterated)), 0u);
    const std::vector<unsigned char> diff_levels = levels_of(dir.file("res_diff.png"), &nx, &ny);
    EXPECT_EQ(count_differences(diff_levels, ref_levels(ref_mapped(diff))), 0u);
    // The sampled-kernel case tells the float scale from an unrounded one:
    // some levels of its difference file change when the scale is kept wide.
    if (c.scale_rounding_shows) {
      EXPECT_GT(count_differences(diff_levels, ref_levels(ref_mapped(diff, false))), 0u);
    }
  }
}

}  // namespace
