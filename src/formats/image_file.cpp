// The image type of image_file.h: its allocation, the sniffer table, the
// names, and the reading and writing of files, whose readers and writers of
// each kind are in the files beside this one and are chosen here. A
// channel as a float plane and back is in planes.cpp.
#include <scalon/image_file.h>
#include <scalon/io_png.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <scalon/lib_io_scalon.h>
#include <scalon/lib_scalon.h>
#include "checked.h"
#include "png/io_png_internal.h"
#include "formats/formats_internal.h"

namespace scalon_formats {

void refuse(scalon_error *error, scalon_status status, const char *verb, const char *fname,
            const char *why) {
  if (error == nullptr) return;
  error->status = status;
  // The text is cut to the record's size where it is longer.
  if (std::snprintf(error->text, sizeof error->text, "could not %s \"%.160s\": %s", verb,
                    fname != nullptr ? fname : "(null)", why) < 0)
    error->text[0] = '\0';
}

void succeed(scalon_error *error) {
  if (error == nullptr) return;
  error->status = scalon_ok;
  error->text[0] = '\0';
}

bool image_bytes(int width, int height, int channels, int pages, int sample, std::size_t *bytes) {
  if (width < 1 || height < 1 || channels < 1 || channels > 4 || pages < 1) return false;
  if (sample != 1 && sample != 2 && sample != 4 && sample != 8) return false;
  const std::size_t plane = scalon_plane_samples(width, height);
  std::size_t n = 0;
  return plane != 0 && scalon_checked_mul(plane, static_cast<std::size_t>(channels), &n) &&
         scalon_checked_mul(n, static_cast<std::size_t>(pages), &n) &&
         scalon_checked_mul(n, static_cast<std::size_t>(sample), bytes);
}

const char *not_read_text() {
  return "not an image of a kind read (PNG, TIFF, NPY, JPEG, PGM/PPM)";
}

int write_whole_file(const char *fname, const void *head, std::size_t head_len,
                     const void *data, std::size_t data_len, scalon_error *error) {
  io_png_detail::io_png_output out;
  if (!io_png_detail::io_png_open_output(fname, &out)) {
    refuse(error, scalon_cannot_write, "write", fname, std::strerror(errno));
    return -1;
  }
  errno = 0;
  const bool written = (head_len == 0 || std::fwrite(head, 1, head_len, out.fp) == head_len) &&
                       (data_len == 0 || std::fwrite(data, 1, data_len, out.fp) == data_len);
  const int write_err = errno;
  errno = 0;
  if (!io_png_detail::io_png_close_output(&out, written)) {
    int err = written ? errno : write_err;
    if (err == 0) err = EIO;
    refuse(error, err == ENOMEM ? scalon_no_memory : scalon_cannot_write, "write", fname,
           std::strerror(err));
    return -1;
  }
  succeed(error);
  return 0;
}

namespace {

// An input opened for the readers: a stream that can be examined by
// seeking, at its first byte, and the kind its first bytes tell. A pipe, a
// FIFO or a terminal is first copied: a PNG stream chunk by chunk within
// the PNG reader's bounds (png/stream_input.cpp), any other kind whole,
// into an unlinked temporary file in TMPDIR (else /tmp).
struct input {
  FILE *fp = nullptr;
  bool owned = false;    // fp is closed by close_input
  bool copied = false;   // fp is a temporary copy
  scalon_image_kind kind = scalon_kind_unknown;
};

void close_input(input *in) {
  if (in->fp != nullptr && in->owned) std::fclose(in->fp);
  in->fp = nullptr;
}

// The reason of a record whose text quotes another name, with fname.
void requote(scalon_error *error, const char *verb, const char *fname) {
  if (error == nullptr) return;
  const char *why = std::strstr(error->text, "\": ");
  char reason[256];
  std::snprintf(reason, sizeof reason, "%s", why != nullptr ? why + 3 : "cannot be read");
  refuse(error, error->status, verb, fname, reason);
}

// The record of a call that quotes no name (scalon_image_alloc), with the
// line of a file call: "could not VERB "NAME": TEXT".
void requote_plain(scalon_error *error, const char *verb, const char *fname) {
  if (error == nullptr) return;
  char reason[256];
  std::snprintf(reason, sizeof reason, "%s", error->text);
  refuse(error, error->status, verb, fname, reason);
}

// A new unlinked temporary file, for the copy of a stream.
FILE *temporary_file(int *err) {
  const char *dir = std::getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  char path[4096];
  if (std::snprintf(path, sizeof path, "%s/.scalon-input-XXXXXX", dir) >= static_cast<int>(sizeof path)) {
    *err = ENAMETOOLONG;
    return nullptr;
  }
  const int fd = mkstemp(path);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  unlink(path);
  FILE *fp = fdopen(fd, "w+b");
  if (fp == nullptr) {
    *err = errno;
    close(fd);
  }
  return fp;
}

// The largest stream of another kind than PNG copied from a pipe.
constexpr std::uint64_t max_stream_copy = std::uint64_t{16} << 30;

int open_input(const char *fname, input *in, scalon_error *error) {
  if (fname == nullptr) {
    refuse(error, scalon_file_not_found, "read", fname, std::strerror(ENOENT));
    return -1;
  }
  const bool is_std = io_png_detail::io_png_is_std(fname);
  FILE *fp = is_std ? stdin : std::fopen(fname, "rb");
  if (fp == nullptr) {
    const int err = errno;
    refuse(error, err == ENOENT ? scalon_file_not_found : scalon_cannot_read, "read", fname,
           std::strerror(err));
    return -1;
  }
  struct stat st;
  const bool regular = fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode);
  if (!regular && fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!is_std) std::fclose(fp);
    refuse(error, scalon_cannot_read, "read", fname, std::strerror(EISDIR));
    return -1;
  }
  unsigned char first[16];
  if (regular || io_png_detail::io_png_seekable(fp)) {
    errno = 0;
    const std::size_t got = std::fread(first, 1, sizeof first, fp);
    if (got < sizeof first && std::ferror(fp)) {
      const int err = errno != 0 ? errno : EIO;
      if (!is_std) std::fclose(fp);
      refuse(error, scalon_cannot_read, "read", fname, std::strerror(err));
      return -1;
    }
    in->kind = scalon_image_sniff(first, got);
    if (in->kind == scalon_kind_unknown || fseeko(fp, 0, SEEK_SET) != 0) {
      if (!is_std) std::fclose(fp);
      refuse(error, scalon_not_png, "read", fname, not_read_text());
      return -1;
    }
    in->fp = fp;
    in->owned = !is_std;
    return 0;
  }
  // A stream: its first bytes decide how it is copied.
  unsigned char sig[io_png_detail::io_png_sig_bytes];
  const std::size_t got = std::fread(sig, 1, sizeof sig, fp);
  int err = 0;
  FILE *tmp = nullptr;
  if (got == sizeof sig && std::memcmp(sig, "\x89PNG", 4) == 0) {
    io_png_detail::io_png_stream_copy c{nullptr, 0, nullptr, nullptr, nullptr};
    const bool copied = io_png_detail::io_png_buffer_stream(fp, sig, sizeof sig, &c);
    const int copy_err = errno;
    if (!is_std) std::fclose(fp);
    if (!copied) {
      // The same reason as the file would give (a bad chunk, its CRC, a
      // full disk named as such).
      char why[192];
      const scalon_status status = io_png_detail::io_png_copy_failure(copy_err, c, why, sizeof why);
      refuse(error, status, "read", fname, why);
      return -1;
    }
    if (c.file != nullptr) {
      tmp = c.file;
    } else {
      tmp = temporary_file(&err);
      if (tmp != nullptr && (std::fwrite(c.buf, 1, c.len, tmp) != c.len || std::fflush(tmp) != 0)) {
        err = errno != 0 ? errno : EIO;
        std::fclose(tmp);
        tmp = nullptr;
      }
      std::free(c.buf);
    }
  } else {
    tmp = temporary_file(&err);
    std::uint64_t total = got;
    bool ok = tmp != nullptr && std::fwrite(sig, 1, got, tmp) == got;
    unsigned char block[65536];
    std::size_t n;
    while (ok && (n = std::fread(block, 1, sizeof block, fp)) > 0) {
      total += n;
      ok = total <= max_stream_copy && std::fwrite(block, 1, n, tmp) == n;
    }
    if (ok && std::ferror(fp)) ok = false;
    if (ok && std::fflush(tmp) != 0) ok = false;
    if (!ok && tmp != nullptr) {
      err = total > max_stream_copy ? EFBIG : errno != 0 ? errno : EIO;
      std::fclose(tmp);
      tmp = nullptr;
    }
    if (!is_std) std::fclose(fp);
  }
  if (tmp == nullptr) {
    char why[200];
    const char *dir = std::getenv("TMPDIR");
    if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
    if (err == ENOSPC)
      std::snprintf(why, sizeof why, "no space left on %.100s while writing the stream's temporary copy",
                    dir);
    else
      std::snprintf(why, sizeof why, "%s while copying the stream to a temporary file",
                    std::strerror(err != 0 ? err : EIO));
    refuse(error, scalon_cannot_read, "read", fname, why);
    return -1;
  }
  std::rewind(tmp);
  const std::size_t head = std::fread(first, 1, sizeof first, tmp);
  in->kind = scalon_image_sniff(first, head);
  std::rewind(tmp);
  if (in->kind == scalon_kind_unknown) {
    std::fclose(tmp);
    refuse(error, scalon_not_png, "read", fname, not_read_text());
    return -1;
  }
  in->fp = tmp;
  in->owned = true;
  in->copied = true;
  return 0;
}

