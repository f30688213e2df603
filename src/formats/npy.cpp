// NumPy .npy files as images of image_file.h: the reader of uint8, uint16,
// float32 and float64 arrays of 2 to 4 dimensions (either byte order, C or
// Fortran order) with a strict parser of the header, and the writer.
//
// The header is a Python dictionary literal, read by its grammar:
//   header  = "{" [ entry { "," entry } [ "," ] ] "}" { " " } [ "\n" ]
//   entry   = key ":" value          (blanks allowed around each token)
//   key     = 'descr' | 'fortran_order' | 'shape'   (single or double quotes)
// with each of the three keys exactly once: descr a string, fortran_order
// True or False, shape a tuple of whole numbers, "(n,)" for one entry.
// Anything else (another key, a key twice, a descr found only inside
// another value, a shape whose one entry lacks its comma) is refused with
// what was wrong.
#include "formats/formats_internal.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "checked.h"

namespace scalon_formats {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the .npy files are read into host order");

struct npy_header {
  std::string descr;
  bool fortran = false;
  int ndim = 0;
  long long dims[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

// A recursive-descent reader of the header's grammar over text[0, n).
class header_parser {
 public:
  header_parser(const char *text, std::size_t n) : p_(text), end_(text + n) {}

  // Null on success, else what is wrong.
  const char *parse(npy_header *h) {
    blanks();
    if (!take('{')) return "the header is not a dictionary literal";
    bool seen[3] = {false, false, false};
    blanks();
    while (!at('}')) {
      std::string key;
      if (!string_literal(&key)) return "a key of the header is not a quoted string";
      blanks();
      if (!take(':')) return "a key of the header is not followed by ':'";
      blanks();
      int which;
      if (key == "descr") which = 0;
      else if (key == "fortran_order") which = 1;
      else if (key == "shape") which = 2;
      else return "the header has a key other than descr, fortran_order and shape";
      if (seen[which]) return "a key of the header is given twice";
      seen[which] = true;
      if (which == 0) {
        if (!string_literal(&h->descr)) return "descr is not a quoted string";
      } else if (which == 1) {
        if (word("True")) h->fortran = true;
        else if (word("False")) h->fortran = false;
        else return "fortran_order is neither True nor False";
      } else {
        const char *why = shape(h);
        if (why != nullptr) return why;
      }
      blanks();
      if (take(',')) {
        blanks();
        continue;
      }
      if (!at('}')) return "the entries of the header are not separated by ','";
    }
    take('}');
    while (p_ < end_ && *p_ == ' ') ++p_;
    if (p_ < end_ && *p_ == '\n') ++p_;
    while (p_ < end_ && *p_ == ' ') ++p_;  // padding some writers put after the newline
    if (p_ != end_) return "the header goes on after its dictionary";
    if (!seen[0] || !seen[1] || !seen[2])
      return "the header lacks one of descr, fortran_order and shape";
    return nullptr;
  }

 private:
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  void blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n')) ++p_;
  }
  bool word(const char *w) {
    const std::size_t n = std::strlen(w);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    const char *after = p_ + n;
    if (after < end_ && ((*after >= 'a' && *after <= 'z') || (*after >= 'A' && *after <= 'Z') ||
                         (*after >= '0' && *after <= '9') || *after == '_'))
      return false;
    p_ = after;
    return true;
  }
  bool string_literal(std::string *out) {
    if (!at('\'') && !at('"')) return false;
    const char q = *p_++;
    out->clear();
    while (p_ < end_ && *p_ != q) {
      if (*p_ == '\\' || *p_ == '\n') return false;
      out->push_back(*p_++);
    }
    return take(q);
  }
  const char *shape(npy_header *h) {
    if (!take('(')) return "shape is not a tuple";
    blanks();
    int count = 0;
    bool comma_after_last = false;
    while (!at(')')) {
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return "shape holds something other than whole numbers";
      long long v = 0;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        if (v > (LLONG_MAX - 9) / 10) return "an entry of shape is too large";
        v = v * 10 + (*p_++ - '0');
      }
      if (at('L')) ++p_;  // the long integers of old writers
      if (count < 8) h->dims[count] = v;
      ++count;
      blanks();
      comma_after_last = take(',');
      blanks();
      if (!comma_after_last && !at(')')) return "the entries of shape are not separated by ','";
    }
    take(')');
    if (count == 1 && !comma_after_last)
      return "shape has one entry without its comma, which makes it a number, not a tuple";
    if (count > 8) return "shape has more than 8 entries";
    h->ndim = count;
    return nullptr;
  }

