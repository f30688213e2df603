// The PNG unfilter (see unfilter.h): each filter type undone on one row in
// place, with a loop per pixel size, and SSE2 forms of Avg and Paeth for
// pixels of 3 and 4 bytes. The bytes are those of the PNG standard's
// reconstruction (and of libpng's), whatever the form.
#include "png/unfilter.h"
#include "png/fast_decode.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace io_png_detail {

namespace {

// x is the row, p the unfiltered row above (zeros for the first row), n the
// row's bytes.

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

// The mean rounded down in bytes is the complement of the rounded-up mean
// (pavgb) of the complements, so the chain runs on the complement of the
// left pixel, A: with t = pavgb(A, ~b), the pixel is r + ~t and its
// complement t - r, two operations a pixel.
template <unsigned B>
void unfilter_avg_sse2(unsigned char *x, const unsigned char *p, std::size_t n) {
  const __m128i ones = _mm_set1_epi8(-1);
  __m128i a = ones;  // the complement of the pixel to the left (0)
  for (std::size_t i = 0; i + B <= n; i += B) {
    const __m128i b = _mm_xor_si128(load_px<B>(p + i), ones);
    const __m128i r = load_px<B>(x + i);
    a = _mm_sub_epi8(_mm_avg_epu8(a, b), r);
    store_px<B>(x + i, _mm_xor_si128(a, ones));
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

}  // namespace

io_png_unfilter io_png_unfilter_for(unsigned bpp) {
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

bool io_png_fast_unfilter_row(unsigned filter, unsigned char *row, const unsigned char *prior,
                              std::size_t n, unsigned bpp) {
  const io_png_unfilter unfilter = io_png_unfilter_for(bpp);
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

}  // namespace io_png_detail
