// The 2-D transforms as row and column passes over batches on several
// threads: see passes.h.
#include "smoothing/fast/passes.h"

#include "smoothing/fast/poll.h"
#include "smoothing/threads.h"

#include <sys/mman.h>

#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Samples of a 2-D transform counted as one work unit of threads_for_work,
// so that each thread is given at least 2 x 32 Ki samples.
constexpr std::uint64_t kSamplesPerWork = 2;
// Planes below these sizes take the single plan: the checks' planning
// (measured with bench_transforms: 1 ms at 512 x 512, 1.5-2.5 ms at
// 1024 x 1024, 2-17 ms at 3360 x 2520) would cost about what the threads
// save. A DCT transform of 512 x 512 and a DFT transform of 1024 x 1024
// take about 8 ms on one core.
constexpr std::uint64_t kMinSamplesDct = 1u << 18;
constexpr std::uint64_t kMinSamplesDft = 1u << 20;

// Reserves of one plan (scalon_fftw::plan_reserve_bytes) obtained before
// the checks plan: the 2-D plan, the two whole passes and up to six batch
// plans are alive at once (batches of odd numbers of chunks obtain more
// before they plan).
constexpr std::size_t kPlansReserved = 9;

// Batches start on multiples of this many rows or columns.
constexpr int kBatchUnit = 8;

// Batch counts tried for a pass after the first is refused: a few below
// it, then halving, then one batch (the whole pass, always accepted).
constexpr int kCloseTries = 4;

// One pass: `count` transforms of length n, over rows (out of place from in
// to out, rows of in_row and out_row floats) or over columns (in place on
// in, which is out).
enum PassKind { kR2rRows, kR2rColumns, kR2cRows, kDftColumns, kC2rRows };

struct Pass {
  PassKind kind;
  int n = 0;
  int count = 0;
  float *in = nullptr;
  float *out = nullptr;
  int in_row = 0;   // floats between rows of in (rows passes), or between
                    // the samples of a column (columns passes)
  int out_row = 0;  // floats between rows of out (rows passes)
  fftwf_r2r_kind r2r = FFTW_REDFT10;
  int sign = FFTW_FORWARD;
};

fftwf_complex *complex_at(float *p) { return reinterpret_cast<fftwf_complex *>(p); }

// The arrays of the batch that starts at transform a.
void batch_arrays(const Pass &p, int a, float **in, float **out) {
  const std::size_t at = static_cast<std::size_t>(a);
  switch (p.kind) {
    case kR2rRows:
    case kR2cRows:
    case kC2rRows:
      *in = p.in + at * static_cast<std::size_t>(p.in_row);
      *out = p.out + at * static_cast<std::size_t>(p.out_row);
      return;
    case kR2rColumns: *in = *out = p.in + at; return;
    case kDftColumns: *in = *out = p.in + 2 * at; return;
  }
}

// The plan of `count` transforms of the pass from transform a on.
fftwf_plan plan_batch(const Pass &p, int a, int count) {
  float *in = nullptr, *out = nullptr;
  batch_arrays(p, a, &in, &out);
  const int n = p.n;
  switch (p.kind) {
    case kR2rRows:
      return fftwf_plan_many_r2r(1, &n, count, in, nullptr, 1, p.in_row, out, nullptr, 1,
                                 p.out_row, &p.r2r, FFTW_ESTIMATE);
    case kR2rColumns:
      return fftwf_plan_many_r2r(1, &n, count, in, nullptr, p.in_row, 1, out, nullptr, p.in_row,
                                 1, &p.r2r, FFTW_ESTIMATE);
    case kR2cRows:
      return fftwf_plan_many_dft_r2c(1, &n, count, in, nullptr, 1, p.in_row, complex_at(out),
                                     nullptr, 1, p.out_row / 2, FFTW_ESTIMATE);
    case kC2rRows:
      return fftwf_plan_many_dft_c2r(1, &n, count, complex_at(in), nullptr, 1, p.in_row / 2, out,
                                     nullptr, 1, p.out_row, FFTW_ESTIMATE);
    case kDftColumns:
      return fftwf_plan_many_dft(1, &n, count, complex_at(in), nullptr, p.in_row / 2, 1,
                                 complex_at(out), nullptr, p.in_row / 2, 1, p.sign,
                                 FFTW_ESTIMATE);
  }
  return nullptr;
}

