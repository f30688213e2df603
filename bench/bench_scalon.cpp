// Google Benchmark program for the four smoothing methods and the grey-plane
// image I/O.
//
// Every plane is made from the bundled photo data/coffee.png (600 x 400 RGB):
// its grey plane is tiled by half-sample symmetric extension to a square of
// 512, 2048 or 4096 samples a side, so that the content stays photographic
// and has no seams. Each case reports the counter ns_px, nanoseconds per
// pixel of one call (per pixel and per step for the Lindeberg step cases).
//
// Names: METHOD/SIZE/PARAMETERS, e.g. dct/2048/sigma:5,
// sampled_kernel/512/sigma:2/k:3, lindeberg_step/2048/gamma:0.5.
// Cases whose name starts with "large/" (4096^2 planes, Lindeberg runs at
// sigma 10 or on 2048^2 planes) take long and are left out unless a --benchmark_filter is given,
// e.g. --benchmark_filter=. for everything or --benchmark_filter=^large/.
//
// When the library offers a choice of implementation paths, the cases named
// path/... (and large/path/... at 2048^2) run each available path.
//
// The environment variable SCALON_BENCH_IMAGE names another source photo.
#include <benchmark/benchmark.h>
#include <png.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <scalon/io_png.h>
#include <scalon/lib_io_scalon.h>
#include <scalon/lib_scalon.h>
#include "smoothing/internal.h"

namespace {

const int kSizes[] = {512, 2048, 4096};
const float kSigmas[] = {1.0f, 2.0f, 5.0f, 10.0f};
const float kGammas[] = {0.0f, 0.5f, 1.0f};
constexpr int kRadiusFactor = 3;  // k of the sampled kernel

// sigma of a Lindeberg run of exactly four explicit steps for every gamma in
// [0, 1]: 4*trunc(1 + 8*(1 - gamma/2)*0.0625) = 4.
constexpr float kFourStepSigma = 0.25f;
constexpr int kFourSteps = 4;

const char *source_image() {
  const char *env = std::getenv("SCALON_BENCH_IMAGE");
  return env && *env ? env : SCALON_DATA_DIR "/coffee.png";
}

bool is_large(int size) { return size > 2048; }

// A temporary folder for the PNG files of the I/O cases, removed at exit.
struct TempFolder {
  std::string path;
  std::vector<std::string> files;
  TempFolder() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_scalon.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path = buf.data();
  }
  ~TempFolder() {
    for (const std::string &f : files) std::remove(f.c_str());
    if (!path.empty()) rmdir(path.c_str());
  }
  std::string file(const std::string &name) {
    files.push_back(path + "/" + name);
    return files.back();
  }
};

TempFolder &temp_folder() {
  static TempFolder folder;
  return folder;
}

