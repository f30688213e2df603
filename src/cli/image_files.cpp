// The scalon command's image files: which reader a file goes to, which
// writer a format goes to, and the plain whole-file output of the float
// formats.
#include "cli/image_files.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include <scalon/lib_io_scalon.h>
#include "png/io_png_internal.h"

namespace scalon_cmd {

void refuse(scalon_error *error, scalon_status status, const char *verb, const char *fname,
            const char *why) {
  error->status = status;
  // A text longer than the record is cut.
  if (std::snprintf(error->text, sizeof error->text, "could not %s \"%.160s\": %s", verb,
                    fname != nullptr ? fname : "(null)", why) < 0)
    error->text[0] = '\0';
}

void succeed(scalon_error *error) {
  error->status = scalon_ok;
  error->text[0] = '\0';
}

namespace {

// The PNG header fields read_plane needs: bit depth and colour type of the
// IHDR chunk that follows the signature. False when the first bytes are
// not a PNG signature and an IHDR chunk (the PNG reader then says why).
bool png_header(const unsigned char *b, std::size_t n, int *depth, int *color) {
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (n < 33 || std::memcmp(b, sig, 8) != 0 || std::memcmp(b + 12, "IHDR", 4) != 0) return false;
  *depth = b[24];
  *color = b[25];
  return true;
}

void fill_png_header(image_header *header, int depth, int color) {
  header->kind = "PNG";
  header->bits = depth;
  header->full_precision = depth == 16;
  switch (color) {
    case PNG_COLOR_TYPE_GRAY: header->channels = 1; header->sample = "grey"; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: header->channels = 2; header->sample = "grey+alpha"; break;
    case PNG_COLOR_TYPE_RGB: header->channels = 3; header->sample = "RGB"; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: header->channels = 4; header->sample = "RGBA"; break;
    default: header->channels = 1; header->sample = "palette"; header->full_precision = false;
  }
}

}  // namespace

namespace {

// Standard input, a pipe or a FIFO cannot be looked at twice: the PNG
// stream is copied (chunk by chunk, within the same bounds as the 8-bit
// reader's copy of a pipe) into an unnamed temporary file, which is then
// read as a regular file; the record quotes the name given.
float *read_stream_plane(const char *fname, int *w, int *h, image_header *header,
                         scalon_error *error) {
  const bool is_std = io_png_detail::io_png_is_std(fname);
  FILE *fp = is_std ? stdin : std::fopen(fname, "rb");
  if (fp == nullptr) {
    const int err = errno;
    refuse(error, err == ENOENT ? scalon_file_not_found : scalon_cannot_read, "read", fname,
           std::strerror(err));
    return nullptr;
  }
  unsigned char sig[io_png_detail::io_png_sig_bytes];
  io_png_detail::io_png_stream_copy copy{nullptr, 0, nullptr, nullptr, nullptr};
  const bool png = std::fread(sig, 1, sizeof sig, fp) == sizeof sig &&
                   png_sig_cmp(sig, 0, sizeof sig) == 0;
  const bool got = png && io_png_detail::io_png_buffer_stream(fp, sig, sizeof sig, &copy);
  const int copy_err = errno;
  if (!is_std) std::fclose(fp);
  if (!got) {
    if (!png) {
      refuse(error, scalon_not_png, "read", fname, "not a PNG file");
    } else {
      char why[192];
      const scalon_status status = io_png_detail::io_png_copy_failure(copy_err, copy, why, sizeof why);
      refuse(error, status, "read", fname, why);
    }
    return nullptr;
  }
  // The copy is a temporary file already beyond a few MiB; a smaller one
  // in memory goes to one (in TMPDIR), so that every reader can take it by
  // its name.
  FILE *tmp = copy.file;
  if (tmp == nullptr) {
    errno = 0;
    tmp = io_png_detail::io_png_temporary_file(&copy.folder);
    const bool copied = tmp != nullptr && std::fwrite(copy.buf, 1, copy.len, tmp) == copy.len &&
                        std::fflush(tmp) == 0;
    const int err = errno != 0 ? errno : EIO;
    std::free(copy.buf);
    if (!copied) {
      if (tmp != nullptr) std::fclose(tmp);
      char why[192];
      const scalon_status status = io_png_detail::io_png_copy_failure(err, copy, why, sizeof why);
      refuse(error, status == scalon_not_png ? scalon_cannot_read : status, "read", fname, why);
      return nullptr;
    }
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fileno(tmp));
  float *plane = read_plane(path, w, h, header, error);
  std::fclose(tmp);
  if (plane == nullptr) {
    // The reason, after the quoted temporary name, with the name given.
    const char *why = std::strstr(error->text, "\": ");
    const std::string reason = why != nullptr ? why + 3 : "cannot be read";
    refuse(error, error->status, "read", fname, reason.c_str());
  }
  return plane;
}

}  // namespace

float *read_plane(const char *fname, int *w, int *h, image_header *header,
                  scalon_error *error) {
  struct stat st;
  if (io_png_detail::io_png_is_std(fname) ||
      (stat(fname, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode))))
    return read_stream_plane(fname, w, h, header, error);
  const bool regular = stat(fname, &st) == 0 && S_ISREG(st.st_mode);
  unsigned char first[33];
  std::size_t got = 0;
  if (regular) {
    FILE *fp = std::fopen(fname, "rb");
    if (fp != nullptr) {
      got = std::fread(first, 1, sizeof first, fp);
      std::fclose(fp);
    }
  }
  int depth = 0, color = 0;
  if (got >= 4 && (std::memcmp(first, "II*\0", 4) == 0 || std::memcmp(first, "MM\0*", 4) == 0 ||
                   std::memcmp(first, "II+\0", 4) == 0 || std::memcmp(first, "MM\0+", 4) == 0))
    return read_tiff(fname, w, h, header, error);
  if (got >= 6 && std::memcmp(first, "\x93NUMPY", 6) == 0)
    return read_npy(fname, w, h, header, error);
  const bool png = png_header(first, got, &depth, &color);
  if (png && depth == 16) {
    float *plane = read_png16_gray(fname, w, h, error);
    if (plane != nullptr && header != nullptr) fill_png_header(header, depth, color);
    return plane;
  }
  // The eight programs' reader, with its texts for whatever is not a
  // readable PNG file (a missing file, a folder, a foreign one).
  int pw = 0, ph = 0;
  float *plane = read_image_to_gray_with(fname, &pw, &ph, error);
  if (plane == nullptr) return nullptr;
  if (header != nullptr) fill_png_header(header, depth, color);
  *w = pw;
  *h = ph;
  return plane;
}

