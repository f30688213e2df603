// Float32 TIFF files over libtiff: the reader of one-sample float32 images
// and the writer of the plane's bits, built in memory and written through
// an output replaced whole or not at all.
//
// libtiff's messages are not printed: its error handler keeps the last
// text of the calling thread, which a failed call quotes in its record; its
// warnings (about tags it does not know) are dropped.
#include "formats/image_files.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/stat.h>

namespace scalon_cmd {

namespace {

thread_local char tiff_message[160];

__attribute__((format(printf, 2, 0))) void tiff_error(const char *, const char *fmt, va_list ap) {
  std::vsnprintf(tiff_message, sizeof tiff_message, fmt, ap);
}
void tiff_warning(const char *, const char *, va_list) {}

void quiet_libtiff() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(tiff_error);
    TIFFSetWarningHandler(tiff_warning);
  });
  tiff_message[0] = '\0';
}

const char *tiff_reason(const char *fallback) {
  return tiff_message[0] != '\0' ? tiff_message : fallback;
}

// A growing block that libtiff writes into (TIFFClientOpen).
struct memory_file {
  unsigned char *buf;
  std::size_t len;
  std::size_t cap;
  std::size_t pos;
  bool failed;
};

tmsize_t mem_read(thandle_t h, void *data, tmsize_t n) {
  memory_file *m = static_cast<memory_file *>(h);
  if (n < 0 || m->pos >= m->len) return 0;
  const std::size_t k = std::min(static_cast<std::size_t>(n), m->len - m->pos);
  std::memcpy(data, m->buf + m->pos, k);
  m->pos += k;
  return static_cast<tmsize_t>(k);
}

tmsize_t mem_write(thandle_t h, void *data, tmsize_t n) {
  memory_file *m = static_cast<memory_file *>(h);
  if (n < 0) return -1;
  const std::size_t k = static_cast<std::size_t>(n);
  if (m->pos + k < m->pos) return -1;
  if (m->pos + k > m->cap) {
    std::size_t cap = m->cap < 65536 ? 65536 : m->cap;
    while (cap < m->pos + k) {
      if (cap > SIZE_MAX / 2) return -1;
      cap *= 2;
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

toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  memory_file *m = static_cast<memory_file *>(h);
  std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->len;
  const std::uint64_t to = base + off;
  if (to > SIZE_MAX) return static_cast<toff_t>(-1);
  m->pos = static_cast<std::size_t>(to);
  return to;
}

int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<memory_file *>(h)->len; }
int mem_map(thandle_t, void **, toff_t *) { return 0; }
void mem_unmap(thandle_t, void *, toff_t) {}

}  // namespace

