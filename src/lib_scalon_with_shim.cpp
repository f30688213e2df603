// TEMPORARY: the calls with options of lib_scalon.h on top of the plain
// functions, until the library implements them itself; this file is then
// deleted. The thread count is ignored. The arguments are checked here in
// the library's own order with the library's own texts, so that a refusal
// reaches the caller's scalon_error and not standard error; failures the
// checks cannot foresee (scratch memory, FFTW plans) still print on standard
// error and are reported as scalon_no_memory. The transform methods run
// under one lock, since FFTW's planner is not thread-safe.
#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "lib_scalon.h"

namespace {

std::mutex fftw_lock;

int refused(const scalon_options *opt, scalon_status status, const char *function,
            const char *why, bool check) {
  if (!opt || !opt->error) {
    if (check)
      std::fprintf(stderr, "src/lib_scalon: %s: check failed: %s\n", function, why);
    else
      std::fprintf(stderr, "src/lib_scalon: %s: %s\n", function, why);
    return -1;
  }
  opt->error->status = status;
  if (check)
    std::snprintf(opt->error->text, sizeof opt->error->text,
                  "src/lib_scalon: %s: check failed: %s", function, why);
  else
    std::snprintf(opt->error->text, sizeof opt->error->text, "src/lib_scalon: %s: %s",
                  function, why);
  return -1;
}

int finished(const scalon_options *opt, int result, const char *function) {
  if (result == 0) {
    if (opt && opt->error) {
      opt->error->status = scalon_ok;
      opt->error->text[0] = '\0';
    }
    return 0;
  }
  return refused(opt, scalon_no_memory, function, "out of memory", false);
}

int transform_checks(const scalon_options *opt, const char *function, int w, int h,
                     float sigma) {
  if (std::isnan(sigma)) return refused(opt, scalon_bad_sigma, function, "sigma is not a number", false);
  if (scalon_plane_samples(w, h) == 0)
    return refused(opt, scalon_bad_size, function, "plane size out of range", false);
  return 0;
}

}  // namespace

int scalon_dct_with(const float *in, float *out, int w, int h, float sigma,
                    const scalon_options *opt) {
  if (transform_checks(opt, "scalon_dct", w, h, sigma)) return -1;
  std::lock_guard<std::mutex> hold(fftw_lock);
  return finished(opt, scalon_dct(in, out, w, h, sigma), "scalon_dct");
}

int scalon_dft_with(const float *in, float *out, int w, int h, float sigma,
                    const scalon_options *opt) {
  if (transform_checks(opt, "scalon_dft", w, h, sigma)) return -1;
  std::lock_guard<std::mutex> hold(fftw_lock);
  return finished(opt, scalon_dft(in, out, w, h, sigma), "scalon_dft");
}

int scalon_sampled_kernel_with(const float *in, float *out, int w, int h,
                               float sigma, int k, const scalon_options *opt) {
  const char *f = "scalon_sampled_kernel";
  if (!(sigma >= 0.0f)) return refused(opt, scalon_bad_sigma, f, "sigma>=0", true);
  const double t = std::trunc(static_cast<double>(sigma) * static_cast<double>(static_cast<float>(k)));
  if (!(t <= INT_MAX)) return refused(opt, scalon_bad_size, f, "kernel radius sigma*k too large", false);
  if (scalon_plane_samples(w, h) == 0) return refused(opt, scalon_bad_size, f, "plane size out of range", false);
  return finished(opt, scalon_sampled_kernel(in, out, w, h, sigma, k), f);
}

int scalon_lindeberg_with(const float *in, float *out, int w, int h,
                          float sigma, float gamma, const scalon_options *opt) {
  const char *f = "scalon_lindeberg";
  const char *gamma_check = "(0 <= gamma)&&( gamma <= 1)";
  if (scalon_plane_samples(w, h) == 0) return refused(opt, scalon_bad_size, f, "plane size out of range", false);
  if (std::isnan(sigma)) return refused(opt, scalon_bad_sigma, f, "sigma is not a number", false);
  if (std::isnan(gamma))
    return refused(opt, scalon_bad_gamma, "compute_laplacian_scheme", gamma_check, true);
  double q = (1.0 - static_cast<double>(gamma) * 0.5) * 8.0;
  q = q * sigma;
  q = q * sigma;
  q = q + 1.0;
  if (std::isnan(q)) return refused(opt, scalon_bad_sigma, f, "step count is not a number", false);
  q = std::trunc(q);
  if (q > INT_MAX / 4)
    return refused(opt, scalon_bad_size, f, "step count does not fit an int (sigma too large)", false);
  if (q >= 1.0 && !((0 <= gamma) && (gamma <= 1)))
    return refused(opt, scalon_bad_gamma, "compute_laplacian_scheme", gamma_check, true);
  return finished(opt, scalon_lindeberg(in, out, w, h, sigma, gamma), f);
}