// New-array execution of a plan of the pass on the batch from transform a.
void execute_batch(const Pass &p, fftwf_plan plan, int a) {
  float *in = nullptr, *out = nullptr;
  batch_arrays(p, a, &in, &out);
  switch (p.kind) {
    case kR2rRows:
    case kR2rColumns: fftwf_execute_r2r(plan, in, out); return;
    case kR2cRows: fftwf_execute_dft_r2c(plan, in, complex_at(out)); return;
    case kC2rRows: fftwf_execute_dft_c2r(plan, complex_at(in), out); return;
    case kDftColumns: fftwf_execute_dft(plan, complex_at(in), complex_at(out)); return;
  }
}

std::string without_blanks(const std::string &s) {
  std::string o;
  o.reserve(s.size());
  for (char ch : s)
    if (!std::isspace(static_cast<unsigned char>(ch))) o += ch;
  return o;
}

// The head of a node with its vector counts ("-x64", "-x146/584") reduced
// to "-x".
std::string without_vector_counts(const std::string &t) {
  std::string o;
  o.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '-' && i + 2 < t.size() && t[i + 1] == 'x' &&
        std::isdigit(static_cast<unsigned char>(t[i + 2]))) {
      o += "-x";
      i += 2;
      while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
      if (i + 1 < t.size() && t[i] == '/' && std::isdigit(static_cast<unsigned char>(t[i + 1]))) {
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
      }
      continue;
    }
    o += t[i++];
  }
  return o;
}

bool starts_with(const std::string &s, const char *prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The node of a blank-free plan text that starts at *at ("(head child...)",
// the head up to the first child or the closing parenthesis, quoted codelet
// names included), in canonical form; *at moves past it. Vector counts are
// reduced, and a buffered solver (which transforms its vector in chunks of
// nbuf through a buffer, each transform by its first child alone, then the
// remainder by its third child) loses its third child when that is a no-op
// or the same solver again: then every transform of the vector is solved by
// the same child whatever the chunking, as in any batch of it.
std::string canonical_node(const std::string &t, std::size_t *at) {
  std::size_t i = *at;
  if (i >= t.size() || t[i] != '(') {
    *at = t.size();
    return t.substr(i);
  }
  ++i;
  std::size_t head_end = i;
  bool quoted = false;
  while (head_end < t.size() && (quoted || (t[head_end] != '(' && t[head_end] != ')'))) {
    if (t[head_end] == '"') quoted = !quoted;
    ++head_end;
  }
  const std::string head = without_vector_counts(t.substr(i, head_end - i));
  std::vector<std::string> children;
  i = head_end;
  while (i < t.size() && t[i] == '(') children.push_back(canonical_node(t, &i));
  if (i < t.size() && t[i] == ')') ++i;
  *at = i;
  const bool buffered = starts_with(head, "dft-buffered") || starts_with(head, "rdft-buffered") ||
                        starts_with(head, "rdft2-buffered");
  std::string own = "(" + head;
  for (std::size_t c = 0; c < children.size(); ++c) {
    if (buffered && c == 2 && children.size() == 3) {
      std::string without_rest = own + ")";
      const std::string &rest = children[2];
      if (rest == "(dft-nop)" || rest == "(rdft-nop)" || rest == "(rdft2-nop)" ||
          rest == without_rest)
        continue;
    }
    own += children[c];
  }
  return own + ")";
}

// Where the batches of a pass start: batch b is the transforms
// [start[b], start[b + 1]), the last start being the pass's count.
using Layout = std::vector<int>;

// nb batches of whole units of kBatchUnit transforms (the last one shorter),
// their sizes differing by at most one unit.
Layout unit_layout(int count, int nb) {
  const int units = (count + kBatchUnit - 1) / kBatchUnit;
  Layout starts(static_cast<std::size_t>(nb) + 1);
  for (int b = 0; b <= nb; ++b) {
    const int a = scalon_threads::band_start(units, nb, b) * kBatchUnit;
    starts[static_cast<std::size_t>(b)] = a < count ? a : count;
  }
  return starts;
}

// nb batches each of an odd number of chunks of c transforms (the last one
// also takes the count's remainder beyond whole chunks): the layout that
// keeps a buffered solver's chunks, and the choice it makes between its
// vector codelets, as in the whole pass, where that is an odd number of
// chunks too. Empty when nb such batches cannot make up the pass.
Layout odd_chunk_layout(int count, int nb, int c) {
  const int chunks = count / c;
  if (nb < 2 || nb > chunks || (chunks - nb) % 2 != 0) return {};
  int q = chunks / nb;
  if (q % 2 == 0) --q;
  int extra = (chunks - nb * q) / 2;  // batches that take q + 2 chunks
  Layout starts(static_cast<std::size_t>(nb) + 1);
  int a = 0;
  for (int b = 0; b < nb; ++b) {
    starts[static_cast<std::size_t>(b)] = a;
    a += (q + (b < extra ? 2 : 0)) * c;
  }
  starts[static_cast<std::size_t>(nb)] = count;
  return starts;
}

// The chunk of the buffered solver at the head of a plan's text
// ("(dft-buffered-2899-x3/2031-3 ..." gives 3), or 0.
int buffered_chunk(const std::string &text) {
  const std::string t = without_blanks(text);
  if (!starts_with(t, "(dft-buffered-") && !starts_with(t, "(rdft-buffered-") &&
      !starts_with(t, "(rdft2-buffered-"))
    return 0;
  const std::size_t x = t.find("-x");
  const std::size_t slash = t.find('/', x);
  if (x == std::string::npos || slash == std::string::npos || slash > t.find('(', 1)) return 0;
  int c = 0;
  for (std::size_t i = x + 2; i < slash; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i])) || c > 1000000) return 0;
    c = c * 10 + (t[i] - '0');
  }
  return c;
}