int read_kind(const char *fname, FILE *fp, scalon_image_kind kind, scalon_image *image,
              scalon_error *error) {
  switch (kind) {
    case scalon_kind_png: return read_png(fname, fp, image, error);
    case scalon_kind_tiff: return read_tiff(fname, fp, image, error);
    case scalon_kind_npy: return read_npy(fname, fp, image, error);
    case scalon_kind_jpeg: return read_jpeg(fname, fp, image, error);
    case scalon_kind_pnm: return read_pnm(fname, fp, image, error);
    case scalon_kind_unknown: break;
  }
  refuse(error, scalon_not_png, "read", fname, not_read_text());
  return -1;
}

// The grey planes of an image, every page: luma of the samples in double,
// rounded once to float, then the sample type's conversion (u8 / 255, u16
// / 65535 in float); one channel (with or without alpha) is taken as it is.
int grey_of(const scalon_image *full, scalon_image *grey, const char *fname,
            scalon_error *error) {
  if (scalon_image_alloc(grey, full->width, full->height, 1, full->pages, scalon_sample_f32,
                         error) != 0) {
    requote_plain(error, "read", fname);
    return -1;
  }
  const std::size_t n = scalon_plane_samples(full->width, full->height) *
                        static_cast<std::size_t>(full->pages);
  const std::size_t c = static_cast<std::size_t>(full->channels);
  float *dst = static_cast<float *>(grey->data);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = i * c;
    if (c < 3) {
      dst[i] = level_to_float(full, at);
      continue;
    }
    double r = 0, g = 0, b = 0;
    switch (full->sample) {
      case scalon_sample_u8: {
        const unsigned char *s = static_cast<const unsigned char *>(full->data) + at;
        r = s[0], g = s[1], b = s[2];
        break;
      }
      case scalon_sample_u16: {
        const std::uint16_t *s = static_cast<const std::uint16_t *>(full->data) + at;
        r = s[0], g = s[1], b = s[2];
        break;
      }
      case scalon_sample_f32: {
        const float *s = static_cast<const float *>(full->data) + at;
        r = s[0], g = s[1], b = s[2];
        break;
      }
      case scalon_sample_f64: {
        const double *s = static_cast<const double *>(full->data) + at;
        r = s[0], g = s[1], b = s[2];
        break;
      }
    }
    const float luma = static_cast<float>(0.299 * r + 0.587 * g + 0.114 * b);
    dst[i] = full->sample == scalon_sample_u8    ? luma / 255.0f
             : full->sample == scalon_sample_u16 ? luma / 65535.0f
                                                 : luma;
  }
  return 0;
}

