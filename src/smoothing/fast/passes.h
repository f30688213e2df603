// The 2-D transforms of the DCT and DFT methods on several threads, with the
// bits of the single 2-D FFTW_ESTIMATE plan (internal).
//
// FFTW solves a 2-D problem of h rows of w samples as a pass over the rows
// (out of place, a vector of h transforms of length w) followed by a pass
// over the columns (in place on the output, w transforms of length h); the
// complex-to-real transform runs its column pass first. Each pass is a
// vector of independent 1-D transforms, so it can be cut into batches of
// rows or columns, each batch an FFTW plan of its own executed on its own
// thread. That gives the 2-D plan's bits exactly when every batch is solved
// by the algorithm FFTW chose for the whole, which two checks establish for
// each call, from the plans' printed texts (fftwf_sprint_plan):
// - the 2-D plan's text is the rank-split solver around the texts of the
//   whole row pass and the whole column pass, planned on the same arrays
//   (else the 2-D plan runs on one thread);
// - the text of each batch's plan, with its vector counts taken out, equals
//   that of the whole pass (else fewer batches are tried, down to one). A
//   buffered solver's remainder (the transforms left over when the vector
//   is not a multiple of its chunk) is taken out too when it is the same
//   solver or nothing: each transform is then solved alike either way.
// Batches start on multiples of 8 rows or columns, so every batch sees the
// arrays at the alignment of the first (one plan of each batch size serves
// all batches of that size through new-array execution) and SIMD codelets
// that pair transforms pair the same ones.
#ifndef SCALON_SMOOTHING_FAST_PASSES_H
#define SCALON_SMOOTHING_FAST_PASSES_H

#include "smoothing/internal.h"
#include "smoothing/transform.h"

#include <cstdint>
#include <string>

class scalon_band_poll;

// The four transforms of the methods.
enum scalon_pass_transform {
  scalon_dct_forward,  // REDFT10 both ways, real in, real out
  scalon_dct_inverse,  // REDFT01 both ways
  scalon_dft_forward,  // r2c, real in, h x (w/2 + 1) complex out
  scalon_dft_inverse   // c2r, complex in (overwritten), real out
};

namespace scalon_passes {

// How a call ran: whether the 2-D plan was found to be the two passes, and
// the batches each pass ran in (0 when the 2-D plan ran; the pass that runs
// first is `first`).
struct Split {
  bool passes = false;
  int first = 0;
  int second = 0;
};

// What the tests and benchmarks ask of a call, and learn from it; the
// library's own calls pass none. batches = n >= 1 splits each pass into n
// batches (as far as its units of 8 rows or columns allow, and the checks
// accept) on min(n, threads) threads whatever the plane's size; 0 leaves
// the automatic choice. split, when not null, receives how the call ran.
struct Config {
  int batches = 0;
  Split *split = nullptr;
};

// The text of a plan as the batch check compares it: blanks removed, every
// vector count ("-x64", "-x146/584") reduced to "-x", and the remainder of
// a buffered solver dropped when it is a no-op or the same solver again.
std::string plan_shape(const char *text);

// A plan's text as FFTW prints it ("" for a null plan's).
std::string plan_text(fftwf_plan plan);

// Whether the 2-D plan's text is a rank split around the row pass's text,
// then the column pass's (FFTW prints the row pass first for either
// direction).
bool is_the_two_passes(const std::string &two_d, const std::string &rows,
                       const std::string &columns);

}  // namespace scalon_passes

// The transform t of a w x h plane from in to out (FFTW's arrays of the
// 2-D plan: aligned as the references route them) on at most `threads`
// threads, under the FFTW lock for planning and destruction and outside it
// for execution. One thread (or a plane too small to pay for the planning)
// runs the single 2-D plan through scalon_run_transform. With a poll, each
// batch (or the single plan) advances it, a plane of kPollSamples or more runs in batches even
// on one thread so that a stop is heard within about one batch, and a stop
// skips the batches left and refuses the call (scalon_cancelled). Returns
// scalon_ok, or the refusal of `function` (no memory for the plan's
// reserve, no plan, stopped).
scalon_status scalon_run_transform_passes(scalon_refusal *r, const char *function,
                                          scalon_pass_transform t, int w, int h, void *in,
                                          void *out, int threads,
                                          scalon_band_poll *poll = nullptr,
                                          const scalon_passes::Config *config = nullptr);

// Asks the system to back the pages of [p, p + bytes) with huge pages where
// it can (Linux's transparent huge pages in "madvise" mode): a column pass
// reads one sample a row, each row a page or more apart on large planes, so
// that with 4 KiB pages nearly every sample costs a miss of the address
// translation cache. Only the whole 2 MiB stretches inside the range are
// affected; anything else, or a refusal, leaves the memory as it is. The
// bits never depend on it.
void scalon_prefer_huge_pages(void *p, std::size_t bytes);

// Samples from which a polled transform runs in batches on one thread, and
// the most samples of a batch there (a pass over 2^20 samples takes some
// 10-30 ms on one core).
constexpr std::uint64_t kPollSamples = std::uint64_t{1} << 22;
constexpr std::uint64_t kPollBatchSamples = std::uint64_t{1} << 20;

#endif
