// The fast PNG decoder's rows out (internal to png/fast_decode.cpp): one
// unfiltered row into the readers' planes, into the programs' grey plane,
// or as the file holds it, for the header the chunks gave.
#ifndef SCALON_PNG_FAST_ROWS_H
#define SCALON_PNG_FAST_ROWS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace io_png_detail {
namespace fast_rows {

// What the header and the chunks before the image data say.
struct Header {
  std::uint32_t width = 0, height = 0;
  unsigned depth = 0, colour = 0;
  unsigned channels = 0;    // samples a pixel in the file
  unsigned bpp = 0;         // bytes a pixel for the filters (at least 1)
  std::size_t row = 0;      // bytes of a filtered row, filter byte excluded
  unsigned palette = 0;     // entries of PLTE (palette images)
};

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

// The programs' grey plane: the luma of each pixel's levels (the rounding
// points of read_image_to_gray: the weighted levels added in double in the
// order red, green, blue, rounded once to float, divided by 255 in float).
// The products are taken from tables of the same products, and an image
// without colour from a table of the finished values, which are the same
// bits. Returns the largest level of a one-channel image (the palette check).
struct Luma {
  double r[256], g[256], b[256];
  float grey[256];
  Luma() {
    for (int v = 0; v < 256; ++v) {
      r[v] = 0.299 * v;
      g[v] = 0.587 * v;
      b[v] = 0.114 * v;
      grey[v] = static_cast<float>(0.299 * v + 0.587 * v + 0.114 * v) / 255.0f;
    }
  }
};

inline unsigned emit_luma_row(const Header &h, const Luma &t, const unsigned char *row, float *out) {
  const std::size_t w = h.width;
  const std::size_t step = std::size_t{h.channels} * (h.depth == 16 ? 2 : 1);
  const std::size_t next = h.depth == 16 ? 2 : 1;  // from one channel's high byte to the next
  unsigned most = 0;
  if (h.depth < 8) {
    const unsigned d = h.depth, per = 8 / d, mask = (1u << d) - 1;
    for (std::size_t x = 0; x < w; ++x) {
      const unsigned shift = 8 - d - d * static_cast<unsigned>(x % per);
      const unsigned v = (row[x / per] >> shift) & mask;
      out[x] = t.grey[v];
      most = v > most ? v : most;
    }
  } else if (h.channels < 3) {
    for (std::size_t x = 0; x < w; ++x) {
      const unsigned v = row[x * step];
      out[x] = t.grey[v];
      most = v > most ? v : most;
    }
  } else {
    for (std::size_t x = 0; x < w; ++x) {
      const unsigned char *const px = row + x * step;
      const float luma = static_cast<float>(t.r[px[0]] + t.g[px[next]] + t.b[px[2 * next]]);
      out[x] = luma / 255.0f;
    }
  }
  return most;
}

// One unfiltered row as the file holds it, interleaved: 8-bit samples as
// they are, 16-bit ones (big-endian in the file) as native uint16 values.
inline void emit_native_row(const Header &h, const unsigned char *row, unsigned char *out) {
  if (h.depth == 8) {
    std::memcpy(out, row, h.row);
    return;
  }
  std::uint16_t *const dst = reinterpret_cast<std::uint16_t *>(out);
  const std::size_t n = h.row / 2;
  for (std::size_t i = 0; i < n; ++i)
    dst[i] = static_cast<std::uint16_t>((unsigned{row[2 * i]} << 8) | row[2 * i + 1]);
}

}  // namespace fast_rows
}  // namespace io_png_detail

#endif