  const char *p_;
  const char *end_;
};

void swap_bytes(unsigned char *e, std::size_t item) {
  for (std::size_t a = 0, b = item - 1; a < b; ++a, --b) {
    const unsigned char t = e[a];
    e[a] = e[b];
    e[b] = t;
  }
}

}  // namespace

// The parser alone, for the tests and the fuzz target: null when text[0,
// n) is a valid header (its fields in the outputs), else what is wrong.
const char *parse_npy_header(const char *text, std::size_t n, char *descr, std::size_t descr_size,
                             int *fortran, int *ndim, long long dims[8]) {
  npy_header h;
  header_parser parser(text, n);
  const char *why = parser.parse(&h);
  if (why != nullptr) return why;
  std::snprintf(descr, descr_size, "%s", h.descr.c_str());
  *fortran = h.fortran;
  *ndim = h.ndim;
  for (int i = 0; i < 8; ++i) dims[i] = h.dims[i];
  return nullptr;
}

int read_npy(const char *fname, FILE *fp, scalon_image *image, scalon_error *error) {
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
  if (dict_at == 0) {
    refuse(error, scalon_not_png, "read", fname, "not a .npy file of version 1, 2 or 3");
    return -1;
  }
  if (dict_len == 0 || dict_len > (1u << 20)) {
    refuse(error, scalon_not_png, "read", fname, "the .npy header has no plausible length");
    return -1;
  }
  std::string dict(dict_len, '\0');
  if (std::fread(&dict[0], 1, dict_len, fp) != dict_len) {
    refuse(error, scalon_not_png, "read", fname, "the .npy header is cut short");
    return -1;
  }
  npy_header h;
  header_parser parser(dict.data(), dict.size());
  const char *why = parser.parse(&h);
  char text[200];
  if (why != nullptr) {
    std::snprintf(text, sizeof text, "a .npy header not read: %s", why);
    refuse(error, scalon_not_png, "read", fname, text);
    return -1;
  }
  // The type: u1, u2, f4, f8 in either byte order ('|' and '=' for one
  // byte or the host's order).
  const std::string &d = h.descr;
  std::size_t item = 0;
  bool flt = false, swap = false;
  if (d.size() == 3 && (d[0] == '<' || d[0] == '>' || d[0] == '|' || d[0] == '=')) {
    if (d[1] == 'u' && d[2] == '1') item = 1;
    else if (d[1] == 'u' && d[2] == '2') item = 2;
    else if (d[1] == 'f' && d[2] == '4') item = 4, flt = true;
    else if (d[1] == 'f' && d[2] == '8') item = 8, flt = true;
    swap = d[0] == '>' && item > 1;
    if (d[0] == '|' && item > 1) item = 0;
  }
  if (item == 0) {
    std::snprintf(text, sizeof text,
                  "a .npy array of '%.40s' (uint8, uint16, float32 and float64 are read)",
                  d.c_str());
    refuse(error, scalon_not_png, "read", fname, text);
    return -1;
  }
  // The axes: (rows, columns), (rows, columns, channels) with 1 to 4
  // channels, else (pages, rows, columns), and (pages, rows, columns,
  // channels).
  long long pages = 1, rows = 0, cols = 0, channels = 1;
  if (h.ndim == 2) {
    rows = h.dims[0], cols = h.dims[1];
  } else if (h.ndim == 3 && h.dims[2] >= 1 && h.dims[2] <= 4) {
    rows = h.dims[0], cols = h.dims[1], channels = h.dims[2];
  } else if (h.ndim == 3) {
    pages = h.dims[0], rows = h.dims[1], cols = h.dims[2];
  } else if (h.ndim == 4 && h.dims[3] >= 1 && h.dims[3] <= 4) {
    pages = h.dims[0], rows = h.dims[1], cols = h.dims[2], channels = h.dims[3];
  } else {
    refuse(error, scalon_not_png, "read", fname,
           "a .npy array is read with 2 dimensions, 3 or 4 with at most 4 channels last");
    return -1;
  }
  std::size_t bytes = 0;
  if (rows == 0 || cols == 0 || pages == 0) {
    refuse(error, scalon_bad_size, "read", fname, "an empty array");
    return -1;
  }
  if (rows > INT_MAX || cols > INT_MAX || pages > INT_MAX ||
      !image_bytes(static_cast<int>(cols), static_cast<int>(rows), static_cast<int>(channels),
                   static_cast<int>(pages), static_cast<int>(item), &bytes)) {
    refuse(error, scalon_bad_size, "read", fname, "image too large for int sizes");
    return -1;
  }
  // The data must be in the file before anything is allocated for it.
  struct stat st;
  const off_t data_at = ftello(fp);
  if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) && data_at >= 0 &&
      (st.st_size < data_at ||
       static_cast<std::uint64_t>(st.st_size - data_at) < static_cast<std::uint64_t>(bytes))) {
    refuse(error, scalon_not_png, "read", fname, "the array's data is cut short");
    return -1;
  }
  unsigned char *raw = static_cast<unsigned char *>(std::malloc(bytes));
  unsigned char *data = raw != nullptr && h.fortran
                            ? static_cast<unsigned char *>(std::malloc(bytes))
                            : raw;
  if (data == nullptr) {
    std::free(raw);
    refuse(error, scalon_no_memory, "read", fname, "out of memory");
    return -1;
  }
  if (std::fread(raw, 1, bytes, fp) != bytes) {
    if (data != raw) std::free(data);
    std::free(raw);
    refuse(error, scalon_not_png, "read", fname, "the array's data is cut short");
    return -1;
  }
  const std::size_t count = bytes / item;
  if (swap)
    for (std::size_t i = 0; i < count; ++i) swap_bytes(raw + i * item, item);
  if (h.fortran) {
    // Element (i0, i1, ...) of the array is at i0 + d0*(i1 + d1*(...)):
    // the C-order index is taken apart axis by axis.
    const int nd = h.ndim;
    for (std::size_t c = 0; c < count; ++c) {
      std::size_t rest = c, f = 0, stride = 1;
      std::size_t idx[4] = {0, 0, 0, 0};
      for (int a = nd - 1; a >= 0; --a) {
        const std::size_t da = static_cast<std::size_t>(h.dims[a]);
        idx[a] = rest % da;
        rest /= da;
      }
      for (int a = 0; a < nd; ++a) {
        f += idx[a] * stride;
        stride *= static_cast<std::size_t>(h.dims[a]);
      }
      std::memcpy(data + c * item, raw + f * item, item);
    }
    std::free(raw);
  }
  scalon_image_init(image);
  image->width = static_cast<int>(cols);
  image->height = static_cast<int>(rows);
  image->channels = static_cast<int>(channels);
  image->pages = static_cast<int>(pages);
  image->sample = item == 1   ? scalon_sample_u8
                  : item == 2 ? scalon_sample_u16
                  : item == 4 ? scalon_sample_f32
                              : scalon_sample_f64;
  (void)flt;
  image->kind = scalon_kind_npy;
  image->bits = static_cast<int>(8 * item);
  image->data = data;
  succeed(error);
  return 0;
}

