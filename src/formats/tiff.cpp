// TIFF files as images of image_file.h, over libtiff: the reader of uint8,
// uint16, float32 and float64 samples (grey, grey and alpha, RGB, RGBA;
// contiguous or planar; strips or tiles; every compression libtiff decodes;
// every page) and the writer of interleaved samples, one directory a page.
//
// What is decoded bounds what is allocated, never a ratio of compression:
// the image grows, by doubling, as its rows (or rows of tiles) are decoded,
// so that a file claiming far more than its data holds fails at the first
// row its data cannot give, having taken about twice the memory of what it
// did give; a valid file of any compression ratio reads.
//
// libtiff's messages are not printed: each open file has its own handlers
// (TIFFClientOpenExt), which keep the first error text for the record and
// drop warnings, so that threads reading at once do not share a message.
#include "formats/formats_internal.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <scalon/lib_scalon.h>
#include "checked.h"

namespace scalon_formats {

namespace {

// One open TIFF: its stream (a FILE for reading, a growing block for
// writing) and the first error libtiff reported on it.
struct tiff_handle {
  FILE *fp;
  unsigned char *buf;
  std::size_t len;
  std::size_t cap;
  std::size_t pos;
  bool failed;
  char message[160];
};

int on_error(TIFF *, void *user, const char *, const char *fmt, va_list ap) {
  tiff_handle *h = static_cast<tiff_handle *>(user);
  if (h->message[0] == '\0') {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(h->message, sizeof h->message, fmt, ap);
#pragma GCC diagnostic pop
  }
  return 1;
}
int on_warning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

tmsize_t file_read(thandle_t t, void *data, tmsize_t n) {
  tiff_handle *h = static_cast<tiff_handle *>(t);
  if (n <= 0) return 0;
  return static_cast<tmsize_t>(std::fread(data, 1, static_cast<std::size_t>(n), h->fp));
}
tmsize_t file_write(thandle_t, void *, tmsize_t) { return -1; }
toff_t file_seek(thandle_t t, toff_t off, int whence) {
  tiff_handle *h = static_cast<tiff_handle *>(t);
  if (off > static_cast<toff_t>(LLONG_MAX)) return static_cast<toff_t>(-1);
  if (fseeko(h->fp, static_cast<off_t>(off), whence) != 0) return static_cast<toff_t>(-1);
  const off_t at = ftello(h->fp);
  return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
}
int file_close(thandle_t) { return 0; }
toff_t file_size(thandle_t t) {
  tiff_handle *h = static_cast<tiff_handle *>(t);
  const off_t at = ftello(h->fp);
  if (at < 0 || fseeko(h->fp, 0, SEEK_END) != 0) return 0;
  const off_t end = ftello(h->fp);
  fseeko(h->fp, at, SEEK_SET);
  return end < 0 ? 0 : static_cast<toff_t>(end);
}

tmsize_t mem_read(thandle_t t, void *data, tmsize_t n) {
  tiff_handle *m = static_cast<tiff_handle *>(t);
  if (n < 0 || m->pos >= m->len) return 0;
  const std::size_t k = std::min(static_cast<std::size_t>(n), m->len - m->pos);
  std::memcpy(data, m->buf + m->pos, k);
  m->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t mem_write(thandle_t t, void *data, tmsize_t n) {
  tiff_handle *m = static_cast<tiff_handle *>(t);
  if (n < 0) return -1;
  const std::size_t k = static_cast<std::size_t>(n);
  if (m->pos + k < m->pos) return -1;
  if (m->pos + k > m->cap) {
    std::size_t cap = m->cap < 65536 ? 65536 : m->cap;
    while (cap < m->pos + k) {
      if (!scalon_checked_mul(cap, 2, &cap)) return -1;
    }
    unsigned char *p = static_cast<unsigned char *>(std::realloc(m->buf, cap));
    if (p == nullptr) {
      m->failed = true;
      return -1;
    }
    m->buf = p;
    m->cap = cap;
  }
  if (m->pos > m->len) std::memset(m->buf + m->len, 0, m->pos - m->len);
  std::memcpy(m->buf + m->pos, data, k);
  m->pos += k;
  if (m->pos > m->len) m->len = m->pos;
  return n;
}
toff_t mem_seek(thandle_t t, toff_t off, int whence) {
  tiff_handle *m = static_cast<tiff_handle *>(t);
  const std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->len;
  const std::uint64_t to = base + off;
  if (to > SIZE_MAX) return static_cast<toff_t>(-1);
  m->pos = static_cast<std::size_t>(to);
  return to;
}
toff_t mem_size(thandle_t t) { return static_cast<tiff_handle *>(t)->len; }
int no_map(thandle_t, void **, toff_t *) { return 0; }
void no_unmap(thandle_t, void *, toff_t) {}

TIFF *open_tiff(const char *fname, const char *mode, tiff_handle *h, bool memory) {
  TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, h);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, h);
  TIFF *tif = memory ? TIFFClientOpenExt(fname, mode, h, mem_read, mem_write, mem_seek,
                                         file_close, mem_size, no_map, no_unmap, opts)
                     : TIFFClientOpenExt(fname, mode, h, file_read, file_write, file_seek,
                                         file_close, file_size, no_map, no_unmap, opts);
  TIFFOpenOptionsFree(opts);
  return tif;
}

// The layout of one directory, as read_tiff needs it.
struct layout {
  std::uint32_t width, height;
  std::uint16_t spp, bps, format, planar, photometric;
  bool tiled;
  std::uint32_t tile_w, tile_h;
};

const char *read_layout(TIFF *tif, layout *l) {
  *l = layout{};
  l->spp = 1;
  l->bps = 1;
  l->format = SAMPLEFORMAT_UINT;
  l->planar = PLANARCONFIG_CONTIG;
  l->photometric = PHOTOMETRIC_MINISBLACK;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l->width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l->height))
    return "a TIFF page without its width or height";
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l->spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l->bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l->format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l->planar);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l->photometric);
  l->tiled = TIFFIsTiled(tif) != 0;
  if (l->tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l->tile_w);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &l->tile_h);
    if (l->tile_w == 0 || l->tile_h == 0) return "a tiled TIFF page without its tile size";
  }
  const bool uint = l->format == SAMPLEFORMAT_UINT && (l->bps == 8 || l->bps == 16);
  const bool flt = l->format == SAMPLEFORMAT_IEEEFP && (l->bps == 32 || l->bps == 64);
  if (!uint && !flt)
    return "a TIFF file is read with uint8, uint16, float32 or float64 samples only";
  if (l->spp < 1 || l->spp > 4)
    return "a TIFF file is read with 1 to 4 samples a pixel only";
  if (l->photometric == PHOTOMETRIC_YCBCR) {
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_JPEG || l->spp != 3)
      return "a YCbCr TIFF file is read only when JPEG-compressed";
    // libjpeg gives the RGB samples.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    l->photometric = PHOTOMETRIC_RGB;
  }
  const bool grey = l->photometric == PHOTOMETRIC_MINISBLACK && l->spp <= 2;
  const bool rgb = l->photometric == PHOTOMETRIC_RGB && l->spp >= 3;
  if (!grey && !rgb)
    return "a TIFF file is read as grey (min-is-black), grey and alpha, RGB or RGBA only";
  return nullptr;
}

