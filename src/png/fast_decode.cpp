// The fast PNG decoder (see fast_decode.h): the chunks read and checked one
// after another, the image data inflated by zlib in bands of rows that stay
// in cache, each band unfiltered in place and its samples sent straight to
// the planes (or to the programs' grey plane), on a second thread beside
// the inflate for large images. libdeflate sums the CRC-32 of every chunk
// and the Adler-32 of the image data.
//
// What libpng accepts without a word is what this decoder accepts; where
// libpng would stop, warn or interpret something, this decoder declines
// instead, and libpng reads the file. So the files decoded here are a
// subset of those libpng reads silently, with its samples.
#include "png/fast_decode.h"
#include "png/fast_rows.h"
#include "png/unfilter.h"

#include <libdeflate.h>
#include <zlib.h>

#include "checked.h"
#include "smoothing/threads.h"

#include <sys/stat.h>

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace io_png_detail {

namespace {

using namespace fast_rows;

std::uint32_t be32(const unsigned char *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

constexpr std::uint32_t chunk_name(const char (&s)[5]) {
  return (std::uint32_t(static_cast<unsigned char>(s[0])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(s[1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(s[3]));
}
constexpr std::uint32_t kIHDR = chunk_name("IHDR");
constexpr std::uint32_t kPLTE = chunk_name("PLTE");
constexpr std::uint32_t kIDAT = chunk_name("IDAT");
constexpr std::uint32_t kIEND = chunk_name("IEND");
constexpr std::uint32_t ktRNS = chunk_name("tRNS");
constexpr std::uint32_t kpHYs = chunk_name("pHYs");
// Animation chunks, which a libpng patched for them would interpret.
constexpr std::uint32_t kacTL = chunk_name("acTL");
constexpr std::uint32_t kfcTL = chunk_name("fcTL");
constexpr std::uint32_t kfdAT = chunk_name("fdAT");

constexpr std::uint32_t kUint31Max = 0x7fffffffu;

// The eight bytes every PNG file begins with.
const unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// A chunk type libpng accepts: four ASCII letters.
bool letters(std::uint32_t name) {
  for (int i = 0; i < 4; ++i) {
    const unsigned c = (name >> (8 * i)) & 0xffu;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// The header's fields as libpng accepts them, within the limits in force;
// only non-interlaced files with the standard methods.
bool parse_ihdr(const unsigned char *d, const io_png_fast_limits &limits, Header *h) {
  h->width = be32(d);
  h->height = be32(d + 4);
  h->depth = d[8];
  h->colour = d[9];
  if (h->width == 0 || h->height == 0 || h->width > kUint31Max || h->height > kUint31Max ||
      h->width > limits.width_max || h->height > limits.height_max)
    return false;
  if (d[10] != 0 || d[11] != 0 || d[12] != 0) return false;  // compression, filter, interlace
  switch (h->colour) {
    case 0:
      h->channels = 1;
      if (h->depth != 1 && h->depth != 2 && h->depth != 4 && h->depth != 8 && h->depth != 16)
        return false;
      break;
    case 3:
      h->channels = 1;
      if (h->depth != 1 && h->depth != 2 && h->depth != 4 && h->depth != 8) return false;
      break;
    case 2: h->channels = 3; break;
    case 4: h->channels = 2; break;
    case 6: h->channels = 4; break;
    default: return false;
  }
  if (h->colour != 0 && h->colour != 3 && h->depth != 8 && h->depth != 16) return false;
  const std::uint64_t bits = std::uint64_t{h->width} * h->channels * h->depth;
  h->row = static_cast<std::size_t>((bits + 7) / 8);
  h->bpp = h->depth >= 8 ? h->channels * h->depth / 8 : 1;
  return true;
}

// The file's bytes after the signature bytes already checked: the copy of a
// pipe in memory, or a regular file read chunk by chunk.
class Source {
 public:
  explicit Source(const io_png_fast_input &in)
      : mem_(in.buf), len_(in.len), pos_(in.pos), fp_(in.fp) {}
  ~Source() { std::free(buf_); }
  Source(const Source &) = delete;
  Source &operator=(const Source &) = delete;

  // The next n bytes: in the copy, or read from the file into a buffer of
  // this source's own (valid until the next call); null when the input
  // ends first or memory runs out.
  const unsigned char *take(std::size_t n) {
    if (mem_ != nullptr) {
      if (pos_ > len_ || len_ - pos_ < n) return nullptr;
      const unsigned char *const p = mem_ + pos_;
      pos_ += n;
      consumed_ += n;
      return p;
    }
    if (n > cap_) {
      const std::size_t want = n > 2 * cap_ ? (n > 65536 ? n : 65536) : 2 * cap_;
      unsigned char *const grown = static_cast<unsigned char *>(std::realloc(buf_, want));
      if (grown == nullptr) return nullptr;
      buf_ = grown;
      cap_ = want;
    }
    if (std::fread(buf_, 1, n, fp_) != n) return nullptr;
    consumed_ += n;
    return buf_;
  }
  std::size_t consumed() const { return consumed_; }

 private:
  const unsigned char *mem_;
  std::size_t len_, pos_;
  FILE *fp_;
  unsigned char *buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t consumed_ = 0;
};

// What the chunks seen so far allow. check() takes each chunk in turn and
// says whether libpng would read it without a word and without
// interpreting it; IHDR fills in the header.
struct Chunks {
  explicit Chunks(const io_png_fast_limits &l)
      : limits(l),
        chunk_max(l.chunk_max == 0 || l.chunk_max > kUint31Max ? kUint31Max : l.chunk_max) {}
  const io_png_fast_limits &limits;
  std::size_t chunk_max;
  Header h;
  bool seen_ihdr = false, seen_plte = false, seen_trns = false;
  // A reader that gives tRNS as alpha and pHYs as the resolution: either
  // chunk, anywhere, is declined, for libpng to interpret it.
  bool declines_trns_and_phys = false;
  int idat_state = 0;  // 0 before the image data, 1 in the run of IDAT chunks, 2 after
  std::uint64_t idat_max = 0;

  bool length_ok(std::uint32_t name, std::uint32_t n) const {
    if (n > kUint31Max || !letters(name)) return false;
    // An IDAT chunk may be longer than the other chunks, up to the raw
    // rows (libpng's own allowance is larger still).
    return n <= chunk_max || (name == kIDAT && n <= idat_max);
  }

  bool check(std::uint32_t name, const unsigned char *data, std::uint32_t n) {
    if (!seen_ihdr && name != kIHDR) return false;
    if (declines_trns_and_phys && (name == ktRNS || name == kpHYs)) return false;
    if (name == kIDAT) {
      if (idat_state == 2 || (h.colour == 3 && !seen_plte)) return false;
      idat_state = 1;
      return true;
    }
    if (idat_state == 1) idat_state = 2;
    if (name == kIHDR) {
      if (seen_ihdr || n != 13 || !parse_ihdr(data, limits, &h)) return false;
      seen_ihdr = true;
      idat_max = std::uint64_t{h.height} *
                 (std::uint64_t{h.width} * h.channels * (h.depth > 8 ? 2 : 1) + 1);
      return true;
    }
    if (name == kPLTE) {
      if (h.colour != 3 || seen_plte || idat_state != 0 || n % 3 != 0) return false;
      const unsigned entries = n / 3;
      if (entries == 0 || entries > (1u << h.depth)) return false;
      h.palette = entries;
      seen_plte = true;
      return true;
    }
    if (name == ktRNS) {
      // A valid tRNS chunk changes nothing in the samples delivered.
      if (seen_trns || idat_state != 0) return false;
      const unsigned most = (1u << h.depth) - 1;
      if (h.colour == 0) {
        if (n != 2 || ((unsigned{data[0]} << 8) | data[1]) > most) return false;
      } else if (h.colour == 2) {
        if (n != 6) return false;
        for (int i = 0; i < 3; ++i)
          if (((unsigned{data[2 * i]} << 8) | data[2 * i + 1]) > most) return false;
      } else if (h.colour == 3) {
        if (!seen_plte || n == 0 || n > h.palette) return false;
      } else {
        return false;
      }
      seen_trns = true;
      return true;
    }
    if (name == kIEND) return n == 0 && idat_state != 0;
    if (name == kacTL || name == kfcTL || name == kfdAT) return false;
    // An unknown critical chunk stops libpng; any other ancillary chunk is
    // skipped, as libpng skips it.
    return (name & 0x20000000u) != 0;
  }
};

// Touches each page of a large block once, on up to `threads` of the pool's
// threads, before the rows come: the page faults (the kernel's zeroing and
// bookkeeping of each new page) would otherwise all fall on the one thread
// that unfilters, which the inflate then waits for. Measured on a whole
// read: 0.25 -> 0.16 s for an 8192² RGB file read as a grey float plane
// (256 MiB), 0.13 -> 0.105 s at 6144² (144 MiB), nothing gained at 4096²
// (64 MiB), hence the least size.
void touch_pages(void *p, std::size_t bytes, int threads) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kLeast = std::size_t{128} << 20;  // below this, not worth the wake-ups
  if (threads < 2 || bytes < kLeast || bytes / kPage > static_cast<std::size_t>(INT_MAX)) return;
  const int pages = static_cast<int>(bytes / kPage);
  const int n = scalon_threads::threads_for_work(threads, pages, std::uint64_t{bytes});
  volatile unsigned char *const base = static_cast<unsigned char *>(p);
  scalon_threads::scalon_shared_bands(pages, scalon_threads::bands_for(n, pages), n,
                                      [&](int first, int end, int) {
                                        for (int i = first; i < end; ++i)
                                          base[static_cast<std::size_t>(i) * kPage] = 0;
                                      });
}

// The image data inflated by zlib (the inflater libpng itself uses, so that
// a stream is accepted and refused exactly as libpng accepts and refuses
// it) into bands of rows in cache; each full band is unfiltered in place
// and sent to the planes, in order, its last row kept above the next band.
//
// The bands go round a ring of slots. With one slot the thread that
// inflates unfilters each band before it inflates the next. With more, a
// second thread may unfilter the bands meanwhile (consume_all): whichever
// thread finds the next band ready and nobody at it takes it, so the
// inflating thread, when the ring is full, unfilters a band itself instead
// of waiting, and never depends on the second thread coming at all. The
// bands are unfiltered one after another in either case (each needs the
// row above it), so the samples are the same.
template <typename T>
class Image {
 public:
  Image(const Header &h, unsigned kept, unsigned slots, const Luma *luma, bool native)
      : h_(h), kept_(kept), stride_(h.row + 1), slots_(slots), luma_(luma), native_(native) {}
  ~Image() {
    std::free(out_);
    std::free(ring_);
    std::free(prior_);
    if (live_) inflateEnd(&z_);
  }
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;

  // The rows of a band: at most 256 KiB of them, at least one.
  static std::size_t rows_per_band(const Header &h) {
    const std::size_t band_bytes = std::size_t{256} << 10, stride = h.row + 1;
    const std::size_t per = stride < band_bytes ? band_bytes / stride : 1;
    return per < h.height ? per : h.height;
  }

  // touch_threads: the threads that may first touch the samples' pages
  // before the rows come (touch_pages).
  bool start(int touch_threads) {
    std::size_t plane = 0, count = 0, bytes = 0, ring = 0;
    if (!scalon_checked_mul(std::size_t{h_.width}, std::size_t{h_.height}, &plane) ||
        !scalon_checked_mul(plane, kept_, &count) || !scalon_checked_mul(count, sizeof(T), &bytes))
      return false;
    // Native 16-bit samples take two bytes each.
    if (native_ && h_.depth == 16 && !scalon_checked_mul(bytes, 2, &bytes)) return false;
    unfilter_ = io_png_unfilter_for(h_.bpp);
    if (unfilter_ == nullptr) return false;
    per_band_ = rows_per_band(h_);
    bands_ = (h_.height + per_band_ - 1) / per_band_;
    if (!scalon_checked_mul(per_band_, stride_, &slot_bytes_) ||
        !scalon_checked_mul(slot_bytes_, slots_, &ring))
      return false;
    out_ = static_cast<T *>(std::malloc(bytes));
    if (out_ != nullptr) touch_pages(out_, bytes, touch_threads);
    ring_ = static_cast<unsigned char *>(std::malloc(ring));
    prior_ = static_cast<unsigned char *>(std::calloc(h_.row, 1));  // the row above the first
    if (out_ == nullptr || ring_ == nullptr || prior_ == nullptr) return false;
    std::memset(&z_, 0, sizeof z_);
    // Window bits 0: the window that the stream's header announces, as
    // libpng asks of zlib.
    if (inflateInit2(&z_, 0) != Z_OK) return false;
    live_ = true;
    // The Adler-32 is checked here, on the rows as they come, by
    // libdeflate's faster sum; zlib still reads it and everything else.
    inflateValidate(&z_, 0);
    rows_ = rows_of(0);
    return true;
  }

  // The payload of one IDAT chunk; false at damaged data, too few or too
  // many bytes, anything after the end of the stream, or a band that could
  // not be unfiltered.
  bool feed(const unsigned char *p, std::size_t n) {
    if (n == 0) return true;
    if (ended_) return false;
    if (!begun_) {
      // zlib refuses a distance beyond the window that the stream's header
      // announces only where it reaches before the output of the current
      // call, so with a window below 32 KiB that does not cover the whole
      // image the calls are cut where libpng cuts them: at each row's end
      // and every 8192 bytes of each chunk's data (PNG_IDAT_READ_SIZE).
      const unsigned cinfo = p[0] >> 4;
      exact_ = cinfo < 7 && std::uint64_t{h_.height} * stride_ > (std::uint64_t{1} << (cinfo + 8));
      begun_ = true;
    }
    const std::size_t piece = exact_ ? 8192 : n;
    for (std::size_t at = 0; at < n; at += piece) {
      const std::size_t len = n - at < piece ? n - at : piece;
      z_.next_in = const_cast<unsigned char *>(p + at);
      z_.avail_in = static_cast<uInt>(len);
      while (z_.avail_in > 0) {
        if (filled_ == bands_) {
          // Every row is here: the stream must end without another byte.
          unsigned char spare = 0;
          z_.next_out = &spare;
          z_.avail_out = 1;
          const unsigned char *const in = z_.next_in;
          const int r = inflate(&z_, Z_NO_FLUSH);
          keep_tail(in, static_cast<std::size_t>(z_.next_in - in));
          if (z_.avail_out == 0) return false;
          if (r == Z_STREAM_END) {
            ended_ = true;
            return z_.avail_in == 0 && at + len == n;
          }
          if (r != Z_OK) return false;
          continue;
        }
        if (fill_ == 0 && !acquire(filled_)) return false;
        const std::size_t want = rows_ * stride_;
        std::size_t room = want - fill_;
        if (exact_) room = stride_ - fill_ % stride_;
        z_.next_out = slot(filled_) + fill_;
        z_.avail_out = static_cast<uInt>(room);
        const unsigned char *const in = z_.next_in;
        const int r = inflate(&z_, Z_NO_FLUSH);
        keep_tail(in, static_cast<std::size_t>(z_.next_in - in));
        fill_ += room - z_.avail_out;
        if (r != Z_OK && r != Z_STREAM_END) return false;
        if (fill_ == want) publish();
        if (r == Z_STREAM_END) {
          ended_ = true;
          return filled_ == bands_ && z_.avail_in == 0 && at + len == n;
        }
      }
    }
    return true;
  }

  // The inflating thread is done with the stream (ok false: it stopped).
  void produced_all(bool ok) {
    std::lock_guard<std::mutex> lock(m_);
    done_ = true;
    if (!ok) failed_ = true;
    cv_.notify_all();
  }

  // The second thread's work: bands as they come, until the last.
  void consume_all() {
    std::unique_lock<std::mutex> lock(m_);
    while (!failed_ && !(done_ && consumed_ == produced_)) {
      if (consumed_ < produced_ && !consuming_)
        consume(lock);
      else
        cv_.wait(lock);
    }
  }

  // At IEND, with no thread at work any more: every band unfiltered, the
  // whole stream, no index beyond the palette, the Adler-32 right.
  T *finish() {
    {
      std::unique_lock<std::mutex> lock(m_);
      while (!failed_ && consumed_ < produced_) consume(lock);
      if (failed_ || consumed_ != bands_) return nullptr;
    }
    if (!ended_ || (h_.colour == 3 && most_ >= h_.palette)) return nullptr;
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // Fuzzing builds ignore checksums, as their libpng does.
    if (adler_ != be32(tail_)) return nullptr;
#endif
    T *const out = out_;
    out_ = nullptr;
    return out;
  }

 private:
  std::size_t rows_of(std::size_t band) const {
    const std::size_t first = band * per_band_;
    return h_.height - first < per_band_ ? h_.height - first : per_band_;
  }
  unsigned char *slot(std::size_t band) const { return ring_ + (band % slots_) * slot_bytes_; }

  // The last four bytes of the stream read so far: at its end, its Adler-32.
  void keep_tail(const unsigned char *p, std::size_t n) {
    if (n >= 4) {
      std::memcpy(tail_, p + n - 4, 4);
    } else if (n > 0) {
      std::memmove(tail_, tail_ + n, 4 - n);
      std::memcpy(tail_ + 4 - n, p, n);
    }
  }

  // The slot of band b free for inflating into: the bands before it that
  // share its slot unfiltered, by this thread if nobody else is at them.
  bool acquire(std::size_t b) {
    std::unique_lock<std::mutex> lock(m_);
    while (!failed_ && b - consumed_ >= slots_) {
      if (!consuming_)
        consume(lock);
      else
        cv_.wait(lock);
    }
    return !failed_;
  }

  void publish() {
    {
      std::lock_guard<std::mutex> lock(m_);
      ++produced_;
    }
    cv_.notify_all();
    ++filled_;
    fill_ = 0;
    if (filled_ < bands_) rows_ = rows_of(filled_);
  }

  // Unfilters the next band, the lock released meanwhile; called with the
  // lock held, a band ready and nobody at one.
  void consume(std::unique_lock<std::mutex> &lock) {
    const std::size_t b = consumed_;
    consuming_ = true;
    lock.unlock();
    const bool ok = unfilter_band(b);
    lock.lock();
    consuming_ = false;
    ++consumed_;
    if (!ok) failed_ = true;
    cv_.notify_all();
  }

  bool unfilter_band(std::size_t b) {
    unsigned char *const base = slot(b);
    const std::size_t rows = rows_of(b), plane = std::size_t{h_.width} * h_.height;
    adler_ = libdeflate_adler32(adler_, base, rows * stride_);
    const unsigned char *prior = prior_;
    for (std::size_t k = 0; k < rows; ++k) {
      unsigned char *const line = base + k * stride_;
      if (!unfilter_(line[0], line + 1, prior, h_.row)) return false;
      const std::size_t y = b * per_band_ + k;
      if (native_) {
        emit_native_row(h_, line + 1, reinterpret_cast<unsigned char *>(out_) + y * h_.row);
        prior = line + 1;
        continue;
      }
      const unsigned m = luma_ != nullptr
                             ? emit_luma_row(h_, *luma_, line + 1,
                                             reinterpret_cast<float *>(out_) + y * h_.width)
                             : emit_row<T>(h_, line + 1, kept_, plane, out_ + y * h_.width);
      most_ = m > most_ ? m : most_;
      prior = line + 1;
    }
    std::memcpy(prior_, prior, h_.row);
    return true;
  }

  const Header h_;
  const unsigned kept_;
  const std::size_t stride_;
  const std::size_t slots_;
  const Luma *const luma_;  // the grey plane of the programs instead of the planes
  const bool native_;       // the samples interleaved, as the file holds them
  io_png_unfilter unfilter_ = nullptr;
  T *out_ = nullptr;
  unsigned char *ring_ = nullptr;   // slots_ bands of per_band_ rows
  unsigned char *prior_ = nullptr;  // the last row unfiltered
  std::size_t per_band_ = 0, bands_ = 0, slot_bytes_ = 0;
  // The inflating thread's own: the band being filled, its rows, its bytes.
  std::size_t filled_ = 0, rows_ = 0, fill_ = 0;
  // The unfiltering's own (one thread at a time, under consuming_).
  unsigned most_ = 0;
  std::uint32_t adler_ = 1;
  unsigned char tail_[4] = {0, 0, 0, 0};
  z_stream z_;
  bool live_ = false, ended_ = false, begun_ = false, exact_ = false;
  // Shared, under m_.
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t produced_ = 0, consumed_ = 0;
  bool consuming_ = false, failed_ = false, done_ = false;
};

// One chunk from the source, read and checked: its name, data and length.
// False at the end of the input or at anything declined.
bool next_chunk(Source *src, Chunks *chunks, std::uint32_t *name, const unsigned char **data,
                std::uint32_t *n) {
  const unsigned char *const head = src->take(8);
  if (head == nullptr) return false;
  unsigned char type[4];
  std::memcpy(type, head + 4, 4);
  *n = be32(head);
  *name = be32(type);
  if (!chunks->length_ok(*name, *n)) return false;
  *data = src->take(std::size_t{*n} + 4);
  if (*data == nullptr) return false;
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Fuzzing builds ignore checksums, as their libpng does.
  if (libdeflate_crc32(libdeflate_crc32(0, type, 4), *data, *n) != be32(*data + *n)) return false;
#endif
  return chunks->check(*name, *data, *n);
}

// The chunks one after another from the source, each checked before it is
// used, the image data streamed through the inflater (beside a second
// thread for the unfilter when threads allows it and the image has bands
// enough); the samples at IEND.
template <typename T>
T *decode(Source *src, std::size_t sig_done, bool strip_alpha, const io_png_fast_limits &limits,
          int threads, const Luma *luma, bool native, Header *header, unsigned *kept) {
  const std::size_t rest = 8 - sig_done;
  const unsigned char *const sig = src->take(rest);
  if (sig == nullptr || std::memcmp(sig, kSignature + sig_done, rest) != 0) return nullptr;
  Chunks chunks(limits);
  chunks.declines_trns_and_phys = native;
  std::uint32_t name = 0, n = 0;
  const unsigned char *data = nullptr;
  // The chunks before the image data (IEND there is declined by check).
  do {
    if (!next_chunk(src, &chunks, &name, &data, &n)) {
      *header = chunks.h;
      return nullptr;
    }
  } while (name != kIDAT);
  *header = chunks.h;
  // Native samples: 8 or 16 bits, no palette (their expansion is libpng's).
  if (native && (chunks.h.colour == 3 || chunks.h.depth < 8)) return nullptr;
  *kept = native          ? chunks.h.channels
          : luma != nullptr ? 1
                          : chunks.h.channels -
                                (strip_alpha && (chunks.h.colour == 4 || chunks.h.colour == 6) ? 1
                                                                                              : 0);
  const std::size_t bands = (std::size_t{chunks.h.height} + Image<T>::rows_per_band(chunks.h) - 1) /
                            Image<T>::rows_per_band(chunks.h);
  const bool two = threads >= 2 && bands >= 4;
  Image<T> image(chunks.h, *kept, two ? 4 : 1, luma, native);
  if (!image.start(two ? threads : 1)) return nullptr;
  bool iend = false;
  auto produce = [&] {
    bool ok = image.feed(data, n);
    while (ok) {
      if (!next_chunk(src, &chunks, &name, &data, &n)) {
        ok = false;
      } else if (name == kIDAT) {
        ok = image.feed(data, n);
      } else if (name == kIEND) {
        iend = true;
        break;  // what follows IEND is never read
      }
    }
    image.produced_all(ok);
  };
  if (two) {
    scalon_threads::scalon_shared_bands(2, 2, 2, [&](int first, int, int) {
      if (first == 0)
        produce();
      else
        image.consume_all();
    });
  } else {
    produce();
  }
  return iend ? image.finish() : nullptr;
}

}  // namespace

void io_png_fast_luma_row(unsigned depth, unsigned colour, std::size_t width,
                          const unsigned char *row, float *out) {
  static const Luma tables;
  Header h;
  h.width = static_cast<std::uint32_t>(width);
  h.depth = depth;
  h.colour = colour;
  h.channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  emit_luma_row(h, tables, row, out);
}

io_png_fast_outcome io_png_fast_read(const io_png_fast_input &in, bool strip_alpha,
                                     io_png_fast_sample sample, const io_png_fast_limits &limits,
                                     int threads, void **samples, std::size_t *nx, std::size_t *ny,
                                     std::size_t *nc, unsigned *depth) {
  if (in.sig_done > 8) return io_png_fast_outcome::declined;
  long start = -1;
  if (in.buf == nullptr) {
    // Regular files only: a declined file is read again from here.
    struct stat st;
    const int fd = in.fp != nullptr ? fileno(in.fp) : -1;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (start = std::ftell(in.fp)) < 0)
      return io_png_fast_outcome::declined;
  }
  Header h;
  unsigned kept = 0;
  void *out = nullptr;
  std::size_t consumed = 0;
  {
    Source src(in);
    if (sample == io_png_fast_sample::u8) {
      out = decode<unsigned char>(&src, in.sig_done, strip_alpha, limits, threads, nullptr, false,
                                  &h, &kept);
    } else if (sample == io_png_fast_sample::native) {
      out = decode<unsigned char>(&src, in.sig_done, false, limits, threads, nullptr, true, &h,
                                  &kept);
    } else if (sample == io_png_fast_sample::f32) {
      out = decode<float>(&src, in.sig_done, strip_alpha, limits, threads, nullptr, false, &h,
                          &kept);
    } else {
      static const Luma tables;
      out = decode<float>(&src, in.sig_done, false, limits, threads, &tables, false, &h, &kept);
    }
    consumed = src.consumed();
  }
  if (in.buf == nullptr) {
    // A declined file goes back to where it was; a decoded one is left
    // just after IEND, as libpng leaves it (standard input may hold more
    // for its reader).
    const long to = start + (out != nullptr ? static_cast<long>(consumed) : 0);
    if (std::fseek(in.fp, to, SEEK_SET) != 0) {
      std::free(out);
      return io_png_fast_outcome::lost;
    }
  }
  if (out == nullptr) return io_png_fast_outcome::declined;
  *samples = out;
  *nx = h.width;
  *ny = h.height;
  *nc = kept;
  if (depth != nullptr) *depth = h.depth;
  return io_png_fast_outcome::decoded;
}

}  // namespace io_png_detail
