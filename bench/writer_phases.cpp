// The PNG writer's phases on 1 and n threads, each against the ideal split
// of its one-thread time (time / n): the filter pass, the deflate of the
// pieces and the IDAT framing with the file's write (to /dev/null), so
// that what keeps the threads from the ideal split shows where it lies.
//
//   writer_phases IMAGE.png [THREADS] [REPEATS] [LEVEL]
//
// IMAGE is read as grey levels; THREADS defaults to the CPUs available,
// REPEATS (medians of interleaved rounds) to 7, LEVEL to 6.
#include <scalon/io_png.h>

#include "png/encode.h"
#include "png/io_png_internal.h"
#include "smoothing/threads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Phases {
  double filter = 0, deflate = 0, whole = 0;
};

Phases run_once(const unsigned char *grey, std::size_t w, std::size_t h, int threads, int level,
                std::vector<unsigned char> *filtered) {
  using clock = std::chrono::steady_clock;
  using io_png_detail::io_png_adam7;
  Phases p;
  io_png_adam7 a;
  io_png_detail::io_png_adam7_layout(w, h, 1, &a);
  io_png_detail::io_png_filters_for_level(&a, level);
  const auto t0 = clock::now();
  io_png_detail::io_png_filter_adam7(grey, a, filtered->data(), threads);
  const auto t1 = clock::now();
  io_png_detail::io_png_encoding e;
  e.level = level;
  io_png_detail::io_png_deflater z;
  io_png_detail::io_png_deflate_start(&z, filtered->data(), a, threads, e);
  for (std::size_t first = 0; first < z.pieces; first += z.round)
    io_png_detail::io_png_deflate_round(&z, first, std::min(z.round, z.pieces - first));
  io_png_detail::io_png_deflate_end(&z);
  const auto t2 = clock::now();
  io_png_detail::io_png_write_u8_encoded("/dev/null", grey, w, h, 1, threads, e);
  const auto t3 = clock::now();
  p.filter = std::chrono::duration<double>(t1 - t0).count();
  p.deflate = std::chrono::duration<double>(t2 - t1).count();
  p.whole = std::chrono::duration<double>(t3 - t2).count();
  return p;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: writer_phases IMAGE.png [THREADS] [REPEATS] [LEVEL]\n");
    return 2;
  }
  const int n = argc > 2 ? std::atoi(argv[2]) : scalon_threads::cpus_available();
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 7;
  const int level = argc > 4 ? std::atoi(argv[4]) : 6;
  std::size_t w = 0, h = 0;
  unsigned char *grey = io_png_read_u8_gray(argv[1], &w, &h);
  if (grey == nullptr || n < 1 || repeats < 1) return 1;
  io_png_detail::io_png_adam7 a;
  io_png_detail::io_png_adam7_layout(w, h, 1, &a);
  std::vector<unsigned char> filtered(a.offset[7]);
  std::vector<Phases> one, many;
  for (int r = -1; r < repeats; ++r) {  // r = -1: warm-up
    const Phases p1 = run_once(grey, w, h, 1, level, &filtered);
    const Phases pn = run_once(grey, w, h, n, level, &filtered);
    if (r < 0) continue;
    one.push_back(p1);
    many.push_back(pn);
  }
  const auto col = [](const std::vector<Phases> &v, double Phases::*m) {
    std::vector<double> x;
    for (const Phases &p : v) x.push_back(p.*m);
    return median(x);
  };
  std::printf("%zux%zu grey, level %d, %d threads, medians of %d (ms)\n", w, h, level, n, repeats);
  std::printf("%-22s %9s %9s %9s %9s\n", "phase", "1 thread", "n threads", "ideal", "n / ideal");
  const struct {
    const char *name;
    double Phases::*m;
  } rows[] = {{"filter", &Phases::filter},
              {"deflate pieces", &Phases::deflate},
              {"whole write", &Phases::whole}};
  for (const auto &row : rows) {
    const double a1 = col(one, row.m) * 1e3, an = col(many, row.m) * 1e3;
    std::printf("%-22s %9.1f %9.1f %9.1f %9.2f\n", row.name, a1, an, a1 / n, an / (a1 / n));
  }
  std::free(grey);
  return 0;
}
