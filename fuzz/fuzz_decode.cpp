// Fuzz target: arbitrary bytes as a PNG file, read by the reader with the
// fast decoder and by the reader with libpng alone, which must agree in
// every form (bytes and floats, alpha kept and stripped, and the programs'
// grey plane): the same success or failure, sizes, errno, status and text
// of the error record, and the same samples bit for bit. The fast decoder declines what it does not
// fully understand; a file it takes where libpng refuses or reports
// something, or samples of its own, is a finding.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "png/io_png_internal.h"

namespace {

struct Read {
  void *p = nullptr;
  std::size_t nx = 7, ny = 7, nc = 7;
  int err = 0;
  scalon_error e{};
};

Read read(const char *name, bool f32, bool strip, bool fast) {
  Read r;
  errno = 0;
  if (f32)
    r.p = io_png_detail::io_png_read_f32_using(name, &r.nx, &r.ny, &r.nc, strip, &r.e, fast);
  else
    r.p = io_png_detail::io_png_read_u8_using(name, &r.nx, &r.ny, &r.nc, strip, &r.e, fast);
  r.err = errno;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string &path = scalon_fuzz::scratch_file("fuzz_decode");
  scalon_fuzz::write_bytes(path, data, size);
  for (int form = 0; form < 4; ++form) {
    const bool f32 = form & 1, strip = form & 2;
    Read fast = read(path.c_str(), f32, strip, true);
    Read slow = read(path.c_str(), f32, strip, false);
    FUZZ_CHECK((fast.p != nullptr) == (slow.p != nullptr));
    FUZZ_CHECK(fast.nx == slow.nx && fast.ny == slow.ny && fast.nc == slow.nc);
    FUZZ_CHECK(fast.e.status == slow.e.status);
    FUZZ_CHECK(std::strcmp(fast.e.text, slow.e.text) == 0);
    if (slow.p == nullptr) {
      FUZZ_CHECK(fast.err == slow.err);
    } else {
      const std::size_t bytes = fast.nx * fast.ny * fast.nc * (f32 ? sizeof(float) : 1);
      FUZZ_CHECK(std::memcmp(fast.p, slow.p, bytes) == 0);
    }
    std::free(fast.p);
    std::free(slow.p);
  }
  // The programs' grey plane, which the fast decoder makes from its rows.
  scalon_error fe{}, se{};
  int fw = -1, fh = -1, sw = -1, shh = -1;
  float *fg = io_png_detail::read_image_to_gray_using(path.c_str(), &fw, &fh, &fe, true);
  float *sg = io_png_detail::read_image_to_gray_using(path.c_str(), &sw, &shh, &se, false);
  FUZZ_CHECK((fg != nullptr) == (sg != nullptr));
  FUZZ_CHECK(fw == sw && fh == shh && fe.status == se.status);
  FUZZ_CHECK(std::strcmp(fe.text, se.text) == 0);
  if (fg != nullptr)
    FUZZ_CHECK(std::memcmp(fg, sg, static_cast<std::size_t>(fw) * static_cast<std::size_t>(fh) *
                                       sizeof(float)) == 0);
  std::free(fg);
  std::free(sg);
  return 0;
}
