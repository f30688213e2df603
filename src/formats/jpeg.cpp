// JPEG files as 8-bit images of image_file.h, over libjpeg-turbo: grey
// stays one channel, colour is decoded to RGB; CMYK and YCCK are refused.
//
// The decoder's error exit jumps back to read_jpeg's return point, which
// owns no object with a destructor: the image block it frees then is a
// volatile local, null before the setjmp call. libjpeg's messages go into
// the record only. A header claiming more pixels than its data could hold
// is refused before decoding (every block takes at least a bit), and rows
// are decoded into a block grown by doubling as they arrive, so that a
// file that ends early is refused at its end.
#include "formats/formats_internal.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>
#include <sys/stat.h>

#include "checked.h"

namespace scalon_formats {

namespace {

struct jpeg_failure {
  jpeg_error_mgr mgr;
  std::jmp_buf back;
  bool truncated;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
  jpeg_failure *f = reinterpret_cast<jpeg_failure *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, f->message);
  std::longjmp(f->back, 1);
}
// Warnings are dropped, but the end of the data before the image's last
// row is remembered: libjpeg then fills the rest with grey.
void on_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF)
    reinterpret_cast<jpeg_failure *>(cinfo->err)->truncated = true;
}

}  // namespace

int read_jpeg(const char *fname, FILE *fp, scalon_image *image, scalon_error *error) {
  jpeg_decompress_struct cinfo;
  jpeg_failure failure;
  cinfo.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = on_error;
  failure.mgr.emit_message = on_message;
  failure.message[0] = '\0';
  failure.truncated = false;
  unsigned char *volatile data = nullptr;
  volatile std::size_t cap = 0;
  if (setjmp(failure.back)) {
    jpeg_destroy_decompress(&cinfo);
    std::free(data);
    refuse(error, scalon_not_png, "read", fname, failure.message);
    return -1;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, fp);
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    jpeg_destroy_decompress(&cinfo);
    refuse(error, scalon_not_png, "read", fname, "a CMYK JPEG file is not read");
    return -1;
  }
  // Every 8 x 8 block of every component takes at least one bit of the
  // file (its DC code), so a header claiming more blocks than eight times
  // the file's bytes cannot be whole: refused before the decoder sets up
  // its buffers (a progressive file's coefficients are held whole).
  struct stat st;
  if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode)) {
    std::uint64_t blocks = 0;
    for (int c = 0; c < cinfo.num_components; ++c)
      blocks += std::uint64_t{cinfo.comp_info[c].width_in_blocks} *
                cinfo.comp_info[c].height_in_blocks;
    if (blocks > 8 * static_cast<std::uint64_t>(st.st_size)) {
      jpeg_destroy_decompress(&cinfo);
      refuse(error, scalon_not_png, "read", fname, "the image's data cannot be in the file");
      return -1;
    }
  }
  cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const int channels = cinfo.output_components;
  std::size_t bytes = 0;
  if (cinfo.output_width > 0x7fffffffu || cinfo.output_height > 0x7fffffffu ||
      !image_bytes(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height),
                   channels, 1, 1, &bytes)) {
    jpeg_destroy_decompress(&cinfo);
    refuse(error, scalon_bad_size, "read", fname, "image too large for int sizes");
    return -1;
  }
  const std::size_t row = std::size_t{cinfo.output_width} * static_cast<std::size_t>(channels);
  // Rows stop at the end of the data: libjpeg would give grey for the
  // rest of a header's claim.
  while (cinfo.output_scanline < cinfo.output_height && !failure.truncated) {
    const std::size_t need = (std::size_t{cinfo.output_scanline} + 1) * row;
    if (need > cap) {
      std::size_t to = cap < 65536 ? 65536 : cap;
      while (to < need)
        if (!scalon_checked_mul(to, 2, &to)) to = need;
      if (to > bytes) to = bytes;
      unsigned char *p = static_cast<unsigned char *>(std::realloc(data, to));
      if (p == nullptr) {
        jpeg_destroy_decompress(&cinfo);
        std::free(data);
        refuse(error, scalon_no_memory, "read", fname, "out of memory");
        return -1;
      }
      data = p;
      cap = to;
    }
    JSAMPROW r = data + std::size_t{cinfo.output_scanline} * row;
    jpeg_read_scanlines(&cinfo, &r, 1);
  }
  // A file cut short gives libjpeg's warning and grey rows; it is refused
  // as damaged rather than read as a part.
  const bool short_data = failure.truncated;
  if (!short_data) jpeg_finish_decompress(&cinfo);
  const int width = static_cast<int>(cinfo.output_width);
  const int height = static_cast<int>(cinfo.output_height);
  const int density = cinfo.density_unit;
  const int xd = cinfo.X_density, yd = cinfo.Y_density;
  jpeg_destroy_decompress(&cinfo);
  if (short_data) {
    std::free(data);
    refuse(error, scalon_not_png, "read", fname, "damaged or truncated JPEG data");
    return -1;
  }
  scalon_image_init(image);
  image->width = width;
  image->height = height;
  image->channels = channels;
  image->sample = scalon_sample_u8;
  image->kind = scalon_kind_jpeg;
  image->bits = 8;
  if (xd > 0 && yd > 0 && (density != 0 || xd != 1 || yd != 1)) {
    image->resolution_unit = density == 1   ? scalon_resolution_inch
                             : density == 2 ? scalon_resolution_centimetre
                                            : scalon_resolution_aspect;
    image->x_resolution = xd;
    image->y_resolution = yd;
  }
  image->data = data;
  succeed(error);
  return 0;
}

}  // namespace scalon_formats