// Mirrored tiling of a w0 x h0 source to n x n.
template <typename T>
std::vector<T> tile(const T *src, int w0, int h0, int n) {
  std::vector<T> out(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  for (int y = 0; y < n; ++y) {
    const std::size_t srow = static_cast<std::size_t>(mirror(y, h0)) * static_cast<std::size_t>(w0);
    for (int x = 0; x < n; ++x)
      out[static_cast<std::size_t>(y) * n + x] = src[srow + mirror(x, w0)];
  }
  return out;
}

// The grey plane of the source photo, tiled to n x n; made once per size.
const std::vector<float> &plane(int n) {
  static std::map<int, std::vector<float>> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  int w0 = 0, h0 = 0;
  float *g = read_image_to_gray(source_image(), &w0, &h0);
  if (!g) {
    std::fprintf(stderr, "bench_scalon: cannot read %s\n", source_image());
    std::exit(1);
  }
  std::vector<float> p = tile(g, w0, h0, n);
  std::free(g);
  return cache.emplace(n, std::move(p)).first->second;
}

// A copy of plane(n) in newly allocated memory for each case and
// repetition: where a plane's pages land in the caches changes the time of
// a 2048^2 transform by up to a quarter, so the repetitions should sample
// placements rather than repeat one.
std::vector<float> fresh_plane(int n) { return plane(n); }

// Writes interleaved 8-bit RGB rows as a plain (non-interlaced) PNG at
// libpng's default settings, as a photo usually comes.
bool write_rgb_png(const std::string &name, const unsigned char *rgb, int w, int h) {
  FILE *f = std::fopen(name.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info;
  if (ok && setjmp(png_jmpbuf(png))) ok = false;
  else if (ok) {
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y)
      png_write_row(png, rgb + static_cast<std::size_t>(y) * 3 * static_cast<std::size_t>(w));
    png_write_end(png, info);
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return ok;
}

// An RGB PNG file of the source photo tiled to n x n; made once per size.
const std::string &rgb_png(int n) {
  static std::map<int, std::string> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  std::size_t w0 = 0, h0 = 0;
  unsigned char *rgb = io_png_read_u8_rgb(source_image(), &w0, &h0);
  if (!rgb) {
    std::fprintf(stderr, "bench_scalon: cannot read %s\n", source_image());
    std::exit(1);
  }
  const std::size_t np = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  std::vector<unsigned char> interleaved(3 * np);
  for (int c = 0; c < 3; ++c) {
    std::vector<unsigned char> t =
        tile(rgb + c * w0 * h0, static_cast<int>(w0), static_cast<int>(h0), n);
    for (std::size_t i = 0; i < np; ++i) interleaved[3 * i + c] = t[i];
  }
  std::free(rgb);
  std::string name = temp_folder().file("rgb_" + std::to_string(n) + ".png");
  if (!write_rgb_png(name, interleaved.data(), n, n)) {
    std::fprintf(stderr, "bench_scalon: cannot write %s\n", name.c_str());
    std::exit(1);
  }
  return cache.emplace(n, name).first->second;
}

// Runs body once per iteration and sets the counter ns_px: nanoseconds of
// one iteration divided by units (pixels, or pixel-steps), timed here with
// the steady clock so that the counter is a plain number of nanoseconds.
// With steps > 1 the iteration time handed to a manual-time case is the
// time of one step.
template <typename Body>
void timed_loop(benchmark::State &state, double units, Body body, int steps = 1) {
  double total = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    benchmark::ClobberMemory();
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
    total += t.count();
    if (steps > 1) state.SetIterationTime(t.count() / steps);
  }
  const double iterations = static_cast<double>(state.iterations());
  if (iterations > 0) state.counters["ns_px"] = total * 1e9 / (iterations * units);
}

double pixels(int n) { return static_cast<double>(n) * static_cast<double>(n); }

std::string num(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}

std::string prefix(int n) { return is_large(n) ? "large/" : ""; }

// --- Smoothing methods -----------------------------------------------------

void bm_dct(benchmark::State &state, int n, float sigma) {
  const std::vector<float> in = fresh_plane(n);
  std::vector<float> out(in.size());
  timed_loop(state, pixels(n), [&] {
    if (scalon_dct(in.data(), out.data(), n, n, sigma)) state.SkipWithError("scalon_dct refused");
    benchmark::DoNotOptimize(out.data());
  });
}

void bm_dft(benchmark::State &state, int n, float sigma) {
  const std::vector<float> in = fresh_plane(n);
  std::vector<float> out(in.size());
  timed_loop(state, pixels(n), [&] {
    if (scalon_dft(in.data(), out.data(), n, n, sigma)) state.SkipWithError("scalon_dft refused");
    benchmark::DoNotOptimize(out.data());
  });
}

void bm_sampled_kernel(benchmark::State &state, int n, float sigma, int k) {
  const std::vector<float> in = fresh_plane(n);
  std::vector<float> out(in.size());
  timed_loop(state, pixels(n), [&] {
    if (scalon_sampled_kernel(in.data(), out.data(), n, n, sigma, k))
      state.SkipWithError("scalon_sampled_kernel refused");
    benchmark::DoNotOptimize(out.data());
  });
}

// One explicit step of the library's own loop: a run of four steps timed
// and divided by four (manual time), so the reported time is per step.
void bm_lindeberg_step(benchmark::State &state, int n, float gamma) {
  const std::vector<float> in = fresh_plane(n);
  std::vector<float> out(in.size());
  int steps = 0;
  float dt = 0.0f;
  scalon_lindeberg_steps(kFourStepSigma, gamma, &steps, &dt);
  if (steps != kFourSteps) {
    state.SkipWithError("the four-step sigma does not give four steps");
    return;
  }
  timed_loop(
      state, pixels(n) * kFourSteps,
      [&] {
        if (scalon_lindeberg(in.data(), out.data(), n, n, kFourStepSigma, gamma))
          state.SkipWithError("scalon_lindeberg refused");
        benchmark::DoNotOptimize(out.data());
      },
      kFourSteps);
}

// One step written out with the public pieces: the Laplacian evaluation and
// the Euler update out + dt*L in double, rounded once.
void bm_laplacian_update(benchmark::State &state, int n, float gamma) {
  const std::vector<float> in = fresh_plane(n);
  std::vector<float> u(in), lap(in.size());
  const float dt = 0.02f;
  timed_loop(state, pixels(n), [&] {
    if (compute_laplacian_scheme(u.data(), lap.data(), n, n, gamma))
      state.SkipWithError("compute_laplacian_scheme refused");
    for (std::size_t i = 0; i < u.size(); ++i)
      u[i] = static_cast<float>(static_cast<double>(u[i]) +
                                static_cast<double>(dt) * static_cast<double>(lap[i]));
    benchmark::DoNotOptimize(u.data());
  });
}

// A whole run of the method: n steps for sigma and gamma.
void bm_lindeberg_run(benchmark::State &state, int n, float sigma, float gamma) {
  const std::vector<float> in = fresh_plane(n);
  std::vector<float> out(in.size());
  int steps = 0;
  float dt = 0.0f;
  scalon_lindeberg_steps(sigma, gamma, &steps, &dt);
  timed_loop(state, pixels(n), [&] {
    if (scalon_lindeberg(in.data(), out.data(), n, n, sigma, gamma))
      state.SkipWithError("scalon_lindeberg refused");
    benchmark::DoNotOptimize(out.data());
  });
  state.counters["steps"] = steps;
}

// --- Image files -------------------------------------------------------------

void bm_read_image_to_gray(benchmark::State &state, int n) {
  const std::string &file = rgb_png(n);
  timed_loop(state, pixels(n), [&] {
    int w = 0, h = 0;
    float *g = read_image_to_gray(file.c_str(), &w, &h);
    if (!g || w != n || h != n) state.SkipWithError("read_image_to_gray failed");
    benchmark::DoNotOptimize(g);
    std::free(g);
  });
}

void bm_print_image(benchmark::State &state, int n) {
  // A smoothed plane, as the commands write it.
  const std::vector<float> in = fresh_plane(n);
  std::vector<float> smooth(in.size());
  if (scalon_dct(in.data(), smooth.data(), n, n, 2.0f)) {
    state.SkipWithError("scalon_dct refused");
    return;
  }
  const std::string file = temp_folder().file("grey_" + std::to_string(n) + ".png");
  timed_loop(state, pixels(n), [&] {
    if (printImage(smooth.data(), n, n, file.c_str())) state.SkipWithError("printImage failed");
  });
}

#ifdef SCALON_BENCH_PATHS
// The same methods through each implementation path the library offers, to
// see what each fast path gains over the reference loops.
const char *path_name(scalon_path p) {
  switch (p) {
    case scalon_path_plain: return "plain";
    case scalon_path_portable: return "portable";
    case scalon_path_avx2: return "avx2";
    case scalon_path_avx512: return "avx512";
  }
  return "?";
}

void bm_path_sampled_kernel(benchmark::State &state, int n, float sigma, scalon_path path) {
  const std::vector<float> in = fresh_plane(n);
  std::vector<float> out(in.size());
  timed_loop(state, pixels(n), [&] {
    if (scalon_sampled_kernel_path(in.data(), out.data(), n, n, sigma, kRadiusFactor, path))
      state.SkipWithError("scalon_sampled_kernel_path refused");
    benchmark::DoNotOptimize(out.data());
  });
}

void bm_path_lindeberg_step(benchmark::State &state, int n, float gamma, scalon_path path) {
  const std::vector<float> in = fresh_plane(n);
  std::vector<float> out(in.size());
  timed_loop(
      state, pixels(n) * kFourSteps,
      [&] {
        if (scalon_lindeberg_path(in.data(), out.data(), n, n, kFourStepSigma, gamma, path))
          state.SkipWithError("scalon_lindeberg_path refused");
        benchmark::DoNotOptimize(out.data());
      },
      kFourSteps);
}

void bm_path_laplacian(benchmark::State &state, int n, float gamma, scalon_path path) {
  const std::vector<float> in = fresh_plane(n);
  std::vector<float> lap(in.size());
  timed_loop(state, pixels(n), [&] {
    if (compute_laplacian_scheme_path(in.data(), lap.data(), n, n, gamma, path))
      state.SkipWithError("compute_laplacian_scheme_path refused");
    benchmark::DoNotOptimize(lap.data());
  });
}

void bm_path_transform(benchmark::State &state, int n, float sigma, scalon_path path, bool dct) {
  const std::vector<float> in = fresh_plane(n);
  std::vector<float> out(in.size());
  timed_loop(state, pixels(n), [&] {
    const int r = dct ? scalon_dct_path(in.data(), out.data(), n, n, sigma, path)
                      : scalon_dft_path(in.data(), out.data(), n, n, sigma, path);
    if (r) state.SkipWithError("transform path refused");
    benchmark::DoNotOptimize(out.data());
  });
}

// Names path/METHOD/SIZE/.../path:NAME; the 2048^2 ones are "large/".
void register_paths() {
  using benchmark::RegisterBenchmark;
  const scalon_path paths[] = {scalon_path_plain, scalon_path_portable, scalon_path_avx2,
                               scalon_path_avx512};
  for (int n : {512, 2048}) {
    const std::string p = std::string(n > 512 ? "large/" : "") + "path/", size = std::to_string(n);
    for (scalon_path path : paths) {
      if (!scalon_path_available(path)) continue;
      const std::string tail = std::string("/path:") + path_name(path);
      for (float s : {2.0f, 5.0f}) {
        const std::string sig = "/sigma:" + num(s);
        RegisterBenchmark((p + "sampled_kernel/" + size + sig + "/k:3" + tail).c_str(),
                          bm_path_sampled_kernel, n, s, path)
            ->Unit(benchmark::kMillisecond);
        RegisterBenchmark((p + "dct/" + size + sig + tail).c_str(), bm_path_transform, n, s, path,
                          true)
            ->Unit(benchmark::kMillisecond);
        RegisterBenchmark((p + "dft/" + size + sig + tail).c_str(), bm_path_transform, n, s, path,
                          false)
            ->Unit(benchmark::kMillisecond);
      }
      for (float g : kGammas) {
        const std::string gam = "/gamma:" + num(g);
        RegisterBenchmark((p + "lindeberg_step/" + size + gam + tail).c_str(),
                          bm_path_lindeberg_step, n, g, path)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        RegisterBenchmark((p + "laplacian/" + size + gam + tail).c_str(), bm_path_laplacian, n, g,
                          path)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}
#endif

void register_all() {
  using benchmark::RegisterBenchmark;
  for (int n : kSizes) {
    const std::string p = prefix(n), size = std::to_string(n);
    for (float s : kSigmas) {
      const std::string sig = "/sigma:" + num(s);
      RegisterBenchmark((p + "dct/" + size + sig).c_str(), bm_dct, n, s)
          ->Unit(benchmark::kMillisecond);
      RegisterBenchmark((p + "dft/" + size + sig).c_str(), bm_dft, n, s)
          ->Unit(benchmark::kMillisecond);
      RegisterBenchmark((p + "sampled_kernel/" + size + sig + "/k:" + std::to_string(kRadiusFactor))
                            .c_str(),
                        bm_sampled_kernel, n, s, kRadiusFactor)
          ->Unit(benchmark::kMillisecond);
    }
    for (float g : kGammas) {
      const std::string gam = "/gamma:" + num(g);
      RegisterBenchmark((p + "lindeberg_step/" + size + gam).c_str(), bm_lindeberg_step, n, g)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      RegisterBenchmark((p + "laplacian_update/" + size + gam).c_str(), bm_laplacian_update, n, g)
          ->Unit(benchmark::kMillisecond);
    }
    RegisterBenchmark((p + "read_image_to_gray/" + size).c_str(), bm_read_image_to_gray, n)
        ->Unit(benchmark::kMillisecond);
    RegisterBenchmark((p + "printImage/" + size).c_str(), bm_print_image, n)
        ->Unit(benchmark::kMillisecond);
  }
  // Whole Lindeberg runs on the small plane: sigma 10 alone is 2404 steps
  // at gamma 0.5 (3204 at gamma 0). The 2048^2 runs at gamma 0.5 and small
  // sigma are the in-memory part of a whole command run on such a plane.
  for (float s : {1.0f, 2.0f}) {
    const std::string name = "large/lindeberg_run/2048/sigma:" + num(s) + "/gamma:0.5";
    RegisterBenchmark(name.c_str(), bm_lindeberg_run, 2048, s, 0.5f)
        ->Unit(benchmark::kMillisecond);
  }
  const int n = kSizes[0];
  for (float s : kSigmas) {
    for (float g : kGammas) {
      const std::string name = std::string(s >= 10.0f ? "large/" : "") + "lindeberg_run/" +
                               std::to_string(n) + "/sigma:" + num(s) + "/gamma:" + num(g);
      RegisterBenchmark(name.c_str(), bm_lindeberg_run, n, s, g)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Without a filter of the caller's own, leave out the long "large/" cases.
  std::vector<char *> args(argv, argv + argc);
  static char default_filter[] = "--benchmark_filter=-^large/";
  bool has_filter = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_filter", 18) == 0) has_filter = true;
  if (!has_filter) args.push_back(default_filter);
  int nargs = static_cast<int>(args.size());
  args.push_back(nullptr);

  register_all();
#ifdef SCALON_BENCH_PATHS
  register_paths();
#endif
  benchmark::Initialize(&nargs, args.data());
  if (benchmark::ReportUnrecognizedArguments(nargs, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