float *read_tiff(const char *fname, int *w, int *h, image_header *header, scalon_error *error) {
  quiet_libtiff();
  TIFF *tif = TIFFOpen(fname, "r");
  if (tif == nullptr) {
    refuse(error, scalon_not_png, "read", fname, tiff_reason("not a TIFF file"));
    return nullptr;
  }
  std::uint32_t tw = 0, th = 0;
  std::uint16_t spp = 1, bps = 1, fmt = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &tw);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &th);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &fmt);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  if (spp != 1 || bps != 32 || fmt != SAMPLEFORMAT_IEEEFP) {
    TIFFClose(tif);
    refuse(error, scalon_not_png, "read", fname,
           "a TIFF file is read with one float32 sample a pixel only");
    return nullptr;
  }
  const std::size_t n = tw <= INT_MAX && th <= INT_MAX
                            ? scalon_plane_samples(static_cast<int>(tw), static_cast<int>(th))
                            : 0;
  if (n == 0) {
    TIFFClose(tif);
    refuse(error, scalon_bad_size, "read", fname, "image too large for int sizes");
    return nullptr;
  }
  // A header claiming more samples than the file's bytes can decode to
  // (deflate's densest code expands 1032-fold) is refused before the plane
  // is allocated.
  struct stat st;
  if (stat(fname, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(n) * sizeof(float) >
          static_cast<std::uint64_t>(st.st_size) * 1032 + 65536) {
    TIFFClose(tif);
    refuse(error, scalon_not_png, "read", fname, "the image's data cannot be in the file");
    return nullptr;
  }
  float *plane = static_cast<float *>(std::malloc(n * sizeof(float)));
  if (plane == nullptr) {
    TIFFClose(tif);
    refuse(error, scalon_no_memory, "read", fname, "out of memory");
    return nullptr;
  }
  bool ok = true;
  if (TIFFIsTiled(tif)) {
    std::uint32_t tile_w = 0, tile_h = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_w);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_h);
    const tmsize_t tile_bytes = TIFFTileSize(tif);
    float *tile = tile_w > 0 && tile_h > 0 && tile_bytes > 0 &&
                          static_cast<std::uint64_t>(tile_bytes) >=
                              std::uint64_t{tile_w} * tile_h * sizeof(float)
                      ? static_cast<float *>(std::malloc(static_cast<std::size_t>(tile_bytes)))
                      : nullptr;
    ok = tile != nullptr;
    for (std::uint32_t y0 = 0; ok && y0 < th; y0 += tile_h)
      for (std::uint32_t x0 = 0; ok && x0 < tw; x0 += tile_w) {
        ok = TIFFReadTile(tif, tile, x0, y0, 0, 0) >= 0;
        for (std::uint32_t y = y0; ok && y < th && y < y0 + tile_h; ++y)
          for (std::uint32_t x = x0; x < tw && x < x0 + tile_w; ++x)
            plane[std::size_t{y} * tw + x] = tile[std::size_t{y - y0} * tile_w + (x - x0)];
      }
    std::free(tile);
  } else {
    const tmsize_t line = TIFFScanlineSize(tif);
    ok = line >= 0 && static_cast<std::uint64_t>(line) == std::uint64_t{tw} * sizeof(float);
    for (std::uint32_t y = 0; ok && y < th; ++y)
      ok = TIFFReadScanline(tif, plane + std::size_t{y} * tw, y, 0) >= 0;
  }
  TIFFClose(tif);
  if (!ok) {
    std::free(plane);
    refuse(error, scalon_not_png, "read", fname, tiff_reason("damaged TIFF file"));
    return nullptr;
  }
  if (header != nullptr) *header = image_header{"TIFF", 1, 32, "float", true};
  *w = static_cast<int>(tw);
  *h = static_cast<int>(th);
  succeed(error);
  return plane;
}

int write_tiff(const char *fname, const float *plane, int w, int h, scalon_error *error) {
  quiet_libtiff();
  if (scalon_plane_samples(w, h) == 0 || plane == nullptr) {
    refuse(error, scalon_bad_size, "write", fname, "no plane of that width and height");
    return -1;
  }
  memory_file m{nullptr, 0, 0, 0, false};
  TIFF *tif = TIFFClientOpen(fname, "wl", &m, mem_read, mem_write, mem_seek, mem_close, mem_size,
                             mem_map, mem_unmap);
  bool ok = tif != nullptr;
  if (ok) {
    // Strips of about 64 KiB.
    const std::uint32_t width = static_cast<std::uint32_t>(w);
    const std::uint32_t per_strip = std::max<std::uint32_t>(1, 16384 / width);
    ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
         TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(h)) &&
         TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
         TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32) &&
         TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP) &&
         TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
         TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
         TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
         TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, per_strip);
    for (int y = 0; ok && y < h; ++y)
      ok = TIFFWriteScanline(tif, const_cast<float *>(plane) + std::size_t{width} * y,
                             static_cast<std::uint32_t>(y), 0) >= 0;
    ok = TIFFWriteDirectory(tif) && ok;
    TIFFClose(tif);
  }
  if (!ok || m.failed) {
    std::free(m.buf);
    refuse(error, m.failed ? scalon_no_memory : scalon_cannot_write, "write", fname,
           m.failed ? "out of memory" : tiff_reason("libtiff refused the image"));
    return -1;
  }
  const int result = write_whole_file(fname, m.buf, m.len, nullptr, 0, error);
  std::free(m.buf);
  return result;
}

}  // namespace scalon_cmd
