// The PNG reader with the fast decoder against the reader with libpng alone,
// on the same file, in interleaved rounds (the order alternating), so that a
// change of the machine's load falls on both. Each round reads the file
// once each way as io_png_read_u8 does (all channels, bytes); the samples of
// the two are compared once before timing.
//
// Usage: bench_decode FILE [ROUNDS]
// Prints "fast_ms=... libpng_ms=... ratio=... rounds=n load_before=...
// load_after=...": the medians, fast / libpng, and the one-minute load
// average around the run. Run with SCALON_NUM_THREADS=1 for one thread (the
// copies of the libpng path into planes use the library's threads).
#include "png/io_png_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double read_ms(const char *name, bool fast, std::size_t *bytes, unsigned char **keep) {
  std::size_t nx = 0, ny = 0, nc = 0;
  const auto t0 = std::chrono::steady_clock::now();
  unsigned char *p = io_png_detail::io_png_read_u8_using(name, &nx, &ny, &nc, false, nullptr, fast);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (p == nullptr) {
    std::fprintf(stderr, "bench_decode: cannot read %s\n", name);
    std::exit(1);
  }
  *bytes = nx * ny * nc;
  if (keep != nullptr)
    *keep = p;
  else
    std::free(p);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double load1() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_decode FILE [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  if (rounds < 1) return 2;
  const char *name = argv[1];
  std::size_t a = 0, b = 0;
  unsigned char *fast = nullptr, *slow = nullptr;
  read_ms(name, true, &a, &fast);
  read_ms(name, false, &b, &slow);
  if (a != b || std::memcmp(fast, slow, a) != 0) {
    std::fprintf(stderr, "bench_decode: the two readers differ on %s\n", name);
    return 1;
  }
  std::free(fast);
  std::free(slow);
  const double before = load1();
  std::vector<double> tf, ts;
  for (int r = 0; r < rounds; ++r) {
    std::size_t n = 0;
    if (r % 2 == 0) {
      tf.push_back(read_ms(name, true, &n, nullptr));
      ts.push_back(read_ms(name, false, &n, nullptr));
    } else {
      ts.push_back(read_ms(name, false, &n, nullptr));
      tf.push_back(read_ms(name, true, &n, nullptr));
    }
  }
  const double f = median(tf), s = median(ts);
  std::printf("fast_ms=%.1f libpng_ms=%.1f ratio=%.3f rounds=%d load_before=%.2f load_after=%.2f\n",
              f, s, f / s, rounds, before, load1());
  return 0;
}
