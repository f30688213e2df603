// NumPy .npy files of two dimensions: float32 read bit for bit, uint8 and
// uint16 read as levels (v / 255, v / 65535 in single precision); float32
// written bit for bit, version 1.0, little-endian, C order.
#include "formats/image_files.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

namespace scalon_cmd {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the .npy writer writes host order");

// The value of key 'NAME': in the header dictionary, from after the colon;
// null when absent.
const char *npy_value(const std::string &dict, const char *name) {
  const std::string quoted[2] = {std::string("'") + name + "'", std::string("\"") + name + "\""};
  for (const std::string &q : quoted) {
    const std::size_t at = dict.find(q);
    if (at == std::string::npos) continue;
    std::size_t p = dict.find(':', at + q.size());
    if (p == std::string::npos) return nullptr;
    ++p;
    while (p < dict.size() && dict[p] == ' ') ++p;
    return dict.c_str() + p;
  }
  return nullptr;
}

enum class npy_type { f32, u8, u16 };

}  // namespace

float *read_npy(const char *fname, int *w, int *h, image_header *header, scalon_error *error) {
  FILE *fp = std::fopen(fname, "rb");
  if (fp == nullptr) {
    const int err = errno;
    refuse(error, err == ENOENT ? scalon_file_not_found : scalon_cannot_read, "read", fname,
           std::strerror(err));
    return nullptr;
  }
  unsigned char pre[12];
  std::size_t dict_len = 0, dict_at = 0;
  if (std::fread(pre, 1, 10, fp) == 10 && std::memcmp(pre, "\x93NUMPY", 6) == 0) {
    if (pre[6] == 1) {
      dict_len = pre[8] | (std::size_t{pre[9]} << 8);
      dict_at = 10;
    } else if ((pre[6] == 2 || pre[6] == 3) && std::fread(pre + 10, 1, 2, fp) == 2) {
      dict_len = pre[8] | (std::size_t{pre[9]} << 8) | (std::size_t{pre[10]} << 16) |
                 (std::size_t{pre[11]} << 24);
      dict_at = 12;
    }
  }
  std::string dict;
  if (dict_at != 0 && dict_len > 0 && dict_len < (1u << 20)) {
    dict.resize(dict_len);
    if (std::fread(&dict[0], 1, dict_len, fp) != dict_len) dict.clear();
  }
  const char *descr = npy_value(dict, "descr");
  const char *order = npy_value(dict, "fortran_order");
  const char *shape = npy_value(dict, "shape");
  npy_type type = npy_type::f32;
  bool swap = false, valid = descr != nullptr && order != nullptr && shape != nullptr;
  if (valid) {
    const char q = descr[0];
    const std::string d(descr + 1, std::strcspn(descr + 1, "'\""));
    if ((q != '\'' && q != '"') || d.size() != 3) valid = false;
    else if (d == "<f4") type = npy_type::f32;
    else if (d == ">f4") type = npy_type::f32, swap = true;
    else if (d == "|u1" || d == "<u1" || d == ">u1") type = npy_type::u8;
    else if (d == "<u2") type = npy_type::u16;
    else if (d == ">u2") type = npy_type::u16, swap = true;
    else valid = false;
  }
  const bool fortran = valid && std::strncmp(order, "True", 4) == 0;
  if (valid && !fortran && std::strncmp(order, "False", 5) != 0) valid = false;
  long long dims[2] = {0, 0};
  if (valid) {
    // "(rows, columns)" with an optional trailing comma.
    const char *p = shape;
    int count = 0;
    valid = *p++ == '(';
    while (valid && count < 3) {
      while (*p == ' ') ++p;
      if (*p == ')') break;
      char *end = nullptr;
      errno = 0;
      const long long v = std::strtoll(p, &end, 10);
      if (end == p || errno != 0 || v < 0) {
        valid = false;
        break;
      }
      if (count < 2) dims[count] = v;
      ++count;
      p = end;
      while (*p == ' ') ++p;
      if (*p == ',') ++p;
    }
    if (count != 2) valid = false;
  }
  if (!valid) {
    std::fclose(fp);
    refuse(error, scalon_not_png, "read", fname,
           "not a .npy file of a 2-D float32, uint8 or uint16 array");
    return nullptr;
  }
  const std::size_t n = dims[0] <= INT_MAX && dims[1] <= INT_MAX
                            ? scalon_plane_samples(static_cast<int>(dims[1]),
                                                   static_cast<int>(dims[0]))
                            : 0;
  if (n == 0) {
    std::fclose(fp);
    refuse(error, scalon_bad_size, "read", fname,
           dims[0] == 0 || dims[1] == 0 ? "an empty array" : "image too large for int sizes");
    return nullptr;
  }
  const std::size_t item = type == npy_type::u8 ? 1 : type == npy_type::u16 ? 2 : 4;
  // The data must be in the file before anything is allocated for it: a
  // header claiming a huge shape over a few bytes is refused at once.
  struct stat st;
  const long data_at = std::ftell(fp);
  if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) && data_at >= 0 &&
      (static_cast<std::uint64_t>(st.st_size) < static_cast<std::uint64_t>(data_at) ||
       static_cast<std::uint64_t>(st.st_size) - static_cast<std::uint64_t>(data_at) <
           static_cast<std::uint64_t>(n) * item)) {
    std::fclose(fp);
    refuse(error, scalon_not_png, "read", fname, "the array's data is cut short");
    return nullptr;
  }
  unsigned char *raw = static_cast<unsigned char *>(std::malloc(n * item));
  float *plane = raw != nullptr ? static_cast<float *>(std::malloc(n * sizeof(float))) : nullptr;
  if (plane == nullptr) {
    std::free(raw);
    std::fclose(fp);
    refuse(error, scalon_no_memory, "read", fname, "out of memory");
    return nullptr;
  }
  const bool complete = std::fread(raw, item, n, fp) == n;
  std::fclose(fp);
  if (!complete) {
    std::free(raw);
    std::free(plane);
    refuse(error, scalon_not_png, "read", fname, "the array's data is cut short");
    return nullptr;
  }
  const std::size_t rows = static_cast<std::size_t>(dims[0]);
  const std::size_t cols = static_cast<std::size_t>(dims[1]);
  for (std::size_t y = 0; y < rows; ++y)
    for (std::size_t x = 0; x < cols; ++x) {
      // Element (y, x): at y*cols + x in C order, at x*rows + y in Fortran order.
      const std::size_t at = fortran ? x * rows + y : y * cols + x;
      const unsigned char *e = raw + at * item;
      float v;
      if (type == npy_type::u8) {
        v = static_cast<float>(e[0]) / 255.0f;
      } else if (type == npy_type::u16) {
        const unsigned u = swap ? (e[0] << 8) | e[1] : e[0] | (e[1] << 8);
        v = static_cast<float>(u) / 65535.0f;
      } else {
        unsigned char b[4] = {e[0], e[1], e[2], e[3]};
        if (swap) b[0] = e[3], b[1] = e[2], b[2] = e[1], b[3] = e[0];
        std::memcpy(&v, b, 4);
      }
      plane[y * cols + x] = v;
    }
  std::free(raw);
  if (header != nullptr)
    *header = type == npy_type::f32 ? image_header{"NPY", 1, 32, "float", true}
              : type == npy_type::u8 ? image_header{"NPY", 1, 8, "uint", false}
                                     : image_header{"NPY", 1, 16, "uint", true};
  *w = static_cast<int>(cols);
  *h = static_cast<int>(rows);
  succeed(error);
  return plane;
}

int write_npy(const char *fname, const float *plane, int w, int h, scalon_error *error) {
  const std::size_t n = scalon_plane_samples(w, h);
  if (n == 0 || plane == nullptr) {
    refuse(error, scalon_bad_size, "write", fname, "no plane of that width and height");
    return -1;
  }
  char dict[128];
  int len = std::snprintf(dict, sizeof dict,
                          "{'descr': '<f4', 'fortran_order': False, 'shape': (%d, %d), }", h, w);
  // Magic, version, length, dictionary, blanks and a newline: a multiple of 64.
  char head[192];
  std::memcpy(head, "\x93NUMPY\x01\x00", 8);
  std::size_t total = 10 + static_cast<std::size_t>(len) + 1;
  total = (total + 63) / 64 * 64;
  const std::size_t dict_len = total - 10;
  head[8] = static_cast<char>(dict_len & 0xff);
  head[9] = static_cast<char>(dict_len >> 8);
  std::memcpy(head + 10, dict, static_cast<std::size_t>(len));
  std::memset(head + 10 + len, ' ', dict_len - static_cast<std::size_t>(len) - 1);
  head[total - 1] = '\n';
  return write_whole_file(fname, head, total, plane, n * sizeof(float), error);
}

}  // namespace scalon_cmd
