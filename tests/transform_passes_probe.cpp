// One rung of the memory ladder of test_transform_passes: a fresh process
// that allocates a W x H plane and its result, limits its address space to
// what it uses plus EXTRA bytes, then runs the DCT or DFT method (fast form)
// once on at most THREADS threads. A process of its own for each run: what
// one call leaves in the heap changes what the next can obtain.
//
// Usage: transform_passes_probe W H dct|dft EXTRA THREADS
// Exit: 0 the call ran (its result's bits hashed on standard output, then
// whether its last transform ran as threaded passes or the single plan); 10
// the call was refused (memory short); 2 bad arguments or no limit.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "smoothing/fast/passes.h"
#include "smoothing/internal.h"
#include "address_space.h"

using scalon_test::address_space_in_use;

int main(int argc, char **argv) {
  if (argc != 6) return 2;
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
  const bool dct = std::strcmp(argv[3], "dct") == 0;
  const std::size_t extra = std::strtoull(argv[4], nullptr, 10);
  const int threads = std::atoi(argv[5]);
  if (w < 1 || h < 1 || threads < 1) return 2;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<float> in(n), out(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>((i * 37) % 251);
  const std::size_t used = address_space_in_use();
  if (used == 0) return 2;
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = used + extra;
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 2;
  scalon_refusal r;
  scalon_passes::Split split;
  const scalon_passes::Config config{0, &split};
  const scalon_status status =
      dct ? scalon_dct_fast(in.data(), out.data(), w, h, 2.0f, &r, threads, &config)
          : scalon_dft_fast(in.data(), out.data(), w, h, 2.0f, &r, threads, &config);
  if (status != scalon_ok) return 10;
  // FNV-1a over the result's bytes.
  std::uint64_t hash = 14695981039346656037ull;
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(out.data());
  for (std::size_t i = 0; i < n * sizeof(float); ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  std::printf("%016llx\n%s\n", static_cast<unsigned long long>(hash),
              split.passes ? "passes" : "single plan");
  return 0;
}
