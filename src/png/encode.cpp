// The image data of an 8-bit Adam7 PNG file on several threads: see
// encode.h. The filter choice and the zlib settings are libpng 1.6's for
// an 8-bit image written with its defaults, so that the filtered rows are
// byte for byte the ones libpng deflates, and data of one piece deflates
// to libpng's own bytes.
#include "png/encode.h"

#include <png.h>

#include <scalon/io_png.h>
#include "checked.h"
#include "smoothing/threads.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace io_png_detail {

namespace {

// Adam7: pass p holds the pixels (x0 + i*dx, y0 + j*dy).
constexpr std::size_t kX0[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr std::size_t kDx[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr std::size_t kY0[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr std::size_t kDy[7] = {8, 8, 8, 4, 4, 2, 2};

// Pixels of a pass along one side of n pixels.
std::size_t pass_count(std::size_t n, std::size_t start, std::size_t step) {
  return n > start ? (n - start + step - 1) / step : 0;
}

inline unsigned char to_byte(unsigned char v) { return v; }
inline unsigned char to_byte(float v) { return io_png_quantize(v); }

// Raw row r of pass p, the channels of a pixel side by side.
template <typename T>
void extract_row(const T *data, const io_png_adam7 &a, int p, std::size_t r, unsigned char *row) {
  const std::size_t nc = a.nc, plane = a.nx * a.ny;
  const std::size_t y = kY0[p] + r * kDy[p];
  const std::size_t w = a.width[p], x0 = kX0[p], dx = kDx[p];
  for (std::size_t c = 0; c < nc; ++c) {
    const T *const src = data + c * plane + y * a.nx + x0;
    for (std::size_t i = 0; i < w; ++i) row[i * nc + c] = to_byte(src[i * dx]);
  }
}

// The weight libpng gives a filtered byte: its magnitude read as signed.
inline unsigned magnitude(unsigned v) { return v < 128 ? v : 256 - v; }

// The Paeth predictor as libpng computes it.
inline unsigned paeth(int a, int b, int c) {
  const int p = b - c, q = a - c;
  const int pa = p < 0 ? -p : p, pb = q < 0 ? -q : q, pc = p + q < 0 ? -(p + q) : p + q;
  return static_cast<unsigned>((pa <= pb && pa <= pc) ? a : (pb <= pc) ? b : c);
}

// Filters one raw row of len bytes (cur) against the raw row above (prev),
// both with bpp zero bytes before them, into out (type byte and len
// bytes). The type is libpng's choice among `filters`: each candidate's
// sum of magnitudes, the first of the least sums in the order None, Sub,
// Up, Average, Paeth. (libpng stops summing a candidate once it exceeds
// the best so far; such a candidate loses either way.)
void filter_row(const unsigned char *cur, const unsigned char *prev, std::size_t len,
                std::size_t bpp, unsigned filters, unsigned char *out) {
  // The pixel to the left and the one above it, bpp bytes back (the zero
  // bytes before the rows for the first pixel).
  const unsigned char *const left = cur - bpp;
  const unsigned char *const up_left = prev - bpp;
  int type = 0;
  if ((filters & (filters - 1)) != 0) {
    std::size_t sum[5] = {0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < len; ++i) {
      const unsigned x = cur[i], a = left[i], b = prev[i], c = up_left[i];
      sum[0] += magnitude(x);
      sum[1] += magnitude((x - a) & 0xffu);
      sum[2] += magnitude((x - b) & 0xffu);
      sum[3] += magnitude((x - ((a + b) >> 1)) & 0xffu);
      sum[4] += magnitude((x - paeth(static_cast<int>(a), static_cast<int>(b),
                                     static_cast<int>(c))) & 0xffu);
    }
    std::size_t best = SIZE_MAX;
    for (int t = 0; t < 5; ++t)
      if ((filters & (static_cast<unsigned>(PNG_FILTER_NONE) << t)) != 0 && sum[t] < best) {
        best = sum[t];
        type = t;
      }
  } else {
    for (int t = 0; t < 5; ++t)
      if (filters == (static_cast<unsigned>(PNG_FILTER_NONE) << t)) type = t;
  }
  out[0] = static_cast<unsigned char>(type);
  unsigned char *const dst = out + 1;
  switch (type) {
    case 0:
      std::memcpy(dst, cur, len);
      break;
    case 1:
      for (std::size_t i = 0; i < len; ++i)
        dst[i] = static_cast<unsigned char>(cur[i] - left[i]);
      break;
    case 2:
      for (std::size_t i = 0; i < len; ++i) dst[i] = static_cast<unsigned char>(cur[i] - prev[i]);
      break;
    case 3:
      for (std::size_t i = 0; i < len; ++i)
        dst[i] = static_cast<unsigned char>(cur[i] - ((left[i] + prev[i]) >> 1));
      break;
    default:
      for (std::size_t i = 0; i < len; ++i)
        dst[i] = static_cast<unsigned char>(
            cur[i] - paeth(left[i], prev[i], up_left[i]));
      break;
  }
}

// The pass of filtered row g (counted over all passes).
int pass_of(const io_png_adam7 &a, std::size_t g) {
  int p = 0;
  while (p < 6 && g >= a.first_row[p + 1]) ++p;
  return p;
}

// Filters rows [first, end) of all passes, with the scratch rows cur and
// prev (bpp + max_row bytes each, the first bpp zero) and the zero row.
template <typename T>
void filter_rows(const T *data, const io_png_adam7 &a, unsigned char *out, std::size_t first,
                 std::size_t end, unsigned char *cur, unsigned char *prev,
                 const unsigned char *zero) {
  const std::size_t bpp = a.nc;
  bool have_prev = false;
  for (std::size_t g = first; g < end; ++g) {
    const int p = pass_of(a, g);
    const std::size_t r = g - a.first_row[p];
    const std::size_t len = a.row_bytes[p];
    if (r == 0) {
      have_prev = false;
    } else if (!have_prev) {
      extract_row(data, a, p, r - 1, prev + bpp);
    }
    extract_row(data, a, p, r, cur + bpp);
    filter_row(cur + bpp, r == 0 ? zero + bpp : prev + bpp, len, bpp, a.filters,
               out + a.offset[p] + r * (len + 1));
    unsigned char *const t = prev;
    prev = cur;
    cur = t;
    have_prev = true;
  }
}

template <typename T>
bool filter_adam7(const T *data, const io_png_adam7 &a, unsigned char *out, int threads) {
  const std::size_t rows = a.first_row[7];
  const std::size_t stride = a.nc + a.max_row;
  // Work: every filtered byte is looked at about five times.
  int n = rows > static_cast<std::size_t>(INT_MAX)
              ? 1
              : scalon_threads::threads_for_work(threads, static_cast<int>(rows),
                                                 static_cast<std::uint64_t>(a.offset[7]) * 5);
  unsigned char *scratch = nullptr;
  for (; n >= 1 && scratch == nullptr; n = n > 1 ? n / 2 : 0) {
    std::size_t bytes = 0;
    if (scalon_checked_mul(stride, 2 * static_cast<std::size_t>(n) + 1, &bytes))
      scratch = static_cast<unsigned char *>(std::calloc(bytes, 1));
    if (scratch != nullptr) break;
  }
  if (scratch == nullptr) {
    errno = ENOMEM;
    return false;
  }
  const unsigned char *const zero = scratch + 2 * static_cast<std::size_t>(n) * stride;
  if (n <= 1) {
    filter_rows(data, a, out, 0, rows, scratch, scratch + stride, zero);
  } else {
    const int r = static_cast<int>(rows);
    scalon_threads::scalon_shared_bands(
        r, scalon_threads::bands_for(n, r), n, [&](int first, int end, int worker) {
          unsigned char *const mine = scratch + 2 * static_cast<std::size_t>(worker) * stride;
          filter_rows(data, a, out, static_cast<std::size_t>(first),
                      static_cast<std::size_t>(end), mine, mine + stride, zero);
        });
  }
  std::free(scratch);
  return true;
}

// libpng's CMF narrowing for small data (optimize_cmf): the window named
// in the header is the smallest that holds data_size bytes.
void narrow_cmf(unsigned char *z, std::size_t data_size) {
  if (data_size > 16384) return;
  unsigned cmf = z[0];
  if ((cmf & 0x0f) != 8 || (cmf & 0xf0) > 0x70) return;
  unsigned cinfo = cmf >> 4;
  unsigned half = 1u << (cinfo + 7);
  if (data_size > half) return;
  do {
    half >>= 1;
    --cinfo;
  } while (cinfo > 0 && data_size <= half);
  cmf = (cmf & 0x0f) | (cinfo << 4);
  z[0] = static_cast<unsigned char>(cmf);
  unsigned flg = z[1] & 0xe0u;
  flg += 0x1f - ((cmf << 8) + flg) % 0x1f;
  z[1] = static_cast<unsigned char>(flg);
}

// The output room of a round of `round` pieces; false, nothing kept, when
// it cannot be had.
bool take_round(io_png_deflater *d, std::size_t round) {
  std::size_t bytes = 0;
  if (round == 0 || !scalon_checked_mul(round, d->cap, &bytes)) return false;
  d->out = static_cast<unsigned char *>(std::malloc(bytes));
  d->out_len = static_cast<std::size_t *>(std::malloc(round * sizeof(std::size_t)));
  d->adler = static_cast<uLong *>(std::malloc(round * sizeof(uLong)));
  if (d->out != nullptr && d->out_len != nullptr && d->adler != nullptr) return true;
  std::free(d->out);
  std::free(d->out_len);
  std::free(d->adler);
  d->out = nullptr;
  d->out_len = nullptr;
  d->adler = nullptr;
  return false;
}

// The zlib header of a stream at `level` with a 32 KiB window, as zlib
// writes it: the level's class in FLG, and the check bits.
void zlib_header(int level, unsigned char *out) {
  const unsigned cmf = 0x78;
  const unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned flg = flevel << 6;
  flg += 31 - (cmf * 256 + flg) % 31;
  out[0] = static_cast<unsigned char>(cmf);
  out[1] = static_cast<unsigned char>(flg);
}

}  // namespace

std::size_t io_png_piece_start(const io_png_deflater *, std::size_t k) {
  return k * io_png_piece_bytes;
}

std::size_t io_png_piece_length(const io_png_deflater *d, std::size_t k) {
  const std::size_t start = io_png_piece_start(d, k);
  return d->len - start < io_png_piece_bytes ? d->len - start : io_png_piece_bytes;
}

void io_png_filters_for_level(io_png_adam7 *a, int level) {
  if (level == io_png_level_fast) a->filters = PNG_FILTER_UP;
}

bool io_png_adam7_layout(std::size_t nx, std::size_t ny, std::size_t nc, io_png_adam7 *a) {
  a->nx = nx;
  a->ny = ny;
  a->nc = nc;
  a->max_row = 0;
  std::size_t rows = 0, bytes = 0;
  for (int p = 0; p < 7; ++p) {
    std::size_t w = pass_count(nx, kX0[p], kDx[p]);
    std::size_t h = pass_count(ny, kY0[p], kDy[p]);
    if (w == 0 || h == 0) w = h = 0;  // libpng writes no row of an empty pass
    a->width[p] = w;
    a->height[p] = h;
    std::size_t pass_bytes = 0, filtered_row = 0;
    if (!scalon_checked_mul(w, nc, &a->row_bytes[p]) ||
        !scalon_checked_add(a->row_bytes[p], 1, &filtered_row) ||
        !scalon_checked_mul(h, filtered_row, &pass_bytes) ||
        !scalon_checked_add(bytes, pass_bytes, &bytes))
      return false;
    if (a->row_bytes[p] > a->max_row) a->max_row = a->row_bytes[p];
    a->first_row[p] = rows;
    a->offset[p] = bytes - pass_bytes;
    rows += h;
  }
  a->first_row[7] = rows;
  a->offset[7] = bytes;
  std::size_t stride = 0;
  if (!scalon_checked_add(nc, a->max_row, &stride)) return false;
  // libpng leaves out the filters that need a row above in a one-row image
  // and those that need a pixel to the left in a one-column image.
  unsigned filters = PNG_ALL_FILTERS;
  if (ny == 1) filters &= ~static_cast<unsigned>(PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
  if (nx == 1) filters &= ~static_cast<unsigned>(PNG_FILTER_SUB | PNG_FILTER_AVG | PNG_FILTER_PAETH);
  a->filters = filters != 0 ? filters : PNG_FILTER_NONE;
  // libpng knows the data's size only for rows below 32768 bytes and
  // heights below 32768; otherwise it takes it as 2^32 - 1.
  a->libpng_size = nx * nc < 32768 && ny < 32768 ? bytes : 0xffffffffu;
  return true;
}

bool io_png_filter_adam7(const unsigned char *data, const io_png_adam7 &a, unsigned char *out,
                         int threads) {
  return filter_adam7(data, a, out, threads);
}
bool io_png_filter_adam7(const float *data, const io_png_adam7 &a, unsigned char *out,
                         int threads) {
  return filter_adam7(data, a, out, threads);
}

bool io_png_deflate_start(io_png_deflater *d, const unsigned char *in, const io_png_adam7 &a,
                          int threads, const io_png_encoding &e) {
  std::memset(d, 0, sizeof *d);
  d->in = in;
  d->len = a.offset[7];
  d->pieces = d->len <= io_png_piece_bytes ? 1 : (d->len - 1) / io_png_piece_bytes + 1;
  d->level = e.level == io_png_level_fast ? 1 : e.level;
  d->strategy = a.filters != PNG_FILTER_NONE ? Z_FILTERED : Z_DEFAULT_STRATEGY;
  // libpng narrows the window to small data it knows the size of.
  int bits = 15;
  if (a.libpng_size <= 16384) {
    unsigned half = 1u << (bits - 1);
    while (a.libpng_size + 262 <= half) {
      half >>= 1;
      --bits;
    }
  }
  d->window_bits = d->pieces == 1 ? bits : -15;
  int n = threads < 1 ? 1 : threads;
  if (static_cast<std::size_t>(n) > d->pieces) n = static_cast<int>(d->pieces);
  d->streams = static_cast<z_stream *>(std::calloc(static_cast<std::size_t>(n), sizeof(z_stream)));
  if (d->streams == nullptr) {
    n = 1;
    d->streams = static_cast<z_stream *>(std::calloc(1, sizeof(z_stream)));
  }
  if (d->streams == nullptr) {
    errno = ENOMEM;
    return false;
  }
  for (int t = 0; t < n; ++t) {
    if (deflateInit2(&d->streams[t], d->level, Z_DEFLATED, d->window_bits, 8, d->strategy) !=
        Z_OK)
      break;
    d->threads = t + 1;
  }
  if (d->threads == 0) {
    io_png_deflate_end(d);
    errno = ENOMEM;
    return false;
  }
  // Room for a piece: zlib's bound, plus the header, the empty stored block
  // of a sync flush and the trailer.
  d->cap = deflateBound(&d->streams[0], static_cast<uLong>(io_png_piece_length(d, 0))) + 64;
  // Rounds of up to round_pieces pieces (two a thread at least), of equal
  // sizes: the fewer the rounds, the less a thread that the system
  // deschedules holds the others up at a round's end. Where memory for a
  // round cannot be had, rounds of half the pieces, and no more threads
  // than pieces in a round (their zlib states released), down to one
  // thread with one piece a round.
  std::size_t want = static_cast<std::size_t>(d->threads) * 2;
  const std::size_t most = e.round_pieces >= 1 ? e.round_pieces : 1;
  if (want < most || most < io_png_round_pieces) want = most;
  if (want > d->pieces) want = d->pieces;
  const std::size_t rounds = (d->pieces + want - 1) / want;
  want = (d->pieces + rounds - 1) / rounds;
  std::size_t round = 0;
  for (;;) {
    if (static_cast<std::size_t>(d->threads) > want) {
      for (int t = static_cast<int>(want); t < d->threads; ++t) deflateEnd(&d->streams[t]);
      d->threads = static_cast<int>(want);
    }
    if (take_round(d, want)) {
      round = want;
      break;
    }
    if (want == 1) break;
    want = (want + 1) / 2;
  }
  if (round == 0) {
    io_png_deflate_end(d);
    errno = ENOMEM;
    return false;
  }
  d->round = round;
  return true;
}

bool io_png_deflate_round(io_png_deflater *d, std::size_t first, std::size_t count) {
  const bool whole = d->pieces == 1;
  std::atomic<bool> failed{false};
  auto one = [&](int i, int worker) {
    const std::size_t k = first + static_cast<std::size_t>(i);
    const std::size_t start = io_png_piece_start(d, k);
    const std::size_t len = io_png_piece_length(d, k);
    const bool last = k + 1 == d->pieces;
    z_stream *const s = &d->streams[worker];
    unsigned char *const out = d->out + static_cast<std::size_t>(i) * d->cap;
    const std::size_t skip = !whole && k == 0 ? 2 : 0;  // room for the zlib header
    bool ok = deflateReset(s) == Z_OK;
    // Each piece after the first sees the 32 KiB before it, as one stream
    // would: its matches reach back into the previous piece.
    if (ok && k > 0)
      ok = deflateSetDictionary(s, d->in + start - io_png_piece_window,
                                static_cast<uInt>(io_png_piece_window)) == Z_OK;
    s->next_in = const_cast<Bytef *>(d->in + start);
    s->avail_in = static_cast<uInt>(len);
    s->next_out = out + skip;
    s->avail_out = static_cast<uInt>(d->cap - skip - (last ? 4 : 0));
    if (ok) {
      const int ret = deflate(s, last ? Z_FINISH : Z_SYNC_FLUSH);
      ok = (last ? ret == Z_STREAM_END : ret == Z_OK && s->avail_out != 0) && s->avail_in == 0;
    }
    d->out_len[i] = skip + static_cast<std::size_t>(s->next_out - (out + skip));
    d->adler[i] = whole ? 0 : adler32(adler32(0, nullptr, 0), d->in + start, static_cast<uInt>(len));
    if (!ok) failed.store(true, std::memory_order_relaxed);
  };
  const int n = static_cast<std::size_t>(d->threads) < count ? d->threads : static_cast<int>(count);
  if (n <= 1) {
    for (std::size_t i = 0; i < count; ++i) one(static_cast<int>(i), 0);
  } else {
    const int c = static_cast<int>(count);
    scalon_threads::scalon_shared_bands(c, c, n, [&](int b, int end, int worker) {
      for (int i = b; i < end; ++i) one(i, worker);
    });
  }
  if (failed.load()) return false;
  if (whole) {
    narrow_cmf(d->out, d->len);
    return true;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t k = first + i;
    unsigned char *const out = d->out + i * d->cap;
    if (k == 0) {
      zlib_header(d->level, out);
      d->adler_all = d->adler[i];
    } else {
      d->adler_all = adler32_combine(d->adler_all, d->adler[i],
                                     static_cast<z_off_t>(io_png_piece_length(d, k)));
    }
    if (k + 1 == d->pieces) {
      unsigned char *const t = out + d->out_len[i];
      t[0] = static_cast<unsigned char>(d->adler_all >> 24);
      t[1] = static_cast<unsigned char>(d->adler_all >> 16);
      t[2] = static_cast<unsigned char>(d->adler_all >> 8);
      t[3] = static_cast<unsigned char>(d->adler_all);
      d->out_len[i] += 4;
    }
  }
  return true;
}

void io_png_deflate_end(io_png_deflater *d) {
  if (d->streams != nullptr)
    for (int t = 0; t < d->threads; ++t) deflateEnd(&d->streams[t]);
  std::free(d->streams);
  std::free(d->out);
  std::free(d->out_len);
  std::free(d->adler);
  d->streams = nullptr;
  d->out = nullptr;
  d->out_len = nullptr;
  d->adler = nullptr;
  d->threads = 0;
}

}  // namespace io_png_detail