// A copy of the image in another sample type, through each sample's float
// value and the output level rule of the new type.
int convert(const scalon_image *image, scalon_sample_type sample, scalon_image *out,
            const char *fname, scalon_error *error) {
  if (scalon_image_alloc(out, image->width, image->height, image->channels, image->pages, sample,
                         error) != 0) {
    requote_plain(error, "write", fname);
    return -1;
  }
  out->resolution_unit = image->resolution_unit;
  out->x_resolution = image->x_resolution;
  out->y_resolution = image->y_resolution;
  const std::size_t n = scalon_plane_samples(image->width, image->height) *
                        static_cast<std::size_t>(image->channels) *
                        static_cast<std::size_t>(image->pages);
  for (std::size_t i = 0; i < n; ++i) {
    const float v = level_to_float(image, i);
    switch (sample) {
      case scalon_sample_u8: static_cast<unsigned char *>(out->data)[i] = quantize8(v); break;
      case scalon_sample_u16: static_cast<std::uint16_t *>(out->data)[i] = quantize16(v); break;
      case scalon_sample_f32: static_cast<float *>(out->data)[i] = v; break;
      case scalon_sample_f64: static_cast<double *>(out->data)[i] = v; break;
    }
  }
  return 0;
}

const char *format_word(scalon_image_format f) {
  switch (f) {
    case scalon_format_png: return "PNG";
    case scalon_format_tiff: return "TIFF";
    case scalon_format_npy: return "NPY";
    case scalon_format_auto: break;
  }
  return "none";
}

}  // namespace

}  // namespace scalon_formats