int write_npy_image(const char *fname, const scalon_image *image, scalon_error *error) {
  static const char *const descr[9] = {"", "|u1", "<u2", "", "<f4", "", "", "", "<f8"};
  char shape[96];
  // A stack of one channel 1 to 4 columns wide keeps its channel axis, so
  // that it does not read back as channels.
  if (image->pages > 1 && (image->channels > 1 || image->width <= 4))
    std::snprintf(shape, sizeof shape, "(%d, %d, %d, %d)", image->pages, image->height,
                  image->width, image->channels);
  else if (image->pages > 1)
    std::snprintf(shape, sizeof shape, "(%d, %d, %d)", image->pages, image->height, image->width);
  else if (image->channels > 1)
    std::snprintf(shape, sizeof shape, "(%d, %d, %d)", image->height, image->width,
                  image->channels);
  else
    std::snprintf(shape, sizeof shape, "(%d, %d)", image->height, image->width);
  char dict[192];
  const int len = std::snprintf(dict, sizeof dict,
                                "{'descr': '%s', 'fortran_order': False, 'shape': %s, }",
                                descr[image->sample], shape);
  // Magic, version, length, dictionary, blanks and a newline: a multiple of 64.
  char head[256];
  std::memcpy(head, "\x93NUMPY\x01\x00", 8);
  std::size_t total = 10 + static_cast<std::size_t>(len) + 1;
  total = (total + 63) / 64 * 64;
  const std::size_t dict_len = total - 10;
  head[8] = static_cast<char>(dict_len & 0xff);
  head[9] = static_cast<char>(dict_len >> 8);
  std::memcpy(head + 10, dict, static_cast<std::size_t>(len));
  std::memset(head + 10 + len, ' ', dict_len - static_cast<std::size_t>(len) - 1);
  head[total - 1] = '\n';
  std::size_t bytes = 0;
  image_bytes(image->width, image->height, image->channels, image->pages, image->sample, &bytes);
  return write_whole_file(fname, head, total, image->data, bytes, error);
}

}  // namespace scalon_formats