// The output block, grown by doubling as decoded rows arrive: *data holds
// *cap bytes, at least need after a true return.
bool grow(unsigned char **data, std::size_t *cap, std::size_t need, std::size_t total) {
  if (need <= *cap) return true;
  std::size_t to = *cap < 65536 ? 65536 : *cap;
  while (to < need) {
    if (!scalon_checked_mul(to, 2, &to)) to = need;
  }
  if (to > total) to = total;
  unsigned char *p = static_cast<unsigned char *>(std::realloc(*data, to));
  if (p == nullptr) return false;
  *data = p;
  *cap = to;
  return true;
}

enum class outcome { ok, damaged, no_memory, too_wide };

// The largest row, and band of a tile's rows, decoded at once: what a
// header alone can make the reader allocate before its data says
// otherwise (a row of 8 million RGBA float64 pixels).
constexpr std::size_t max_row_bytes = std::size_t{256} << 20;
constexpr std::size_t max_band_bytes = std::size_t{1} << 30;

// Decodes the current directory into the image block at page offset at,
// growing the block (of total bytes at most) as rows arrive.
outcome decode_page(TIFF *tif, const layout &l, unsigned char **data, std::size_t *cap,
                    std::size_t at, std::size_t total) {
  const std::size_t item = l.bps / 8;
  const std::size_t spp = l.spp;
  const std::size_t pixel = item * spp;
  const std::size_t row = std::size_t{l.width} * pixel;
  const std::size_t planes = l.planar == PLANARCONFIG_SEPARATE ? spp : 1;
  const std::size_t in_pixel = planes == 1 ? pixel : item;
  if (row > max_row_bytes || (l.tiled && (std::uint64_t{l.tile_h} * row > max_band_bytes ||
                                          std::uint64_t{l.tile_w} * l.tile_h * in_pixel >
                                              max_row_bytes)))
    return outcome::too_wide;
  if (l.tiled) {
    const tmsize_t tile_bytes = TIFFTileSize(tif);
    std::size_t expect = 0;
    if (tile_bytes <= 0 ||
        !scalon_checked_mul(std::size_t{l.tile_w} * l.tile_h, in_pixel, &expect) ||
        static_cast<std::size_t>(tile_bytes) < expect)
      return outcome::damaged;
    unsigned char *tile = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(tile_bytes)));
    if (tile == nullptr) return outcome::no_memory;
    // Bands of tiles in order, every plane of a band before the next band.
    for (std::uint32_t y0 = 0; y0 < l.height;
         y0 = static_cast<std::uint32_t>(std::min<std::uint64_t>(l.height, std::uint64_t{y0} + l.tile_h))) {
      const std::uint32_t y1 = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(l.height, std::uint64_t{y0} + l.tile_h));
      bool grown = false;
      for (std::size_t s = 0; s < planes; ++s)
        for (std::uint32_t x0 = 0; x0 < l.width;
             x0 = static_cast<std::uint32_t>(std::min<std::uint64_t>(l.width, std::uint64_t{x0} + l.tile_w))) {
          if (TIFFReadTile(tif, tile, x0, y0, 0, static_cast<std::uint16_t>(s)) < 0) {
            std::free(tile);
            return outcome::damaged;
          }
          // The band is allocated once its first tile has been decoded.
          if (!grown && !grow(data, cap, at + std::size_t{y1} * row, total)) {
            std::free(tile);
            return outcome::no_memory;
          }
          grown = true;
          const std::uint32_t x1 = static_cast<std::uint32_t>(
              std::min<std::uint64_t>(l.width, std::uint64_t{x0} + l.tile_w));
          for (std::uint32_t y = y0; y < y1; ++y) {
            const unsigned char *src = tile + std::size_t{y - y0} * l.tile_w * in_pixel;
            unsigned char *dst = *data + at + std::size_t{y} * row + std::size_t{x0} * pixel;
            if (planes == 1) {
              std::memcpy(dst, src, std::size_t{x1 - x0} * pixel);
            } else {
              for (std::uint32_t x = 0; x < x1 - x0; ++x)
                std::memcpy(dst + x * pixel + s * item, src + x * item, item);
            }
          }
        }
    }
    std::free(tile);
    return outcome::ok;
  }
  const tmsize_t line = TIFFScanlineSize(tif);
  if (line <= 0 || static_cast<std::size_t>(line) != std::size_t{l.width} * in_pixel)
    return outcome::damaged;
  if (planes == 1) {
    for (std::uint32_t y = 0; y < l.height; ++y) {
      if (!grow(data, cap, at + (std::size_t{y} + 1) * row, total)) return outcome::no_memory;
      if (TIFFReadScanline(tif, *data + at + std::size_t{y} * row, y, 0) < 0)
        return outcome::damaged;
    }
    return outcome::ok;
  }
  unsigned char *buf = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(line)));
  if (buf == nullptr) return outcome::no_memory;
  for (std::size_t s = 0; s < planes; ++s)
    for (std::uint32_t y = 0; y < l.height; ++y) {
      if (!grow(data, cap, at + (std::size_t{y} + 1) * row, total)) {
        std::free(buf);
        return outcome::no_memory;
      }
      if (TIFFReadScanline(tif, buf, y, static_cast<std::uint16_t>(s)) < 0) {
        std::free(buf);
        return outcome::damaged;
      }
      unsigned char *dst = *data + at + std::size_t{y} * row + s * item;
      for (std::uint32_t x = 0; x < l.width; ++x)
        std::memcpy(dst + std::size_t{x} * pixel, buf + std::size_t{x} * item, item);
    }
  std::free(buf);
  return outcome::ok;
}

}  // namespace