using namespace scalon_formats;

extern "C" {

void scalon_image_init(scalon_image *image) {
  if (image == nullptr) return;
  std::memset(image, 0, sizeof *image);
  image->pages = 1;
  image->sample = scalon_sample_u8;
}

void scalon_image_free(scalon_image *image) {
  if (image == nullptr) return;
  std::free(image->data);
  scalon_image_init(image);
}

int scalon_image_alloc(scalon_image *image, int width, int height, int channels, int pages,
                       scalon_sample_type sample, scalon_error *error) {
  scalon_image_init(image);
  std::size_t bytes = 0;
  if (!image_bytes(width, height, channels, pages, sample, &bytes)) {
    if (error != nullptr) {
      error->status = scalon_bad_size;
      std::snprintf(error->text, sizeof error->text,
                    "no image of %d x %d pixels, %d channels, %d pages of %s samples", width,
                    height, channels, pages, scalon_sample_name(sample));
    }
    return -1;
  }
  void *data = std::calloc(bytes, 1);
  if (data == nullptr) {
    if (error != nullptr) {
      error->status = scalon_no_memory;
      std::snprintf(error->text, sizeof error->text, "out of memory");
    }
    return -1;
  }
  image->width = width;
  image->height = height;
  image->channels = channels;
  image->pages = pages;
  image->sample = sample;
  image->data = data;
  image->bits = 8 * static_cast<int>(sample);
  succeed(error);
  return 0;
}

// The one table of kinds: the magic bytes that start a file of each kind.
scalon_image_kind scalon_image_sniff(const unsigned char *b, size_t n) {
  static const struct {
    const char *magic;
    std::size_t len;
    scalon_image_kind kind;
  } table[] = {
      {"\x89PNG\r\n\x1a\n", 8, scalon_kind_png},
      {"II*\0", 4, scalon_kind_tiff},
      {"MM\0*", 4, scalon_kind_tiff},
      {"II+\0", 4, scalon_kind_tiff},   // BigTIFF
      {"MM\0+", 4, scalon_kind_tiff},
      {"\x93NUMPY", 6, scalon_kind_npy},
      {"\xff\xd8\xff", 3, scalon_kind_jpeg},
  };
  if (b == nullptr) return scalon_kind_unknown;
  for (const auto &t : table)
    if (n >= t.len && std::memcmp(b, t.magic, t.len) == 0) return t.kind;
  // PNM: "P2", "P3", "P5" or "P6" followed by white space.
  if (n >= 3 && b[0] == 'P' && (b[1] == '2' || b[1] == '3' || b[1] == '5' || b[1] == '6') &&
      (b[2] == ' ' || b[2] == '\t' || b[2] == '\n' || b[2] == '\r' || b[2] == '#'))
    return scalon_kind_pnm;
  return scalon_kind_unknown;
}

const char *scalon_image_kind_name(scalon_image_kind kind) {
  switch (kind) {
    case scalon_kind_png: return "PNG";
    case scalon_kind_tiff: return "TIFF";
    case scalon_kind_npy: return "NPY";
    case scalon_kind_jpeg: return "JPEG";
    case scalon_kind_pnm: return "PNM";
    case scalon_kind_unknown: break;
  }
  return "unknown";
}

const char *scalon_sample_name(int sample) {
  switch (sample) {
    case scalon_sample_u8: return "u8";
    case scalon_sample_u16: return "u16";
    case scalon_sample_f32: return "f32";
    case scalon_sample_f64: return "f64";
  }
  return "";
}

scalon_image_format scalon_image_format_from_extension(const char *fname) {
  if (fname == nullptr) return scalon_format_auto;
  const char *slash = std::strrchr(fname, '/');
  const char *base = slash != nullptr ? slash + 1 : fname;
  const char *dot = std::strrchr(base, '.');
  if (dot == nullptr) return scalon_format_auto;
  if (strcasecmp(dot, ".png") == 0) return scalon_format_png;
  if (strcasecmp(dot, ".tif") == 0 || strcasecmp(dot, ".tiff") == 0) return scalon_format_tiff;
  if (strcasecmp(dot, ".npy") == 0) return scalon_format_npy;
  return scalon_format_auto;
}

int scalon_image_format_from_name(const char *name, scalon_image_format *format, int *sample) {
  static const struct {
    const char *name;
    scalon_image_format format;
    int sample;
  } names[] = {{"png", scalon_format_png, 0},
               {"png8", scalon_format_png, scalon_sample_u8},
               {"png16", scalon_format_png, scalon_sample_u16},
               {"tiff", scalon_format_tiff, 0},
               {"npy", scalon_format_npy, 0}};
  if (name == nullptr || format == nullptr) return -1;
  for (const auto &n : names)
    if (std::strcmp(name, n.name) == 0) {
      *format = n.format;
      if (sample != nullptr) *sample = n.sample;
      return 0;
    }
  return -1;
}

const char *scalon_image_format_extension(scalon_image_format format) {
  switch (format) {
    case scalon_format_png: return ".png";
    case scalon_format_tiff: return ".tif";
    case scalon_format_npy: return ".npy";
    case scalon_format_auto: break;
  }
  return "";
}

int scalon_image_read(const char *fname, scalon_image *image, scalon_error *error) {
  scalon_image_init(image);
  input in;
  if (open_input(fname, &in, error) != 0) return -1;
  const int result = read_kind(fname, in.fp, in.kind, image, error);
  close_input(&in);
  return result;
}

int scalon_image_read_grey(const char *fname, scalon_image *image, scalon_error *error) {
  return scalon_image_read_with_grey(fname, nullptr, image, error);
}

int scalon_image_read_with_grey(const char *fname, scalon_image *full_out, scalon_image *grey,
                                scalon_error *error) {
  scalon_image *const image = grey;
  scalon_image_init(image);
  if (full_out != nullptr) scalon_image_init(full_out);
  input in;
  if (open_input(fname, &in, error) != 0) return -1;
  scalon_image full;
  scalon_image_init(&full);
  int result = read_kind(fname, in.fp, in.kind, &full, error);
  if (result == 0 && full.kind == scalon_kind_png && full.bits <= 8) {
    // Exactly the eight programs' plane, from the same bytes (the copy of
    // a pipe is read through its descriptor).
    char path[64];
    const char *name = fname;
    if (in.copied) {
      std::snprintf(path, sizeof path, "/proc/self/fd/%d", fileno(in.fp));
      name = path;
    }
    int w = 0, h = 0;
    float *plane = read_image_to_gray_with(name, &w, &h, error);
    if (plane == nullptr) {
      if (in.copied) requote(error, "read", fname);
      result = -1;
    } else {
      image->width = w;
      image->height = h;
      image->channels = 1;
      image->pages = 1;
      image->sample = scalon_sample_f32;
      image->data = plane;
    }
  } else if (result == 0) {
    result = grey_of(&full, image, fname, error);
  }
  if (result == 0) {
    image->kind = full.kind;
    image->bits = full.bits;
    image->palette = full.palette;
    image->resolution_unit = full.resolution_unit;
    image->x_resolution = full.x_resolution;
    image->y_resolution = full.y_resolution;
    succeed(error);
    if (full_out != nullptr) {
      *full_out = full;
      scalon_image_init(&full);
    }
  }
  scalon_image_free(&full);
  close_input(&in);
  return result;
}

int scalon_image_write(const char *fname, const scalon_image *image,
                       const scalon_write_options *options, scalon_error *error) {
  scalon_image_format format = options != nullptr ? options->format : scalon_format_auto;
  int sample = options != nullptr ? options->sample : 0;
  std::size_t bytes = 0;
  if (fname == nullptr || image == nullptr || image->data == nullptr ||
      !image_bytes(image->width, image->height, image->channels, image->pages, image->sample,
                   &bytes)) {
    refuse(error, scalon_bad_size, "write", fname, "no image of that shape or sample type");
    return -1;
  }
  const bool is_std = fname[0] == '-' && fname[1] == '\0';
  const scalon_image_format named = is_std ? scalon_format_auto
                                           : scalon_image_format_from_extension(fname);
  if (format == scalon_format_auto) format = named;
  if (format == scalon_format_auto) {
    refuse(error, scalon_cannot_write, "write", fname,
           "no format given and none told by the name's extension (.png, .tif, .tiff, .npy)");
    return -1;
  }
  if (named != scalon_format_auto && named != format) {
    char why[96];
    std::snprintf(why, sizeof why, "the name's extension asks for %s, not %s",
                  format_word(named), format_word(format));
    refuse(error, scalon_cannot_write, "write", fname, why);
    return -1;
  }
  if (sample != 0 && sample != scalon_sample_u8 && sample != scalon_sample_u16 &&
      sample != scalon_sample_f32 && sample != scalon_sample_f64) {
    refuse(error, scalon_bad_size, "write", fname, "no such sample type");
    return -1;
  }
  const int level = options != nullptr ? options->compression : -1;
  if (level < -1 || level > IO_PNG_LEVEL_FAST) {
    refuse(error, scalon_bad_size, "write", fname, "compression level must be 0 to 9 or fast");
    return -1;
  }
  if (level != -1 && format != scalon_format_png) {
    refuse(error, scalon_cannot_write, "write", fname,
           "a compression level is for PNG files only");
    return -1;
  }
  if (format == scalon_format_png) {
    if (image->pages > 1) {
      refuse(error, scalon_cannot_write, "write", fname,
             "a PNG file holds one page, not a stack (write TIFF or .npy)");
      return -1;
    }
    if (sample == 0)
      sample = image->sample == scalon_sample_u16 ? scalon_sample_u16 : scalon_sample_u8;
    if (sample != scalon_sample_u8 && sample != scalon_sample_u16) {
      refuse(error, scalon_cannot_write, "write", fname, "a PNG file holds 8 or 16 bits a sample");
      return -1;
    }
  }
  if (sample == 0) sample = image->sample;
  scalon_image converted;
  scalon_image_init(&converted);
  const scalon_image *out = image;
  if (sample != image->sample) {
    if (convert(image, static_cast<scalon_sample_type>(sample), &converted, fname, error) != 0)
      return -1;
    out = &converted;
  }
  int result = -1;
  switch (format) {
    case scalon_format_png: result = write_png_image(fname, out, level, error); break;
    case scalon_format_tiff: result = write_tiff_image(fname, out, error); break;
    case scalon_format_npy: result = write_npy_image(fname, out, error); break;
    case scalon_format_auto: break;
  }
  scalon_image_free(&converted);
  return result;
}

}  // extern "C"
