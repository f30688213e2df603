// How much FFTW allocates while it plans, executes and destroys the plans of
// the transform methods (FFTW_ESTIMATE, single precision): the 2-D
// REDFT10/REDFT01 pair of the DCT and the r2c/c2r pair of the DFT. The
// program replaces malloc and its relatives with counting wrappers over
// glibc's own allocator and prints, for each size, the peak of the bytes
// FFTW held on top of the caller's arrays, and what the plan keeps.
//
// Usage: fftw_alloc [W H]...   (default: a set of awkward and large sizes)
#include <fftw3.h>
#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t);
void __libc_free(void *);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {
size_t g_live = 0;
size_t g_peak = 0;

void note_alloc(void *p) {
  if (!p) return;
  g_live += malloc_usable_size(p);
  if (g_live > g_peak) g_peak = g_live;
}
void note_free(void *p) {
  if (p) g_live -= malloc_usable_size(p);
}
}  // namespace

extern "C" {
void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  note_alloc(p);
  return p;
}
void free(void *p) {
  note_free(p);
  __libc_free(p);
}
void *calloc(size_t a, size_t b) {
  void *p = __libc_calloc(a, b);
  note_alloc(p);
  return p;
}
void *realloc(void *q, size_t n) {
  note_free(q);
  void *p = __libc_realloc(q, n);
  note_alloc(p ? p : q);
  return p;
}
void *memalign(size_t a, size_t n) {
  void *p = __libc_memalign(a, n);
  note_alloc(p);
  return p;
}
void *aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void **out, size_t a, size_t n) {
  void *p = memalign(a, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

struct Peak {
  size_t plan_peak;  // during planning
  size_t kept;       // held by the plan after planning
  size_t run_peak;   // during planning, execution, destruction and cleanup
};

template <class MakePlan>
Peak measure(MakePlan make) {
  const size_t base = g_live;
  g_peak = g_live;
  fftwf_plan p = make();
  Peak r{};
  r.plan_peak = g_peak - base;
  r.kept = g_live - base;
  if (p) {
    fftwf_execute(p);
    fftwf_destroy_plan(p);
  }
  fftwf_cleanup();
  r.run_peak = g_peak - base;
  return r;
}

void one_size(int w, int h) {
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  const size_t nc = static_cast<size_t>(h) * static_cast<size_t>(w / 2 + 1);
  float *a = static_cast<float *>(fftwf_malloc(n * sizeof(float)));
  float *b = static_cast<float *>(fftwf_malloc(n * sizeof(float)));
  fftwf_complex *c = static_cast<fftwf_complex *>(fftwf_malloc(nc * sizeof(fftwf_complex)));
  if (!a || !b || !c) {
    std::fprintf(stderr, "fftw_alloc: no memory for %dx%d\n", w, h);
    std::exit(1);
  }
  for (size_t i = 0; i < n; ++i) a[i] = static_cast<float>(i % 251) / 251.0f;
  const Peak r2r_f = measure([&] { return fftwf_plan_r2r_2d(h, w, a, b, FFTW_REDFT10, FFTW_REDFT10, FFTW_ESTIMATE); });
  const Peak r2r_i = measure([&] { return fftwf_plan_r2r_2d(h, w, b, a, FFTW_REDFT01, FFTW_REDFT01, FFTW_ESTIMATE); });
  const Peak r2c = measure([&] { return fftwf_plan_dft_r2c_2d(h, w, a, c, FFTW_ESTIMATE); });
  const Peak c2r = measure([&] { return fftwf_plan_dft_c2r_2d(h, w, c, b, FFTW_ESTIMATE); });
  std::printf("%6d x %-6d plane %9zu B | peak r2r fwd %9zu inv %9zu r2c %9zu c2r %9zu | kept %9zu %9zu %9zu %9zu\n",
              w, h, n * sizeof(float), r2r_f.run_peak, r2r_i.run_peak, r2c.run_peak, c2r.run_peak,
              r2r_f.kept, r2r_i.kept, r2c.kept, c2r.kept);
  fftwf_free(c);
  fftwf_free(b);
  fftwf_free(a);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    for (int i = 1; i + 1 < argc; i += 2) one_size(std::atoi(argv[i]), std::atoi(argv[i + 1]));
    return 0;
  }
  const int sizes[][2] = {{1, 1},       {7, 5},       {1, 65521},  {65521, 1},  {257, 131},
                          {1000, 1000}, {1024, 1024}, {2053, 2053}, {2048, 2048}, {4096, 4096},
                          {4099, 17},   {17, 4099},   {65536, 2},  {8191, 8191}};
  for (const auto &s : sizes) one_size(s[0], s[1]);
  return 0;
}