int read_tiff(const char *fname, FILE *fp, scalon_image *image, scalon_error *error) {
  tiff_handle h{};
  h.fp = fp;
  TIFF *tif = open_tiff(fname, "rm", &h, false);
  if (tif == nullptr) {
    refuse(error, scalon_not_png, "read", fname,
           h.message[0] != '\0' ? h.message : "not a TIFF file");
    return -1;
  }
  layout first;
  const char *why = read_layout(tif, &first);
  // Every page, up to the first that libtiff cannot reach; a loop of
  // directories is refused by libtiff.
  const tdir_t pages = TIFFNumberOfDirectories(tif);
  std::size_t page_bytes = 0, total = 0;
  if (why == nullptr &&
      (first.width > INT_MAX || first.height > INT_MAX || pages < 1 || pages > INT_MAX ||
       !image_bytes(static_cast<int>(first.width), static_cast<int>(first.height), first.spp, 1,
                    first.bps / 8, &page_bytes) ||
       !scalon_checked_mul(page_bytes, pages, &total)))
    why = "image too large for int sizes";
  unsigned char *data = nullptr;
  std::size_t cap = 0;
  scalon_status status = scalon_not_png;
  for (tdir_t p = 0; why == nullptr && p < pages; ++p) {
    layout l = first;
    if (p > 0) {
      if (!TIFFReadDirectory(tif)) {
        why = h.message[0] != '\0' ? h.message : "damaged TIFF file";
        break;
      }
      why = read_layout(tif, &l);
      if (why != nullptr) break;
      if (l.width != first.width || l.height != first.height || l.spp != first.spp ||
          l.bps != first.bps || l.format != first.format) {
        why = "the pages of a TIFF stack differ in size or samples";
        break;
      }
    }
    const outcome o = decode_page(tif, l, &data, &cap, p * page_bytes, total);
    if (o == outcome::no_memory) {
      status = scalon_no_memory;
      why = "out of memory";
    } else if (o == outcome::too_wide) {
      status = scalon_bad_size;
      why = "rows or tiles of more than 256 MiB, or bands of tiles of more than 1 GiB, are not read";
    } else if (o == outcome::damaged) {
      why = h.message[0] != '\0' ? h.message : "damaged TIFF file";
    }
  }
  if (why != nullptr) {
    TIFFClose(tif);
    std::free(data);
    refuse(error, status, "read", fname, why);
    return -1;
  }
  // The first page's resolution stands for the stack.
  float rx = 0.0f, ry = 0.0f;
  std::uint16_t unit = RESUNIT_INCH;
  TIFFSetDirectory(tif, 0);
  const bool has_res = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &rx) &&
                       TIFFGetField(tif, TIFFTAG_YRESOLUTION, &ry) && rx > 0.0f && ry > 0.0f;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  TIFFClose(tif);
  scalon_image_init(image);
  image->width = static_cast<int>(first.width);
  image->height = static_cast<int>(first.height);
  image->channels = first.spp;
  image->pages = static_cast<int>(pages);
  image->sample = first.format == SAMPLEFORMAT_IEEEFP
                      ? (first.bps == 32 ? scalon_sample_f32 : scalon_sample_f64)
                      : (first.bps == 8 ? scalon_sample_u8 : scalon_sample_u16);
  image->kind = scalon_kind_tiff;
  image->bits = first.bps;
  if (has_res) {
    image->resolution_unit = unit == RESUNIT_CENTIMETER ? scalon_resolution_centimetre
                             : unit == RESUNIT_NONE     ? scalon_resolution_aspect
                                                        : scalon_resolution_inch;
    image->x_resolution = rx;
    image->y_resolution = ry;
  }
  image->data = data;
  succeed(error);
  return 0;
}

