// PGM and PPM files (P5, P6 and their text forms P2, P3) as images of
// image_file.h: grey or RGB, u8 for a maxval up to 255, u16 above. A
// maxval below the type's full range (255 or 65535) is scaled to it, level
// L becoming floor(L * FULL / maxval + 1/2) in whole numbers, so that
// maxval means white as in the file.
#include "formats/formats_internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace scalon_formats {

namespace {

bool space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The next whole number of the header or of a text raster, skipping blanks
// and comments ('#' to the end of the line); false when there is none or it
// exceeds limit.
bool number(FILE *fp, unsigned long limit, unsigned long *out) {
  int c = std::fgetc(fp);
  for (;;) {
    while (c != EOF && space(c)) c = std::fgetc(fp);
    if (c != '#') break;
    while (c != EOF && c != '\n') c = std::fgetc(fp);
  }
  if (c < '0' || c > '9') return false;
  unsigned long v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > limit) return false;
    c = std::fgetc(fp);
  }
  // One blank ends the number (for the maxval of a binary raster, exactly
  // one, which is then the last byte before the samples).
  if (c != EOF && !space(c)) return false;
  *out = v;
  return true;
}

}  // namespace

int read_pnm(const char *fname, FILE *fp, scalon_image *image, scalon_error *error) {
  char magic[2];
  unsigned long w = 0, h = 0, maxval = 0;
  const bool header = std::fread(magic, 1, 2, fp) == 2 && magic[0] == 'P' &&
                      (magic[1] == '2' || magic[1] == '3' || magic[1] == '5' || magic[1] == '6') &&
                      number(fp, 0x7fffffffUL, &w) && number(fp, 0x7fffffffUL, &h) &&
                      number(fp, 65535, &maxval);
  if (!header || w == 0 || h == 0 || maxval == 0) {
    refuse(error, scalon_not_png, "read", fname,
           "not a PGM or PPM file (P2, P3, P5, P6 with a maxval of 1 to 65535)");
    return -1;
  }
  const bool text = magic[1] == '2' || magic[1] == '3';
  const int channels = magic[1] == '3' || magic[1] == '6' ? 3 : 1;
  const int item = maxval > 255 ? 2 : 1;
  std::size_t bytes = 0;
  if (!image_bytes(static_cast<int>(w), static_cast<int>(h), channels, 1, item, &bytes)) {
    refuse(error, scalon_bad_size, "read", fname, "image too large for int sizes");
    return -1;
  }
  const std::size_t count = bytes / static_cast<std::size_t>(item);
  // The samples must be in the file before anything is allocated: a binary
  // raster holds item bytes a sample, a text one at least a digit and a
  // blank (the last blank aside).
  struct stat st;
  const off_t at = ftello(fp);
  if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) && at >= 0) {
    const std::uint64_t left = st.st_size > at ? static_cast<std::uint64_t>(st.st_size - at) : 0;
    const std::uint64_t need = text ? 2 * static_cast<std::uint64_t>(count) - 1 : bytes;
    if (left < need) {
      refuse(error, scalon_not_png, "read", fname, "the image's samples are cut short");
      return -1;
    }
  }
  unsigned char *data = static_cast<unsigned char *>(std::malloc(bytes));
  if (data == nullptr) {
    refuse(error, scalon_no_memory, "read", fname, "out of memory");
    return -1;
  }
  const unsigned long full = item == 2 ? 65535 : 255;
  bool ok = true;
  if (text) {
    for (std::size_t i = 0; ok && i < count; ++i) {
      unsigned long v = 0;
      ok = number(fp, maxval, &v);
      if (item == 2)
        reinterpret_cast<std::uint16_t *>(data)[i] = static_cast<std::uint16_t>(v);
      else
        data[i] = static_cast<unsigned char>(v);
    }
  } else {
    ok = std::fread(data, 1, bytes, fp) == bytes;
    if (item == 2)
      for (std::size_t i = 0; ok && i < count; ++i) {
        const std::uint16_t v = static_cast<std::uint16_t>((data[2 * i] << 8) | data[2 * i + 1]);
        ok = v <= maxval;
        std::memcpy(data + 2 * i, &v, 2);
      }
    else
      for (std::size_t i = 0; ok && i < count; ++i) ok = data[i] <= maxval;
  }
  if (!ok) {
    std::free(data);
    refuse(error, scalon_not_png, "read", fname,
           "the image's samples are cut short or above its maxval");
    return -1;
  }
  if (maxval != full)
    for (std::size_t i = 0; i < count; ++i) {
      if (item == 2) {
        std::uint16_t *s = reinterpret_cast<std::uint16_t *>(data) + i;
        *s = static_cast<std::uint16_t>((2 * std::uint64_t{*s} * full + maxval) / (2 * maxval));
      } else {
        data[i] = static_cast<unsigned char>((2 * std::uint64_t{data[i]} * full + maxval) / (2 * maxval));
      }
    }
  scalon_image_init(image);
  image->width = static_cast<int>(w);
  image->height = static_cast<int>(h);
  image->channels = channels;
  image->sample = item == 2 ? scalon_sample_u16 : scalon_sample_u8;
  image->kind = scalon_kind_pnm;
  int bits = 1;
  while ((1UL << bits) - 1 < maxval) ++bits;
  image->bits = bits;
  image->data = data;
  succeed(error);
  return 0;
}

}  // namespace scalon_formats