// A pass cut into batches: one plan for each batch size and alignment of
// its arrays (FFTW's new-array execution wants the alignment the plan was
// made for).
struct PassPlans {
  static constexpr int kMaxPlans = 6;
  Layout starts;
  int plans = 0;
  int size[kMaxPlans] = {};
  int align_in[kMaxPlans] = {};
  int align_out[kMaxPlans] = {};
  fftwf_plan plan[kMaxPlans] = {};

  int batches() const { return starts.empty() ? 0 : static_cast<int>(starts.size()) - 1; }
  fftwf_plan plan_for(int count, const float *in, const float *out) const {
    const int ai = fftwf_alignment_of(const_cast<float *>(in));
    const int ao = fftwf_alignment_of(const_cast<float *>(out));
    for (int s = 0; s < plans; ++s)
      if (size[s] == count && align_in[s] == ai && align_out[s] == ao) return plan[s];
    return nullptr;
  }
  // Under the lock.
  void destroy() {
    for (int s = 0; s < plans; ++s) fftwf_destroy_plan(plan[s]);
    plans = 0;
    starts.clear();
  }
};

// Under the lock: plans the pass in the batches of `starts`, at most
// max_plans plans, and checks each against the whole pass's shape; false
// (nothing kept) when a batch is planned otherwise or more plans are needed.
bool plan_batches(const Pass &p, const Layout &starts, int max_plans,
                  const std::string &whole_shape, PassPlans *chosen) {
  PassPlans pp;
  pp.starts = starts;
  for (int b = 0; b < pp.batches(); ++b) {
    const int a = starts[static_cast<std::size_t>(b)];
    const int count = starts[static_cast<std::size_t>(b) + 1] - a;
    if (count <= 0) continue;
    float *in = nullptr, *out = nullptr;
    batch_arrays(p, a, &in, &out);
    if (pp.plan_for(count, in, out)) continue;
    fftwf_plan plan = pp.plans < max_plans ? plan_batch(p, a, count) : nullptr;
    if (!plan || scalon_passes::plan_shape(scalon_passes::plan_text(plan).c_str()) != whole_shape) {
      if (plan) fftwf_destroy_plan(plan);
      pp.destroy();
      return false;
    }
    pp.size[pp.plans] = count;
    pp.align_in[pp.plans] = fftwf_alignment_of(in);
    pp.align_out[pp.plans] = fftwf_alignment_of(out);
    pp.plan[pp.plans] = plan;
    ++pp.plans;
  }
  *chosen = std::move(pp);
  return true;
}

