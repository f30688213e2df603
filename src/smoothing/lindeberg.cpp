// Lindeberg's discrete scale-space, the literal reference.
//
// Computes n explicit Euler steps of the semi-discrete diffusion equation
// du/dt = L_gamma u up to t = sigma^2 / 2, with the Laplacian L_gamma that
// blends the five-point stencil (weight gamma) and the diagonal stencil
// (weight 1 - gamma); n = 4 trunc(((1 - gamma/2) 8) sigma^2 + 1) and
// dt = (sigma^2 / 2) / n.
// Borders: each step evaluates the Laplacian on a copy widened by a
// 50-sample margin filled by half-sample symmetric extension (mirror).
// Cost: n steps, each filling a padded copy of (w + 100)(h + 100) samples,
// taken and released anew, and evaluating both stencils at every sample.
// Result: scalon_ok with every output sample written, or a refusal (gamma
// outside [0, 1] or NaN when a step is taken, a step count that is not a
// number or does not fit an int, sizes out of range, no memory). in and out
// may be the same plane.
#include "smoothing/internal.h"
#include "smoothing/progress.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
// Width of the mirrored margin of the padded copy.
constexpr int kMargin = 50;

scalon_status explicit_steps(float *out, float *L, int w, int h, std::size_t n, int steps,
                             float dt, float gamma, scalon_refusal *r);
}  // namespace

scalon_status scalon_laplacian_gamma_check(float gamma, scalon_refusal *r) {
  if ((0 <= gamma) && (gamma <= 1)) return scalon_ok;
  return scalon_refuse_check(r, scalon_bad_gamma, "compute_laplacian_scheme",
                             "(0 <= gamma)&&( gamma <= 1)");
}

scalon_status scalon_lindeberg_steps(float sigma, float gamma, int *n, float *dt,
                                     scalon_refusal *r) {
  if (std::isnan(sigma))
    return scalon_refuse(r, scalon_bad_sigma, "scalon_lindeberg", "sigma is not a number");
  if (std::isnan(gamma)) return scalon_laplacian_gamma_check(gamma, r);
  // n = 4 trunc(((1 - gamma*0.5)*8)*sigma*sigma + 1), in double, in this order.
  double q = (1.0 - static_cast<double>(gamma) * 0.5) * 8.0;
  q = q * sigma;
  q = q * sigma;
  q = q + 1.0;
  if (std::isnan(q))
    return scalon_refuse(r, scalon_bad_size, "scalon_lindeberg", "step count is not a number");
  q = std::trunc(q);
  if (q > INT_MAX / 4)
    return scalon_refuse(r, scalon_bad_size, "scalon_lindeberg",
                         "step count does not fit an int (sigma too large or gamma far below 0)");
  // Counts of 0 or less take no step; very negative ones are held at the
  // most negative multiple of 4 that fits.
  const int qi = q < -(INT_MAX / 4) ? -(INT_MAX / 4) : static_cast<int>(q);
  *n = 4 * qi;
  // dt = (sigma*sigma*0.5) / float(n), rounded to single precision.
  *dt = static_cast<float>((static_cast<double>(sigma) * sigma * 0.5) /
                           static_cast<double>(static_cast<float>(*n)));
  return scalon_ok;
}

float scalon_lindeberg_update(float u, float dt, float lap) {
  return static_cast<float>(static_cast<double>(u) +
                            static_cast<double>(dt) * static_cast<double>(lap));
}

