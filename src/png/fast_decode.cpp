// The fast PNG decoder (see fast_decode.h): the chunks walked and checked
// once, the image data gathered into one zlib stream and inflated by
// libdeflate in one call, then each row unfiltered in place and its samples
// sent straight to the planes while the row is in cache.
//
// What libpng accepts without a word is what this decoder accepts; where
// libpng would stop, warn or interpret something, this decoder declines
// instead, and libpng reads the file. So the files decoded here are a
// subset of those libpng reads silently, with its samples.
#include "png/fast_decode.h"

#include <libdeflate.h>

#include "checked.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace io_png_detail {

namespace {

std::uint32_t be32(const unsigned char *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

constexpr std::uint32_t chunk_name(const char (&s)[5]) {
  return (std::uint32_t(static_cast<unsigned char>(s[0])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(s[1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(s[3]));
}
constexpr std::uint32_t kIHDR = chunk_name("IHDR");
constexpr std::uint32_t kPLTE = chunk_name("PLTE");
constexpr std::uint32_t kIDAT = chunk_name("IDAT");
constexpr std::uint32_t kIEND = chunk_name("IEND");
constexpr std::uint32_t ktRNS = chunk_name("tRNS");
// Animation chunks, which a libpng patched for them would interpret.
constexpr std::uint32_t kacTL = chunk_name("acTL");
constexpr std::uint32_t kfcTL = chunk_name("fcTL");
constexpr std::uint32_t kfdAT = chunk_name("fdAT");

constexpr std::uint32_t kUint31Max = 0x7fffffffu;

// The eight bytes every PNG file begins with.
const unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// A chunk type libpng accepts: four ASCII letters.
bool letters(std::uint32_t name) {
  for (int i = 0; i < 4; ++i) {
    const unsigned c = (name >> (8 * i)) & 0xffu;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool crc_ok(const unsigned char *type_and_data, std::size_t n, const unsigned char *crc) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Fuzzing builds ignore checksums, as their libpng does.
  (void)type_and_data, (void)n, (void)crc;
  return true;
#else
  return libdeflate_crc32(0, type_and_data, n) == be32(crc);
#endif
}

// What the header and the chunks before the image data say.
struct Header {
  std::uint32_t width = 0, height = 0;
  unsigned depth = 0, colour = 0;
  unsigned channels = 0;    // samples a pixel in the file
  unsigned bpp = 0;         // bytes a pixel for the filters (at least 1)
  std::size_t row = 0;      // bytes of a filtered row, filter byte excluded
  unsigned palette = 0;     // entries of PLTE (palette images)
};

// The header's fields as libpng accepts them, within the limits in force;
// only non-interlaced files with the standard methods.
bool parse_ihdr(const unsigned char *d, const io_png_fast_limits &limits, Header *h) {
  h->width = be32(d);
  h->height = be32(d + 4);
  h->depth = d[8];
  h->colour = d[9];
  if (h->width == 0 || h->height == 0 || h->width > kUint31Max || h->height > kUint31Max ||
      h->width > limits.width_max || h->height > limits.height_max)
    return false;
  if (d[10] != 0 || d[11] != 0 || d[12] != 0) return false;  // compression, filter, interlace
  switch (h->colour) {
    case 0:
      h->channels = 1;
      if (h->depth != 1 && h->depth != 2 && h->depth != 4 && h->depth != 8 && h->depth != 16)
        return false;
      break;
    case 3:
      h->channels = 1;
      if (h->depth != 1 && h->depth != 2 && h->depth != 4 && h->depth != 8) return false;
      break;
    case 2: h->channels = 3; break;
    case 4: h->channels = 2; break;
    case 6: h->channels = 4; break;
    default: return false;
  }
  if (h->colour != 0 && h->colour != 3 && h->depth != 8 && h->depth != 16) return false;
  const std::uint64_t bits = std::uint64_t{h->width} * h->channels * h->depth;
  h->row = static_cast<std::size_t>((bits + 7) / 8);
  h->bpp = h->depth >= 8 ? h->channels * h->depth / 8 : 1;
  return true;
}

// The input in memory: borrowed (the copy of a pipe) or read whole from
// the file into a block of its own.
struct Bytes {
  const unsigned char *data = nullptr;
  std::size_t len = 0;
  unsigned char *owned = nullptr;
};

// Reads the rest of a regular file; false when it is not one, cannot be
// read whole, or memory runs out.
bool read_rest(FILE *fp, long start, Bytes *b) {
  struct stat st;
  const int fd = fileno(fp);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < start) return false;
  const std::size_t n = static_cast<std::size_t>(st.st_size - start);
  unsigned char *const p = static_cast<unsigned char *>(std::malloc(n + 1));
  if (p == nullptr) return false;
  // One byte more than the file holds shows a file that grew meanwhile.
  if (std::fread(p, 1, n + 1, fp) != n) {
    std::free(p);
    return false;
  }
  b->data = b->owned = p;
  b->len = n;
  return true;
}

// ---------------------------------------------------------------------------
// The unfilter, one row in place. x is the row, p the unfiltered row above
// (zeros for the first row), n the row's bytes.

template <unsigned B>
void unfilter_sub(unsigned char *x, std::size_t n) {
  for (std::size_t i = B; i < n; ++i) x[i] = static_cast<unsigned char>(x[i] + x[i - B]);
}

void unfilter_up(unsigned char *x, const unsigned char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<unsigned char>(x[i] + p[i]);
}

template <unsigned B>
void unfilter_avg(unsigned char *x, const unsigned char *p, std::size_t n) {
  const std::size_t head = B < n ? B : n;
  for (std::size_t i = 0; i < head; ++i) x[i] = static_cast<unsigned char>(x[i] + (p[i] >> 1));
  for (std::size_t i = B; i < n; ++i)
    x[i] = static_cast<unsigned char>(x[i] + ((unsigned{x[i - B]} + p[i]) >> 1));
}

inline unsigned char paeth(unsigned a, unsigned b, unsigned c) {
  const int pa = std::abs(static_cast<int>(b) - static_cast<int>(c));
  const int pb = std::abs(static_cast<int>(a) - static_cast<int>(c));
  const int pc = std::abs(static_cast<int>(a) + static_cast<int>(b) - 2 * static_cast<int>(c));
  const unsigned pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
  return static_cast<unsigned char>(pred);
}

template <unsigned B>
void unfilter_paeth(unsigned char *x, const unsigned char *p, std::size_t n) {
  const std::size_t head = B < n ? B : n;
  for (std::size_t i = 0; i < head; ++i) x[i] = static_cast<unsigned char>(x[i] + p[i]);
  for (std::size_t i = B; i < n; ++i)
    x[i] = static_cast<unsigned char>(x[i] + paeth(x[i - B], p[i], p[i - B]));
}

#if defined(__SSE2__)
// Pixels of 3 or 4 bytes: one pixel at a time in the low lanes of a
// register. The bytes of a 3-byte pixel are gathered in an integer register
// (not through memory, whose narrow stores a wide load would wait for), and
// the row's last pixel is stored without touching the byte after it.
template <unsigned B>
inline __m128i load_px(const unsigned char *s) {
  std::uint32_t v;
  if (B == 4) {
    std::memcpy(&v, s, 4);
  } else {
    std::uint16_t lo;
    std::memcpy(&lo, s, 2);
    v = std::uint32_t{lo} | (std::uint32_t{s[2]} << 16);
  }
  return _mm_cvtsi32_si128(static_cast<int>(v));
}
template <unsigned B>
inline void store_px(unsigned char *d, __m128i v) {
  const std::uint32_t u = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  if (B == 4) {
    std::memcpy(d, &u, 4);
  } else {
    const std::uint16_t lo = static_cast<std::uint16_t>(u);
    std::memcpy(d, &lo, 2);
    d[2] = static_cast<unsigned char>(u >> 16);
  }
}

// The mean rounded down in bytes: the rounded-up mean less the odd bit of
// the sum, so that the chain from the left pixel stays short.
template <unsigned B>
void unfilter_avg_sse2(unsigned char *x, const unsigned char *p, std::size_t n) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();  // the pixel to the left
  for (std::size_t i = 0; i + B <= n; i += B) {
    const __m128i b = load_px<B>(p + i);
    const __m128i r = load_px<B>(x + i);
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(r, avg);
    store_px<B>(x + i, a);
  }
}

template <unsigned B>
void unfilter_paeth_sse2(unsigned char *x, const unsigned char *p, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, c = zero;  // left and upper left, 16-bit lanes
  for (std::size_t i = 0; i + B <= n; i += B) {
    const __m128i b = _mm_unpacklo_epi8(load_px<B>(p + i), zero);
    const __m128i r = load_px<B>(x + i);
    const __m128i bc = _mm_sub_epi16(b, c);
    const __m128i ac = _mm_sub_epi16(a, c);
    const __m128i abc = _mm_add_epi16(bc, ac);
    const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
    const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
    const __m128i pc = _mm_max_epi16(abc, _mm_sub_epi16(zero, abc));
    const __m128i least = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
    const __m128i use_a = _mm_cmpeq_epi16(least, pa);
    const __m128i use_b = _mm_andnot_si128(use_a, _mm_cmpeq_epi16(least, pb));
    const __m128i use_c = _mm_andnot_si128(_mm_or_si128(use_a, use_b), _mm_set1_epi16(-1));
    const __m128i pred = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(use_a, a), _mm_and_si128(use_b, b)), _mm_and_si128(use_c, c));
    const __m128i v = _mm_add_epi8(r, _mm_packus_epi16(pred, pred));
    store_px<B>(x + i, v);
    a = _mm_unpacklo_epi8(v, zero);
    c = b;
  }
}
#endif

template <unsigned B>
bool unfilter_bpp(unsigned f, unsigned char *x, const unsigned char *p, std::size_t n) {
  switch (f) {
    case 0: return true;
    case 1: unfilter_sub<B>(x, n); return true;
    case 2: unfilter_up(x, p, n); return true;
    case 3:
#if defined(__SSE2__)
      if (B == 3 || B == 4) {
        unfilter_avg_sse2<(B == 3 ? 3 : 4)>(x, p, n);
        return true;
      }
#endif
      unfilter_avg<B>(x, p, n);
      return true;
    case 4:
#if defined(__SSE2__)
      if (B == 3 || B == 4) {
        unfilter_paeth_sse2<(B == 3 ? 3 : 4)>(x, p, n);
        return true;
      }
#endif
      unfilter_paeth<B>(x, p, n);
      return true;
    default: return false;
  }
}

using Unfilter = bool (*)(unsigned, unsigned char *, const unsigned char *, std::size_t);

Unfilter unfilter_for(unsigned bpp) {
  switch (bpp) {
    case 1: return unfilter_bpp<1>;
    case 2: return unfilter_bpp<2>;
    case 3: return unfilter_bpp<3>;
    case 4: return unfilter_bpp<4>;
    case 6: return unfilter_bpp<6>;
    case 8: return unfilter_bpp<8>;
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------
// One unfiltered row into the planes: channel k of pixel x goes to
// out[k * plane + x]; kept channels only (alpha last, dropped when
// stripped). Returns the largest sample written (the palette check).

template <typename T>
unsigned emit_row(const Header &h, const unsigned char *row, unsigned kept, std::size_t plane,
                  T *out) {
  const std::size_t w = h.width;
  unsigned most = 0;
  if (h.depth == 8) {
    const unsigned c = h.channels;
    if (c == 1) {
      for (std::size_t x = 0; x < w; ++x) {
        out[x] = static_cast<T>(row[x]);
        most = row[x] > most ? row[x] : most;
      }
    } else {
      for (unsigned k = 0; k < kept; ++k) {
        T *const dst = out + k * plane;
        const unsigned char *src = row + k;
        for (std::size_t x = 0; x < w; ++x) dst[x] = static_cast<T>(src[x * c]);
      }
    }
  } else if (h.depth == 16) {
    const std::size_t c2 = 2 * std::size_t{h.channels};
    for (unsigned k = 0; k < kept; ++k) {
      T *const dst = out + k * plane;
      const unsigned char *src = row + 2 * k;
      for (std::size_t x = 0; x < w; ++x) dst[x] = static_cast<T>(src[x * c2]);
    }
  } else {
    const unsigned d = h.depth, per = 8 / d, mask = (1u << d) - 1;
    for (std::size_t x = 0; x < w; ++x) {
      const unsigned shift = 8 - d - d * static_cast<unsigned>(x % per);
      const unsigned v = (row[x / per] >> shift) & mask;
      out[x] = static_cast<T>(v);
      most = v > most ? v : most;
    }
  }
  return most;
}

// Unfilters the h.height rows of raw (each a filter byte and h.row bytes)
// in place and sends them to out. False for a filter type above 4 or a
// palette index beyond the palette.
template <typename T>
bool unfilter_image(const Header &h, unsigned char *raw, const unsigned char *zeros,
                    unsigned kept, T *out) {
  const Unfilter unfilter = unfilter_for(h.bpp);
  if (unfilter == nullptr) return false;
  const std::size_t stride = h.row + 1, plane = std::size_t{h.width} * h.height;
  const unsigned char *prior = zeros;
  unsigned most = 0;
  for (std::size_t y = 0; y < h.height; ++y) {
    unsigned char *const line = raw + y * stride;
    if (!unfilter(line[0], line + 1, prior, h.row)) return false;
    const unsigned m = emit_row<T>(h, line + 1, kept, plane, out + y * h.width);
    most = m > most ? m : most;
    prior = line + 1;
  }
  return h.colour != 3 || most < h.palette;
}

// The chunks after the signature, checked; the IDAT payloads' total in
// *idat, the bytes up to the end of IEND in *end. False at anything libpng
// would stop at, warn about or interpret.
bool walk_chunks(const unsigned char *d, std::size_t len, const io_png_fast_limits &limits,
                 Header *h, std::size_t *idat, std::size_t *end) {
  const std::size_t chunk_max = limits.chunk_max == 0 || limits.chunk_max > kUint31Max
                                    ? kUint31Max
                                    : limits.chunk_max;
  std::size_t pos = 0, total = 0;
  bool seen_ihdr = false, seen_plte = false, seen_trns = false;
  int idat_state = 0;  // 0 before the image data, 1 in the run of IDAT chunks, 2 after
  std::uint64_t idat_max = 0;
  for (;;) {
    if (len - pos < 12) return false;  // no IEND
    const std::uint32_t n = be32(d + pos);
    const std::uint32_t name = be32(d + pos + 4);
    if (n > kUint31Max || !letters(name)) return false;
    if (n > len - pos - 12) return false;
    const unsigned char *const data = d + pos + 8;
    if (!crc_ok(d + pos + 4, std::size_t{n} + 4, data + n)) return false;
    if (!seen_ihdr && name != kIHDR) return false;
    if (name == kIDAT) {
      if (n > idat_max && n > chunk_max) return false;
      if (idat_state == 2) return false;
      if (h->colour == 3 && !seen_plte) return false;
      idat_state = 1;
      total += n;
    } else {
      if (n > chunk_max) return false;
      if (idat_state == 1) idat_state = 2;
      if (name == kIHDR) {
        if (seen_ihdr || n != 13 || !parse_ihdr(data, limits, h)) return false;
        seen_ihdr = true;
        // A run of IDAT chunks longer than the raw rows would be: declined
        // (libpng's own allowance is larger still).
        idat_max = std::uint64_t{h->height} *
                   (std::uint64_t{h->width} * h->channels * (h->depth > 8 ? 2 : 1) + 1);
      } else if (name == kPLTE) {
        if (h->colour != 3 || seen_plte || idat_state != 0 || n % 3 != 0) return false;
        const unsigned entries = n / 3;
        if (entries == 0 || entries > (1u << h->depth)) return false;
        h->palette = entries;
        seen_plte = true;
      } else if (name == ktRNS) {
        // A valid tRNS chunk changes nothing in the samples delivered.
        if (seen_trns || idat_state != 0) return false;
        const unsigned most = (1u << h->depth) - 1;
        if (h->colour == 0) {
          if (n != 2 || ((unsigned{data[0]} << 8) | data[1]) > most) return false;
        } else if (h->colour == 2) {
          if (n != 6) return false;
          for (int i = 0; i < 3; ++i)
            if (((unsigned{data[2 * i]} << 8) | data[2 * i + 1]) > most) return false;
        } else if (h->colour == 3) {
          if (!seen_plte || n == 0 || n > h->palette) return false;
        } else {
          return false;
        }
        seen_trns = true;
      } else if (name == kIEND) {
        if (n != 0 || idat_state == 0) return false;
        *idat = total;
        *end = pos + 12;
        return true;  // what follows IEND is never read
      } else if (name == kacTL || name == kfcTL || name == kfdAT) {
        return false;
      } else if ((name & 0x20000000u) == 0) {
        return false;  // an unknown critical chunk
      }
      // Any other ancillary chunk is skipped, as libpng skips it.
    }
    pos += std::size_t{n} + 12;
  }
}

// The IDAT payloads of d, one after another, into dst (which may be d
// itself: the payloads only move towards the front).
void gather(const unsigned char *d, unsigned char *dst) {
  std::size_t pos = 0, out = 0;
  for (;;) {
    const std::uint32_t n = be32(d + pos);
    const std::uint32_t name = be32(d + pos + 4);
    if (name == kIEND) return;
    if (name == kIDAT) {
      std::memmove(dst + out, d + pos + 8, n);
      out += n;
    }
    pos += std::size_t{n} + 12;
  }
}

// The position of the first (or only) non-empty IDAT payload.
const unsigned char *single_idat(const unsigned char *d) {
  std::size_t pos = 0;
  for (;;) {
    const std::uint32_t n = be32(d + pos);
    if (be32(d + pos + 4) == kIDAT && n > 0) return d + pos + 8;
    pos += std::size_t{n} + 12;
  }
}

// One zlib stream into exactly out_len bytes, with nothing after its
// Adler-32; windows below 32 KiB are accepted only where they cover the
// whole output (zlib refuses a distance beyond the window that the header
// announces, libdeflate does not look).
bool inflate_exact(const unsigned char *in, std::size_t in_len, unsigned char *out,
                   std::size_t out_len) {
  if (in_len < 6) return false;
  const unsigned cmf = in[0], flg = in[1];
  if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (flg & 32) != 0 || ((cmf << 8) | flg) % 31 != 0)
    return false;
  if ((cmf >> 4) < 7 && out_len > (std::size_t{1} << ((cmf >> 4) + 8))) return false;
  libdeflate_decompressor *const z = libdeflate_alloc_decompressor();
  if (z == nullptr) return false;
  std::size_t used = 0;
  const libdeflate_result r =
      libdeflate_deflate_decompress_ex(z, in + 2, in_len - 6, out, out_len, &used, nullptr);
  libdeflate_free_decompressor(z);
  if (r != LIBDEFLATE_SUCCESS || used != in_len - 6) return false;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  return true;
#else
  return libdeflate_adler32(1, out, out_len) == be32(in + in_len - 4);
#endif
}

template <typename T>
bool decode(const Bytes &b, std::size_t sig_done, bool strip_alpha,
            const io_png_fast_limits &limits, unsigned char **owned, T **samples, Header *h,
            unsigned *kept, std::size_t *consumed) {
  const std::size_t rest = 8 - sig_done;
  if (b.len < rest || std::memcmp(b.data, kSignature + sig_done, rest) != 0) return false;
  const unsigned char *const d = b.data + rest;
  const std::size_t len = b.len - rest;
  std::size_t idat = 0, end = 0;
  if (!walk_chunks(d, len, limits, h, &idat, &end) || idat == 0) return false;
  *consumed = rest + end;

  std::size_t raw_len = 0, plane = 0, count = 0, bytes = 0;
  *kept = h->channels - (strip_alpha && (h->colour == 4 || h->colour == 6) ? 1 : 0);
  if (!scalon_checked_mul(std::size_t{h->height}, h->row + 1, &raw_len) ||
      !scalon_checked_mul(std::size_t{h->width}, std::size_t{h->height}, &plane) ||
      !scalon_checked_mul(plane, *kept, &count) ||
      !scalon_checked_mul(count, sizeof(T), &bytes))
    return false;

  // The stream: the only payload where it stands, or the payloads gathered
  // (in place when the bytes are this decoder's own).
  const unsigned char *stream = nullptr;
  unsigned char *gathered = nullptr;
  const unsigned char *const first = single_idat(d);
  if (first + idat <= d + len && be32(first - 8) == idat) {
    stream = first;
  } else if (*owned != nullptr) {
    gather(d, const_cast<unsigned char *>(d));
    stream = d;
  } else {
    gathered = static_cast<unsigned char *>(std::malloc(idat));
    if (gathered == nullptr) return false;
    gather(d, gathered);
    stream = gathered;
  }

  unsigned char *const raw = static_cast<unsigned char *>(std::malloc(raw_len));
  bool ok = raw != nullptr && inflate_exact(stream, idat, raw, raw_len);
  std::free(gathered);
  std::free(*owned);  // the file's bytes are done with
  *owned = nullptr;
  T *out = nullptr;
  unsigned char *zeros = nullptr;
  if (ok) {
    out = static_cast<T *>(std::malloc(bytes));
    zeros = static_cast<unsigned char *>(std::calloc(h->row, 1));
    ok = out != nullptr && zeros != nullptr && unfilter_image<T>(*h, raw, zeros, *kept, out);
  }
  std::free(zeros);
  std::free(raw);
  if (!ok) {
    std::free(out);
    return false;
  }
  *samples = out;
  return true;
}

}  // namespace

bool io_png_fast_unfilter_row(unsigned filter, unsigned char *row, const unsigned char *prior,
                              std::size_t n, unsigned bpp) {
  const Unfilter unfilter = unfilter_for(bpp);
  if (unfilter == nullptr) return false;
  unsigned char *zeros = nullptr;
  if (prior == nullptr) {
    zeros = static_cast<unsigned char *>(std::calloc(n + 1, 1));
    if (zeros == nullptr) return false;
    prior = zeros;
  }
  const bool ok = unfilter(filter, row, prior, n);
  std::free(zeros);
  return ok;
}

io_png_fast_outcome io_png_fast_read(const io_png_fast_input &in, bool strip_alpha,
                                     io_png_fast_sample sample, const io_png_fast_limits &limits,
                                     void **samples, std::size_t *nx, std::size_t *ny,
                                     std::size_t *nc) {
  if (in.sig_done > 8) return io_png_fast_outcome::declined;
  Bytes b;
  long start = -1;
  if (in.buf != nullptr) {
    if (in.pos > in.len) return io_png_fast_outcome::declined;
    b.data = in.buf + in.pos;
    b.len = in.len - in.pos;
  } else {
    if (in.fp == nullptr || (start = std::ftell(in.fp)) < 0)
      return io_png_fast_outcome::declined;
    const bool read = read_rest(in.fp, start, &b);
    if (std::fseek(in.fp, start, SEEK_SET) != 0) {
      std::free(b.owned);
      return io_png_fast_outcome::lost;
    }
    if (!read) return io_png_fast_outcome::declined;
  }
  Header h;
  unsigned kept = 0;
  std::size_t consumed = 0;
  bool ok = false;
  void *out = nullptr;
  if (sample == io_png_fast_sample::u8) {
    unsigned char *p = nullptr;
    ok = decode<unsigned char>(b, in.sig_done, strip_alpha, limits, &b.owned, &p, &h, &kept,
                               &consumed);
    out = p;
  } else {
    float *p = nullptr;
    ok = decode<float>(b, in.sig_done, strip_alpha, limits, &b.owned, &p, &h, &kept, &consumed);
    out = p;
  }
  std::free(b.owned);
  if (!ok) return io_png_fast_outcome::declined;
  // A file is left just after IEND, as libpng leaves it (standard input
  // may hold more for its reader).
  if (in.buf == nullptr && std::fseek(in.fp, start + static_cast<long>(consumed), SEEK_SET) != 0) {
    std::free(out);
    return io_png_fast_outcome::lost;
  }
  *samples = out;
  *nx = h.width;
  *ny = h.height;
  *nc = kept;
  return io_png_fast_outcome::decoded;
}

}  // namespace io_png_detail