int write_tiff_image(const char *fname, const scalon_image *image, scalon_error *error) {
  tiff_handle m{};
  TIFF *tif = open_tiff(fname, "wl", &m, true);
  bool ok = tif != nullptr;
  const std::uint32_t width = static_cast<std::uint32_t>(image->width);
  const std::uint32_t height = static_cast<std::uint32_t>(image->height);
  const std::size_t item = static_cast<std::size_t>(image->sample);
  const std::size_t row = std::size_t{width} * static_cast<std::size_t>(image->channels) * item;
  const std::size_t page = row * height;
  const bool flt = image->sample == scalon_sample_f32 || image->sample == scalon_sample_f64;
  // Strips of about 64 KiB.
  const std::uint32_t per_strip =
      static_cast<std::uint32_t>(std::max<std::size_t>(1, std::min<std::size_t>(height, 65536 / row)));
  for (int p = 0; ok && p < image->pages; ++p) {
    ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
         TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
         TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image->channels) &&
         TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<int>(8 * item)) &&
         TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, flt ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT) &&
         TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                      image->channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
         TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
         TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
         TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, per_strip);
    if (ok && (image->channels == 2 || image->channels == 4)) {
      const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
      ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (ok && image->pages > 1)
      ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
           TIFFSetField(tif, TIFFTAG_PAGENUMBER, p, image->pages);
    if (ok && image->resolution_unit != scalon_resolution_none) {
      double scale = 1.0;
      std::uint16_t unit = RESUNIT_NONE;
      switch (image->resolution_unit) {
        case scalon_resolution_metre: unit = RESUNIT_CENTIMETER; scale = 0.01; break;
        case scalon_resolution_inch: unit = RESUNIT_INCH; break;
        case scalon_resolution_centimetre: unit = RESUNIT_CENTIMETER; break;
        default: break;
      }
      ok = TIFFSetField(tif, TIFFTAG_XRESOLUTION, image->x_resolution * scale) &&
           TIFFSetField(tif, TIFFTAG_YRESOLUTION, image->y_resolution * scale) &&
           TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, unit);
    }
    const unsigned char *src = static_cast<const unsigned char *>(image->data) +
                               static_cast<std::size_t>(p) * page;
    for (std::uint32_t y = 0, s = 0; ok && y < height; y += per_strip, ++s) {
      const std::uint32_t rows = std::min(per_strip, height - y);
      ok = TIFFWriteEncodedStrip(tif, s, const_cast<unsigned char *>(src + std::size_t{y} * row),
                                 static_cast<tmsize_t>(std::size_t{rows} * row)) >= 0;
    }
    ok = ok && TIFFWriteDirectory(tif);
  }
  if (tif != nullptr) TIFFClose(tif);
  if (!ok || m.failed) {
    std::free(m.buf);
    refuse(error, m.failed || tif == nullptr ? scalon_no_memory : scalon_cannot_write, "write",
           fname, m.failed || tif == nullptr ? "out of memory"
                  : m.message[0] != '\0'     ? m.message
                                             : "libtiff refused the image");
    return -1;
  }
  const int result = write_whole_file(fname, m.buf, m.len, nullptr, 0, error);
  std::free(m.buf);
  return result;
}

}  // namespace scalon_formats