// Under the lock: the first accepted of nb batches, a few fewer, halving;
// when none is, and the whole pass is a buffered solver whose chunks are an
// odd number, the same counts of batches of odd numbers of chunks (which
// plan more shapes: where the reserve for them cannot be had, they are not
// tried); and else one batch (the whole pass's own plan, taken over:
// *whole becomes null). one_plan is the reserve of one plan.
void choose_batches(const Pass &p, int nb, std::size_t one_plan, fftwf_plan *whole,
                    PassPlans *out) {
  const std::string text = scalon_passes::plan_text(*whole);
  const std::string shape = scalon_passes::plan_shape(text.c_str());
  // Sizes k*8 and (k+1)*8, and a shorter last batch: the plans the reserve
  // counts for each pass.
  constexpr int kUnitPlans = 3;
  int tried = 0;
  for (int k = nb; k > 1; k = tried < kCloseTries ? k - 1 : k / 2, ++tried)
    if (plan_batches(p, unit_layout(p.count, k), kUnitPlans, shape, out)) return;
  const int c = buffered_chunk(text);
  std::size_t more = 0;
  if (c > 0 && (p.count / c) % 2 == 1 && nb > 1 &&
      scalon_checked_mul(one_plan, kPlansReserved + 2 * PassPlans::kMaxPlans, &more) &&
      scalon_fftw::reserve_bytes(more)) {
    tried = 0;
    for (int k = nb; k > 1; k = tried < kCloseTries ? k - 1 : k / 2, ++tried) {
      const Layout starts = odd_chunk_layout(p.count, k, c);
      if (!starts.empty() && plan_batches(p, starts, PassPlans::kMaxPlans, shape, out)) return;
    }
  }
  out->starts = {0, p.count};
  out->plans = 1;
  out->size[0] = p.count;
  out->align_in[0] = out->align_out[0] = 0;
  out->plan[0] = *whole;
  *whole = nullptr;
}

// The batches of a pass, handed out in order to the threads as they become
// free; with a poll, each adds its transforms, and once a stop is asked the
// batches left are skipped.
void run_pass(const Pass &p, const PassPlans &pp, int threads, scalon_band_poll *poll) {
  const int nb = pp.batches();
  const int nt = threads < nb ? threads : nb;
  scalon_threads::scalon_shared_bands(nb, nb, nt, [&](int first, int end, int) {
    for (int b = first; b < end; ++b) {
      if (poll && poll->stopped()) return;
      const int a = pp.starts[static_cast<std::size_t>(b)];
      const int e = pp.starts[static_cast<std::size_t>(b) + 1];
      if (e <= a) continue;
      float *in = nullptr, *out = nullptr;
      batch_arrays(p, a, &in, &out);
      // The whole pass's own plan runs on the arrays it was made for.
      fftwf_plan plan = pp.plans == 1 && nb == 1 ? pp.plan[0] : pp.plan_for(e - a, in, out);
      execute_batch(p, plan, a);
      if (poll) poll->advance();
    }
  });
}

// The single 2-D plan of the transform, as the references make it.
fftwf_plan plan_2d(scalon_pass_transform t, int w, int h, void *in, void *out) {
  float *fi = static_cast<float *>(in);
  float *fo = static_cast<float *>(out);
  switch (t) {
    case scalon_dct_forward:
      return fftwf_plan_r2r_2d(h, w, fi, fo, FFTW_REDFT10, FFTW_REDFT10, FFTW_ESTIMATE);
    case scalon_dct_inverse:
      return fftwf_plan_r2r_2d(h, w, fi, fo, FFTW_REDFT01, FFTW_REDFT01, FFTW_ESTIMATE);
    case scalon_dft_forward: return fftwf_plan_dft_r2c_2d(h, w, fi, complex_at(fo), FFTW_ESTIMATE);
    case scalon_dft_inverse: return fftwf_plan_dft_c2r_2d(h, w, complex_at(fi), fo, FFTW_ESTIMATE);
  }
  return nullptr;
}

}  // namespace

