// Fuzz target: arbitrary bytes as a PNG file, read through every public
// reader. Besides crashes, leaks and undefined behaviour it checks what must
// hold for any file: the readers agree on whether the file can be read and on
// its size; a readable file has 1 to 4 channels and at least one pixel; the
// float readers deliver exactly the levels of the 8-bit readers; the colour
// readers give three planes (copies of the grey plane for a grey image); grey
// planes of levels stay in 0..255 and the programs' grey plane in [0, 1];
// and the same bytes through a pipe as standard input (which the reader
// copies into memory chunk by chunk) give the same result as the file.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include <scalon/io_png.h>
#include <scalon/lib_io_scalon.h>

namespace {

// What a Linux pipe holds by default.
constexpr std::size_t kMaxPipe = 65536;

// io_png_read_u8 of "-" with standard input reading the bytes from a pipe.
// The pipe holds all of them at once (at most kMaxPipe), so no writer has to
// run alongside. Standard input is put back afterwards, with
// whatever its buffer still held discarded.
unsigned char *read_u8_through_pipe(const std::uint8_t *data, std::size_t size,
                                    std::size_t *nx, std::size_t *ny, std::size_t *nc) {
  int fds[2];
  FUZZ_CHECK(pipe(fds) == 0);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t k = write(fds[1], data + done, size - done);
    FUZZ_CHECK(k > 0);
    done += static_cast<std::size_t>(k);
  }
  close(fds[1]);
  const int saved = dup(0);
  FUZZ_CHECK(saved >= 0 && dup2(fds[0], 0) == 0);
  close(fds[0]);
  clearerr(stdin);
  unsigned char *img = io_png_read_u8("-", nx, ny, nc);
  while (std::fgetc(stdin) != EOF) {
  }
  clearerr(stdin);
  FUZZ_CHECK(dup2(saved, 0) == 0);
  close(saved);
  return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string &path = scalon_fuzz::scratch_file("fuzz_read");
  scalon_fuzz::write_bytes(path, data, size);
  const char *name = path.c_str();

  std::size_t nx = 0, ny = 0, nc = 0;
  unsigned char *u8 = io_png_read_u8(name, &nx, &ny, &nc);
  std::size_t fx = 0, fy = 0, fc = 0;
  float *f32 = io_png_read_f32(name, &fx, &fy, &fc);
  std::size_t rx = 0, ry = 0;
  unsigned char *u8_rgb = io_png_read_u8_rgb(name, &rx, &ry);
  std::size_t sx = 0, sy = 0;
  float *f32_rgb = io_png_read_f32_rgb(name, &sx, &sy);
  std::size_t gx = 0, gy = 0;
  unsigned char *u8_gray = io_png_read_u8_gray(name, &gx, &gy);
  std::size_t hx = 0, hy = 0;
  float *f32_gray = io_png_read_f32_gray(name, &hx, &hy);
  int w = -1, h = -1;
  float *plane = read_image_to_gray(name, &w, &h);

  // Larger inputs than a pipe can hold are only read as files.
  const bool through_pipe = size <= kMaxPipe;
  std::size_t px = 0, py = 0, pc = 0;
  unsigned char *piped =
      through_pipe ? read_u8_through_pipe(data, size, &px, &py, &pc) : nullptr;

  const bool readable = u8 != nullptr;
  if (through_pipe) FUZZ_CHECK((piped != nullptr) == readable);
  FUZZ_CHECK((f32 != nullptr) == readable);
  FUZZ_CHECK((u8_rgb != nullptr) == readable);
  FUZZ_CHECK((f32_rgb != nullptr) == readable);
  FUZZ_CHECK((u8_gray != nullptr) == readable);
  FUZZ_CHECK((f32_gray != nullptr) == readable);
  FUZZ_CHECK((plane != nullptr) == readable);

  if (!readable) {
    // A failed read leaves the sizes alone (the samples themselves could
    // not have failed to fit for the tiny files of this target).
    FUZZ_CHECK(nx == 0 && ny == 0 && nc == 0 && w == -1 && h == -1);
    FUZZ_CHECK(px == 0 && py == 0 && pc == 0);
  } else {
    FUZZ_CHECK(nx >= 1 && ny >= 1 && nc >= 1 && nc <= 4);
    FUZZ_CHECK(fx == nx && fy == ny && fc == nc);
    if (through_pipe) {
      FUZZ_CHECK(px == nx && py == ny && pc == nc);
      FUZZ_CHECK(std::memcmp(piped, u8, nx * ny * nc) == 0);
    }
    FUZZ_CHECK(rx == nx && ry == ny && sx == nx && sy == ny);
    FUZZ_CHECK(gx == nx && gy == ny && hx == nx && hy == ny);
    FUZZ_CHECK(static_cast<std::size_t>(w) == nx && static_cast<std::size_t>(h) == ny);
    const std::size_t n = nx * ny;
    for (std::size_t i = 0; i < n * nc; ++i) FUZZ_CHECK(f32[i] == static_cast<float>(u8[i]));
    // Without alpha: grey and palette images have one channel, colour three.
    const bool colour = nc >= 3;
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t from = colour ? c : 0;
      for (std::size_t i = 0; i < n; ++i) {
        FUZZ_CHECK(u8_rgb[c * n + i] == u8[from * n + i]);
        FUZZ_CHECK(f32_rgb[c * n + i] == f32[from * n + i]);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!colour) {
        FUZZ_CHECK(u8_gray[i] == u8[i]);
        FUZZ_CHECK(f32_gray[i] == f32[i]);
      }
      FUZZ_CHECK(f32_gray[i] >= 0.0f && f32_gray[i] <= 255.0f);
      FUZZ_CHECK(plane[i] >= 0.0f && plane[i] <= 1.0f);
    }
  }
  std::free(u8);
  std::free(piped);
  std::free(f32);
  std::free(u8_rgb);
  std::free(f32_rgb);
  std::free(u8_gray);
  std::free(f32_gray);
  std::free(plane);
  return 0;
}