scalon_status scalon_laplacian_reference(const float *u, float *lap, int w, int h, float gamma,
                                         scalon_refusal *r) {
  // 1. Precondition.
  if (const scalon_status s = scalon_laplacian_gamma_check(gamma, r)) return s;
  std::size_t pn = 0, bytes = 0;
  if (w <= 0 || h <= 0 ||
      !scalon_checked_mul(static_cast<std::size_t>(w) + 2 * kMargin,
                          static_cast<std::size_t>(h) + 2 * kMargin, &pn) ||
      !scalon_checked_mul(pn, sizeof(float), &bytes))
    return scalon_refuse(r, scalon_bad_size, "compute_laplacian_scheme", "plane size out of range");
  const std::size_t pw = static_cast<std::size_t>(w) + 2 * kMargin;
  // 2. Padded copy, 50 samples beyond each border.
  float *P = static_cast<float *>(std::malloc(bytes));
  if (!P) return scalon_refuse_memory(r, "compute_laplacian_scheme", bytes);
  // 3. Fill it through the mirror rule (several periods for small planes).
  for (int y = -kMargin; y < h + kMargin; ++y) {
    const std::size_t srow = static_cast<std::size_t>(mirror(y, h)) * w;
    float *prow = P + static_cast<std::size_t>(y + kMargin) * pw;
    for (int x = -kMargin; x < w + kMargin; ++x) prow[x + kMargin] = u[srow + mirror(x, w)];
  }
  // 4. Both stencils at every sample, blended once.
  const double g = gamma;
  const double one_minus_g = 1.0 - g;
  for (int y = 0; y < h; ++y) {
    const float *above = P + static_cast<std::size_t>(y + kMargin - 1) * pw + kMargin;
    const float *row = above + pw;
    const float *below = row + pw;
    for (int x = 0; x < w; ++x) {
      const double c4 = 4.0 * row[x];
      const float f5 = static_cast<float>(
          ((static_cast<double>(above[x]) + below[x]) + row[x + 1]) + row[x - 1] - c4);
      const float fx = static_cast<float>(
          0.5 * (((((static_cast<double>(above[x + 1]) + below[x + 1]) + below[x - 1]) +
                   above[x - 1]) -
                  c4)));
      lap[static_cast<std::size_t>(y) * w + x] = static_cast<float>(g * f5 + one_minus_g * fx);
    }
  }
  // 5. Release the padded copy.
  std::free(P);
  return scalon_ok;
}

namespace {
// Steps 5-6 of the method: `steps` explicit Euler steps on out, with the
// Laplacian plane L of n samples.
scalon_status explicit_steps(float *out, float *L, int w, int h, std::size_t n, int steps,
                             float dt, float gamma, scalon_refusal *r) {
  scalon_status status = scalon_ok;
  for (int s = 0; s < steps && status == scalon_ok; ++s) {
    status = scalon_laplacian_reference(out, L, w, h, gamma, r);
    if (status == scalon_ok)
      for (std::size_t i = 0; i < n; ++i) out[i] = scalon_lindeberg_update(out[i], dt, L[i]);
    // A caller's hook hears of every four steps, as from the fast form.
    if (status == scalon_ok && (s + 1) % 4 == 0 && !scalon_progress_report(s + 1, steps))
      status = scalon_refuse(r, scalon_cancelled, "scalon_lindeberg", "stopped by its caller");
  }
  return status;
}
}  // namespace

scalon_status scalon_lindeberg_reference(const float *in, float *out, int w, int h, float sigma,
                                         float gamma, scalon_refusal *r) {
  std::size_t n = 0;
  if (!scalon_plane_size(w, h, &n))
    return scalon_refuse(r, scalon_bad_size, "scalon_lindeberg", "plane size out of range");
  // 1. Laplacian plane.
  float *L = static_cast<float *>(std::malloc(n * sizeof(float)));
  if (!L) return scalon_refuse_memory(r, "scalon_lindeberg", n * sizeof(float));
  // 2-3. Step count and time step.
  int steps = 0;
  float dt = 0.0f;
  scalon_status status = scalon_lindeberg_steps(sigma, gamma, &steps, &dt, r);
  if (status == scalon_ok) {
    // 4. Start from the input (in may be out).
    if (out != in) std::memcpy(out, in, n * sizeof(float));
    // 5-6. Explicit Euler steps; gamma is tested by the first one.
    status = explicit_steps(out, L, w, h, n, steps, dt, gamma, r);
  }
  // 7. Release the Laplacian plane.
  std::free(L);
  return status;
}

scalon_status scalon_lindeberg_reference_steps(const float *in, float *out, int w, int h,
                                               int steps, float dt, float gamma,
                                               scalon_refusal *r) {
  std::size_t n = 0;
  if (!scalon_plane_size(w, h, &n))
    return scalon_refuse(r, scalon_bad_size, "scalon_lindeberg", "plane size out of range");
  float *L = static_cast<float *>(std::malloc(n * sizeof(float)));
  if (!L) return scalon_refuse_memory(r, "scalon_lindeberg", n * sizeof(float));
  if (out != in) std::memcpy(out, in, n * sizeof(float));
  const scalon_status status = explicit_steps(out, L, w, h, n, steps, dt, gamma, r);
  std::free(L);
  return status;
}
