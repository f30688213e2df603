// Google Benchmark program for the fast forms' inner loops alone
// (src/smoothing/fast/kernels.h), on rows that stay in cache: what one tap
// or one Lindeberg sample costs in each kernel set, without the streaming,
// the boundary rule and the memory traffic of a whole plane.
//
// Names: LOOP/SET/taps:N or LOOP/SET, e.g. taps_run/avx2/taps:13,
// vertical_rows/portable/taps:31, lindeberg_ring_row/avx2. The counter
// ns_tap is nanoseconds per output sample and per tap (per output sample
// for the Lindeberg rows). The taps of sigma 1, 2, 5 and 10 with the
// benchmarks' radius factor 3 are 7, 13, 31 and 61.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <scalon/lib_scalon.h>
#include "smoothing/fast/kernels.h"
#include "smoothing/internal.h"

namespace {

constexpr int kWidth = 4096;          // samples a row, horizontal and vertical taps
constexpr int kLindebergWidth = 2048;  // samples a Lindeberg row
const int kTaps[] = {7, 13, 31, 61};

// Photographic-like samples: smooth variation plus a little noise, in
// [0, 255], as floats held in doubles.
double sample(int x, int y) {
  const double v = 127.5 + 100.0 * std::sin(0.013 * x + 0.7 * y) + 20.0 * std::sin(1.7 * x * y);
  return static_cast<double>(static_cast<float>(v));
}

// Normalised Gaussian weights of ntaps = 2 e + 1 taps for sigma = e / 3.
std::vector<double> weights(int ntaps) {
  const int e = ntaps / 2;
  std::vector<float> k(static_cast<std::size_t>(ntaps));
  scalon_gaussian_kernel(static_cast<float>(e) / 3.0f, e, k.data());
  return std::vector<double>(k.begin(), k.end());
}

// ns_tap: the time per iteration over units, in nanoseconds (a rate over
// units * 1e-9, inverted).
void set_counter(benchmark::State &state, double units) {
  state.counters["ns_tap"] =
      benchmark::Counter(units * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                           benchmark::Counter::kInvert);
}

template <class Kernels, bool kSplit = false>
void bm_taps_run(benchmark::State &state, int ntaps) {
  const std::vector<double> K = weights(ntaps);
  std::vector<double> row(static_cast<std::size_t>(kWidth + ntaps));
  for (std::size_t x = 0; x < row.size(); ++x) row[x] = sample(static_cast<int>(x), 0);
  std::vector<const double *> src(static_cast<std::size_t>(ntaps));
  for (int t = 0; t < ntaps; ++t) src[static_cast<std::size_t>(t)] = row.data() + (ntaps - 1 - t);
  std::vector<float> out(kWidth);
  for (auto _ : state) {
    if (kSplit)
      Kernels::taps_run_split(src.data(), K.data(), static_cast<std::size_t>(ntaps), out.data(),
                              kWidth);
    else
      Kernels::taps_run(src.data(), K.data(), static_cast<std::size_t>(ntaps), out.data(), kWidth);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_counter(state, static_cast<double>(kWidth) * ntaps);
}

template <class Kernels, bool kSplit = false>
void bm_vertical_rows(benchmark::State &state, int ntaps) {
  constexpr int kRows = 4;
  const std::vector<double> K = weights(ntaps);
  const int nrows = ntaps + kRows - 1;
  std::vector<std::vector<float>> src(static_cast<std::size_t>(nrows), std::vector<float>(kWidth));
  std::vector<const float *> rows(static_cast<std::size_t>(nrows));
  for (int i = 0; i < nrows; ++i) {
    for (int x = 0; x < kWidth; ++x)
      src[static_cast<std::size_t>(i)][static_cast<std::size_t>(x)] =
          static_cast<float>(sample(x, i));
    rows[static_cast<std::size_t>(i)] = src[static_cast<std::size_t>(i)].data();
  }
  std::vector<float> band(static_cast<std::size_t>(kRows) * kWidth);
  float *dst[kRows];
  for (int b = 0; b < kRows; ++b) dst[b] = band.data() + static_cast<std::size_t>(b) * kWidth;
  for (auto _ : state) {
    if (kSplit)
      Kernels::vertical_rows_split(rows.data(), K.data(), static_cast<std::size_t>(ntaps), kRows,
                                   dst, 0, kWidth);
    else
      Kernels::vertical_rows(rows.data(), K.data(), static_cast<std::size_t>(ntaps), kRows, dst,
                             0, kWidth);
    benchmark::DoNotOptimize(band.data());
    benchmark::ClobberMemory();
  }
  set_counter(state, static_cast<double>(kRows) * kWidth * ntaps);
}

// One updated row of a Lindeberg step, into floats (plane) or doubles (ring).
template <class Kernels, bool kRing>
void bm_lindeberg_row(benchmark::State &state) {
  const std::size_t w = kLindebergWidth;
  std::vector<std::vector<double>> rows(3, std::vector<double>(w + 2));
  for (int i = 0; i < 3; ++i)
    for (std::size_t x = 0; x < w + 2; ++x)
      rows[static_cast<std::size_t>(i)][x] = sample(static_cast<int>(x), i);
  const scalon_lindeberg_coefs c = {0.5, 0.5, 0.125};
  std::vector<float> out(w);
  std::vector<double> ring(w);
  for (auto _ : state) {
    if (kRing)
      Kernels::lindeberg_ring_row(true, rows[0].data() + 1, rows[1].data() + 1, rows[2].data() + 1,
                                  ring.data(), out.data(), kLindebergWidth, c);
    else
      Kernels::lindeberg_row(true, rows[0].data() + 1, rows[1].data() + 1, rows[2].data() + 1,
                             out.data(), kLindebergWidth, c);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(ring.data());
    benchmark::ClobberMemory();
  }
  set_counter(state, static_cast<double>(w));
}

template <class Kernels>
void register_set(const std::string &set) {
  for (int ntaps : kTaps) {
    const std::string suffix = "/" + set + "/taps:" + std::to_string(ntaps);
    benchmark::RegisterBenchmark(("taps_run" + suffix).c_str(), bm_taps_run<Kernels>, ntaps);
    benchmark::RegisterBenchmark(("vertical_rows" + suffix).c_str(), bm_vertical_rows<Kernels>,
                                 ntaps);
    benchmark::RegisterBenchmark(("taps_run_split" + suffix).c_str(),
                                 bm_taps_run<Kernels, true>, ntaps);
    benchmark::RegisterBenchmark(("vertical_rows_split" + suffix).c_str(),
                                 bm_vertical_rows<Kernels, true>, ntaps);
  }
  benchmark::RegisterBenchmark(("lindeberg_row/" + set).c_str(), bm_lindeberg_row<Kernels, false>);
  benchmark::RegisterBenchmark(("lindeberg_ring_row/" + set).c_str(),
                               bm_lindeberg_row<Kernels, true>);
}

}  // namespace

int main(int argc, char **argv) {
  register_set<scalon_portable_kernels>("portable");
  if (scalon_path_available(scalon_path_avx2)) register_set<scalon_avx2_kernels>("avx2");
  if (scalon_path_available(scalon_path_avx512)) register_set<scalon_avx512_kernels>("avx512");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