bool format_from_name(const char *name, format *f) {
  static const struct { const char *name; format f; } names[] = {
      {"png8", format::png8}, {"png16", format::png16}, {"tiff", format::tiff},
      {"npy", format::npy}};
  for (const auto &n : names)
    if (std::strcmp(name, n.name) == 0) {
      *f = n.f;
      return true;
    }
  return false;
}

bool format_from_extension(const char *fname, format *f) {
  const char *slash = std::strrchr(fname, '/');
  const char *base = slash != nullptr ? slash + 1 : fname;
  const char *dot = std::strrchr(base, '.');
  if (dot == nullptr) return false;
  if (strcasecmp(dot, ".png") == 0) *f = format::png8;
  else if (strcasecmp(dot, ".tif") == 0 || strcasecmp(dot, ".tiff") == 0) *f = format::tiff;
  else if (strcasecmp(dot, ".npy") == 0) *f = format::npy;
  else return false;
  return true;
}

const char *format_extension(format f) {
  switch (f) {
    case format::png8:
    case format::png16: return ".png";
    case format::tiff: return ".tif";
    case format::npy: return ".npy";
  }
  return "";
}

const char *format_name(format f) {
  switch (f) {
    case format::png8: return "png8";
    case format::png16: return "png16";
    case format::tiff: return "tiff";
    case format::npy: return "npy";
  }
  return "";
}

unsigned short quantize16(float v) {
  if (std::isnan(v)) return 0;
  // 65535 v in single precision, as the 8-bit writer forms 255 v; then
  // x + 0.5 in double rounded down, so that the largest float below 0.5
  // gives 0.
  const float x = v * 65535.0f;
  const double t = std::floor(static_cast<double>(x) + 0.5);
  if (t < 0.0) return 0;
  if (t > 65535.0) return 65535;
  return static_cast<unsigned short>(t);
}

int write_plane(format f, const char *fname, const float *plane, int w, int h, bool rescaled,
                scalon_error *error) {
  switch (f) {
    case format::png8:
      return rescaled ? printImage_LinearConversion_with(plane, w, h, fname, error)
                      : printImage_with(plane, w, h, fname, error);
    case format::png16: {
      if (!rescaled) return write_png16(fname, plane, w, h, error);
      const std::size_t n = scalon_plane_samples(w, h);
      float *mapped = n != 0 ? static_cast<float *>(std::malloc(n * sizeof(float))) : nullptr;
      if (mapped == nullptr) {
        refuse(error, n != 0 ? scalon_no_memory : scalon_bad_size, "write", fname,
               n != 0 ? "out of memory" : "no plane of that width and height");
        return -1;
      }
      linear_conversion(plane, mapped, static_cast<int>(n));
      const int result = write_png16(fname, mapped, w, h, error);
      std::free(mapped);
      return result;
    }
    case format::tiff: return write_tiff(fname, plane, w, h, error);
    case format::npy: return write_npy(fname, plane, w, h, error);
  }
  refuse(error, scalon_cannot_write, "write", fname, "unknown format");
  return -1;
}

int write_whole_file(const char *fname, const void *head, unsigned long head_len,
                     const void *data, unsigned long data_len, scalon_error *error) {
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
    refuse(error, scalon_cannot_write, "write", fname, std::strerror(err));
    return -1;
  }
  succeed(error);
  return 0;
}

}  // namespace scalon_cmd