namespace scalon_passes {

std::string plan_text(fftwf_plan plan) {
  char *t = fftwf_sprint_plan(plan);
  std::string s = t ? t : "";
  std::free(t);
  return s;
}

// Whether the 2-D plan's text is a rank split around the row pass's text,
// then the column pass's (FFTW prints the row pass first for either
// direction).
bool is_the_two_passes(const std::string &two_d, const std::string &rows,
                       const std::string &columns) {
  const std::string t = without_blanks(two_d);
  const std::size_t child = t.find('(', 1);
  if (t.empty() || t[0] != '(' || child == std::string::npos) return false;
  const std::string head = t.substr(1, child - 1);
  if (head != "rdft-rank>=2/1" && head != "rdft2-rank>=2/1") return false;
  return t.compare(child, std::string::npos,
                   without_blanks(rows) + without_blanks(columns) + ")") == 0;
}


std::string plan_shape(const char *text) {
  const std::string t = without_blanks(text ? text : "");
  std::size_t at = 0;
  std::string o = canonical_node(t, &at);
  // Anything after the plan's one node (never, in FFTW's texts) is kept.
  return at < t.size() ? o + t.substr(at) : o;
}

}  // namespace scalon_passes

scalon_status scalon_run_transform_passes(scalon_refusal *r, const char *function,
                                          scalon_pass_transform t, int w, int h, void *in,
                                          void *out, int threads, scalon_band_poll *poll,
                                          const scalon_passes::Config *config) {
  const scalon_transform_direction direction =
      t == scalon_dct_forward || t == scalon_dft_forward ? scalon_forward : scalon_inverse;
  auto stopped = [&] {
    return scalon_refuse(r, scalon_cancelled, function, "stopped by its caller");
  };
  auto single = [&] {
    if (config && config->split) *config->split = scalon_passes::Split{};
    const scalon_status s = scalon_run_transform(r, function, direction, w, h,
                                                 [&] { return plan_2d(t, w, h, in, out); });
    if (s == scalon_ok && poll && !poll->advance())
      return stopped();
    return s;
  };
  const int forced = config ? config->batches : 0;
  const std::uint64_t samples = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
  // A polled plane this large runs in batches on any number of threads, so
  // that a stop is heard between two of them.
  const bool poll_batches = poll && poll->hooked() && samples >= kPollSamples;
  // A plane of one row or one column is a 1-D problem to FFTW.
  if (w < 2 || h < 2 || (threads <= 1 && forced == 0 && !poll_batches)) return single();

  // The passes over rows and columns, in the order they run.
  const int m = w / 2;
  const int cplx_row = 2 * (m + 1);  // floats in a row of the spectrum
  float *fi = static_cast<float *>(in);
  float *fo = static_cast<float *>(out);
  Pass rows, columns;
  switch (t) {
    case scalon_dct_forward:
    case scalon_dct_inverse: {
      const fftwf_r2r_kind kind = t == scalon_dct_forward ? FFTW_REDFT10 : FFTW_REDFT01;
      rows = Pass{kR2rRows, w, h, fi, fo, w, w, kind, FFTW_FORWARD};
      columns = Pass{kR2rColumns, h, w, fo, fo, w, 0, kind, FFTW_FORWARD};
      break;
    }
    case scalon_dft_forward:
      rows = Pass{kR2cRows, w, h, fi, fo, w, cplx_row, FFTW_REDFT10, FFTW_FORWARD};
      columns = Pass{kDftColumns, h, m + 1, fo, fo, cplx_row, 0, FFTW_REDFT10, FFTW_FORWARD};
      break;
    case scalon_dft_inverse:
      columns = Pass{kDftColumns, h, m + 1, fi, fi, cplx_row, 0, FFTW_REDFT10, FFTW_BACKWARD};
      rows = Pass{kC2rRows, w, h, fi, fo, cplx_row, w, FFTW_REDFT10, FFTW_FORWARD};
      break;
  }
  const bool columns_first = t == scalon_dft_inverse;
  const Pass &first = columns_first ? columns : rows;
  const Pass &second = columns_first ? rows : columns;
  const int units_first = (first.count + kBatchUnit - 1) / kBatchUnit;
  const int units_second = (second.count + kBatchUnit - 1) / kBatchUnit;
  const int units = units_first < units_second ? units_first : units_second;

  int nt = 1, nb_first = 1, nb_second = 1;
  if (forced > 0) {
    nt = forced < threads ? forced : threads;
    nb_first = forced < units_first ? forced : units_first;
    nb_second = forced < units_second ? forced : units_second;
  } else {
    // The tests lower the least work a thread is given to split small
    // planes; the least plane follows it.
    const std::uint64_t least =
        t == scalon_dct_forward || t == scalon_dct_inverse ? kMinSamplesDct : kMinSamplesDft;
    if (samples / scalon_threads::min_work_per_thread() <
            least / scalon_threads::kMinWorkPerThread &&
        !poll_batches)
      return single();
    const std::uint64_t work = samples / kSamplesPerWork;
    nt = threads <= 1 ? 1 : scalon_threads::threads_for_work(threads, units, work);
    if (nt <= 1 && !poll_batches) return single();
    nb_first = scalon_threads::bands_for(nt, units_first);
    nb_second = scalon_threads::bands_for(nt, units_second);
    if (poll_batches) {
      // Batches of at most kPollBatchSamples samples.
      const std::uint64_t batches = (samples + kPollBatchSamples - 1) / kPollBatchSamples;
      auto at_least = [&](int nb, int pass_units) {
        const int want = batches < static_cast<std::uint64_t>(pass_units)
                             ? static_cast<int>(batches)
                             : pass_units;
        return nb > want ? nb : want;
      };
      nb_first = at_least(nb_first, units_first);
      nb_second = at_least(nb_second, units_second);
    }
  }
  if (nt < 1) nt = 1;

  scalon_fftw::Session session;
  PassPlans first_plans, second_plans;
  bool passes = false, fallback = false;
  {
    scalon_fftw::Lock lock;
    // The checks hold up to nine plans at once where the single 2-D plan
    // holds one: where their reserve cannot be had, the single plan runs
    // (and reports a shortage itself if even its reserve is refused).
    const std::size_t one_plan = scalon_fftw::plan_reserve_bytes(w, h);
    std::size_t all_plans = 0;
    if (!scalon_checked_mul(one_plan, kPlansReserved, &all_plans) ||
        !scalon_fftw::reserve_bytes(all_plans))
      fallback = true;
    // FFTW's buffers while the batches execute, and the stack and heap of
    // the pool thread that runs them (FFTW allocates its buffers on the
    // executing thread): as much again as one plan's, one stack and one
    // thread heap for each more thread, fewer threads when that cannot be
    // had.
    const std::size_t per_thread = one_plan + scalon_threads::thread_stack_bytes() +
                                   scalon_threads::thread_arena_bytes();
    while (!fallback && nt > 1 &&
           !scalon_fftw::reserve_bytes(static_cast<std::size_t>(nt - 1) * per_thread))
      nt /= 2;
    fftwf_plan two_d = fallback ? nullptr : plan_2d(t, w, h, in, out);
    fftwf_plan whole_rows = two_d ? plan_batch(rows, 0, rows.count) : nullptr;
    fftwf_plan whole_columns = whole_rows ? plan_batch(columns, 0, columns.count) : nullptr;
    if (whole_columns &&
        scalon_passes::is_the_two_passes(scalon_passes::plan_text(two_d), scalon_passes::plan_text(whole_rows), scalon_passes::plan_text(whole_columns))) {
      fftwf_plan *whole_first = columns_first ? &whole_columns : &whole_rows;
      fftwf_plan *whole_second = columns_first ? &whole_rows : &whole_columns;
      choose_batches(first, nb_first, one_plan, whole_first, &first_plans);
      choose_batches(second, nb_second, one_plan, whole_second, &second_plans);
      passes = true;
    }
    if (two_d) fftwf_destroy_plan(two_d);
    if (whole_rows) fftwf_destroy_plan(whole_rows);
    if (whole_columns) fftwf_destroy_plan(whole_columns);
  }
  if (!passes) return single();

  run_pass(first, first_plans, nt, poll);
  if (!poll || !poll->stopped()) run_pass(second, second_plans, nt, poll);
  if (config && config->split)
    *config->split = scalon_passes::Split{true, first_plans.batches(), second_plans.batches()};
  {
    scalon_fftw::Lock lock;
    first_plans.destroy();
    second_plans.destroy();
  }
  return poll && poll->stopped() ? stopped() : scalon_ok;
}

void scalon_prefer_huge_pages(void *p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(p);
  if (bytes < kHuge || begin > UINTPTR_MAX - bytes) return;
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (first < last) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}
