// Hostile and broken inputs for the eight programs: damaged, truncated and
// disguised files, headers that claim far more pixels than the file holds, a
// decompression bomb, arguments at the edge of what the methods can use, and
// outputs that cannot be written.
//
// Every run happens under a cap on the program's CPU time, so that a hang
// fails the test instead of stalling it, and, outside AddressSanitizer
// (whose shadow memory needs more address space than any sane cap), under a
// cap on its address space: 256 MiB for small files, which a 32 x 32 image
// needs a small fraction of, and 1 GiB for the bomb. A failing run must end
// with a clear message and a status below 128 (not a signal), and leave no
// file behind.
//
// The fixtures under tests/data/bad are made by tests/data/bad/make_bad.py;
// the bomb is made here.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <scalon/io_png.h>
#include "test_util.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCALON_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SCALON_TEST_ASAN 1
#endif

namespace {

using namespace scalon_test;

#ifdef SCALON_TEST_ASAN
constexpr bool kCapMemory = false;
#else
constexpr bool kCapMemory = true;
#endif

// CPU seconds a run may take: far more than any run here needs (also under
// AddressSanitizer), far less than a hang.
constexpr int kCpuSeconds = 30;
constexpr int kSmallCapMiB = 256;
constexpr int kBombCapMiB = 1024;

const char *const kInput = "pngsuite/basn0g08.png";  // 32 x 32 grey

void write_png(const std::string &path, const std::vector<unsigned char> &levels, std::size_t w,
               std::size_t h) {
  ASSERT_EQ(io_png_write_u8(path.c_str(), levels.data(), w, h, 1), 0);
}

// Runs the program through the shell's ulimit (setrlimit of RLIMIT_CPU and
// RLIMIT_AS), which then execs it: the status is the program's own.
RunResult run_capped(const std::string &program, const std::vector<std::string> &args,
                     int cap_mib, const std::string &cwd, const std::string &stdin_bytes = "") {
  std::string script = "ulimit -t " + std::to_string(kCpuSeconds);
  if (kCapMemory) script += " && ulimit -v " + std::to_string(cap_mib * 1024);
  script += " && exec \"$0\" \"$@\"";
  std::vector<std::string> argv{"-c", script, program_path(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program("/bin/sh", argv, stdin_bytes, cwd);
}

std::string out_name(const Program &p) { return p.demo ? "res" : "out.png"; }

// A refused input: status 1 (not a signal, not a success), the program's
// message naming the input, nothing on standard output, no file written.
void expect_unreadable(const RunResult &r, const std::string &name, const TempDir &dir,
                       const std::vector<std::string> &before, bool memory = false) {
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string line = memory ? "Fatal error: not enough memory to read \"" + name + "\"."
                                  : "Fatal error: File \"" + name + "\" not found.";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir.entries(), before);
}

// ---------------------------------------------------------------------------
// Bad input files.

TEST(BadInputFiles, EveryProgramRefusesThemCleanlyAndCheaply) {
  const char *const fixtures[] = {
      "empty.png",          "three_bytes.png",    "signature_only.png", "truncated_header.png",
      "bad_crc.png",        "zero_width.png",     "zero_height.png",    "truncated_data.png",
      "corrupt_data.png",   "bad_filter.png",     "jpeg.png",           "huge_header.png",
      "huge_text_chunk.png",
  };
  for (const Program &p : kPrograms) {
    for (const char *f : fixtures) {
      SCOPED_TRACE(std::string(p.name) + " " + f);
      TempDir dir;
      const std::string in = data_path(std::string("bad/") + f);
      const RunResult r = run_capped(p.name, p.args(in, out_name(p)), kSmallCapMiB, dir.path);
      expect_unreadable(r, in, dir, {});
      // A small file must be refused for what it is, not after the
      // program ran out of memory trying to hold what it claims.
      EXPECT_EQ(r.err.find("emory"), std::string::npos) << r.err;
    }
    {
      SCOPED_TRACE(std::string(p.name) + " a directory");
      TempDir dir;
      ASSERT_EQ(::mkdir(dir.file("dir.png").c_str(), 0755), 0);
      const RunResult r = run_capped(p.name, p.args("dir.png", out_name(p)), kSmallCapMiB, dir.path);
      expect_unreadable(r, "dir.png", dir, {"dir.png"});
    }
    // Through a pipe the reader cannot seek to learn how much data follows
    // the header; the claim must be refused all the same.
    for (const char *f : {"huge_header.png", "truncated_data.png"}) {
      SCOPED_TRACE(std::string(p.name) + " " + f + " on standard input");
      TempDir dir;
      const std::string bytes = read_file(data_path(std::string("bad/") + f));
      const RunResult r = run_capped(p.name, p.args("-", out_name(p)), kSmallCapMiB, dir.path, bytes);
      expect_unreadable(r, "-", dir, {});
      EXPECT_EQ(r.err.find("emory"), std::string::npos) << r.err;
    }
  }
}

// The zlib stream of `total` zero bytes, made from a few megabytes of work:
// with a full flush after every mebibyte the compressor starts afresh, so
// every later mebibyte compresses to the same bytes, which are repeated.
std::string zlib_of_zeros(std::size_t total) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  const std::vector<unsigned char> zeros(std::size_t{1} << 20, 0);
  auto feed = [&](std::size_t n, int flush) {
    std::string out;
    z.next_in = const_cast<unsigned char *>(zeros.data());
    z.avail_in = static_cast<uInt>(n);
    unsigned char buf[65536];
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(reinterpret_cast<char *>(buf), sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
    return out;
  };
  std::string out = feed(zeros.size(), Z_FULL_FLUSH);
  const std::string block = feed(zeros.size(), Z_FULL_FLUSH);
  EXPECT_EQ(block, feed(zeros.size(), Z_FULL_FLUSH)) << "flushed blocks differ";
  std::size_t done = 3 * zeros.size();
  out += block + block;
  for (; done + zeros.size() < total; done += zeros.size()) out += block;
  out += feed(total - done, Z_FINISH);
  deflateEnd(&z);
  // The trailer's Adler-32 must cover every byte, not only those fed: for
  // n zeros it is (n mod 65521) << 16 | 1.
  const std::uint32_t adler = static_cast<std::uint32_t>((total % 65521) << 16 | 1);
  for (int i = 0; i < 4; ++i)
    out[out.size() - 4 + static_cast<std::size_t>(i)] = static_cast<char>(adler >> (24 - 8 * i));
  return out;
}

std::string be32(std::uint32_t v);

std::string chunk(const std::string &type, const std::string &data) {
  const std::string body = type + data;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size())));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

std::string be32(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The signature and IHDR chunk of a grey image, not interlaced.
std::string grey_header(std::uint32_t width, std::uint32_t height, int depth) {
  const std::string ihdr =
      be32(width) + be32(height) + std::string{static_cast<char>(depth), 0, 0, 0, 0};
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
}

// A valid grey PNG of zeros of the given size and bit depth.
std::string zeros_png(std::uint32_t width, std::uint32_t height, int depth) {
  const std::size_t row = (std::size_t{width} * static_cast<std::size_t>(depth) + 7) / 8;
  const std::size_t raw = std::size_t{height} * (row + 1);  // a filter byte per row
  return grey_header(width, height, depth) + chunk("IDAT", zlib_of_zeros(raw)) + chunk("IEND", "");
}

// A valid 32768 x 32768 8-bit grey PNG of zeros: about 1 MB that decodes to
// 1 GiB of rows (and 12 GiB of float planes in the programs).
std::string bomb_png() { return zeros_png(32768, 32768, 8); }

TEST(BadInputFiles, DecompressionBombIsRefusedUnderAMemoryCap) {
  if (!kCapMemory) GTEST_SKIP() << "no address-space cap under AddressSanitizer";
  TempDir dir;
  write_file(dir.file("bomb.png"), bomb_png());
  ASSERT_LT(read_file(dir.file("bomb.png")).size(), std::size_t{1200000});
  for (const Program &p : kPrograms) {
    SCOPED_TRACE(p.name);
    const RunResult r = run_capped(p.name, p.args("bomb.png", out_name(p)), kBombCapMiB, dir.path);
    // The image is valid; 1 GiB cannot hold it, and the program must say
    // so rather than die, and say that memory is short (all but the
    // Lindeberg demonstration, whose one message is "not found").
    expect_unreadable(r, "bomb.png", dir, {"bomb.png"},
                      std::string(p.name) != "demo_scalon_lindeberg");
  }
}

// A 1-bit image of 1000000 x 2000 zeros, about 243 KB: libpng would unpack
// it to 2 GB of rows (16 GB of float planes). Counted in unpacked samples
// the rows cannot be worth allocating for so few bytes, and the file is
// refused at once, under a cap that 2 GB would not fit.
TEST(BadInputFiles, LowBitDepthClaimIsBoundedInUnpackedSamples) {
  TempDir dir;
  write_file(dir.file("wide.png"), zeros_png(1000000, 2000, 1));
  ASSERT_LT(read_file(dir.file("wide.png")).size(), std::size_t{300000});
  for (const Program &p : kPrograms) {
    SCOPED_TRACE(p.name);
    const RunResult r = run_capped(p.name, p.args("wide.png", out_name(p)), kSmallCapMiB, dir.path);
    expect_unreadable(r, "wide.png", dir, {"wide.png"});
    EXPECT_EQ(r.err.find("emory"), std::string::npos) << r.err;
  }
}

// Streams through a pipe that go on for ever (or nearly): a valid header,
// then zeros without end, or valid IDAT chunks far beyond what the claimed
// 32 x 32 image can need. The reader must stop as soon as the same bytes
// from a file would, inside a small memory cap, and refuse the input.
TEST(BadInputFiles, EndlessPipeIsRefusedWithinBoundedMemory) {
  TempDir dir;
  write_file(dir.file("head.bin"), grey_header(32, 32, 8));
  // 1 MiB of valid-looking IDAT chunks, sent 300 times: 300 MiB in all.
  std::string idat;
  while (idat.size() < (std::size_t{1} << 20)) idat += chunk("IDAT", std::string(65536, '\0'));
  write_file(dir.file("idat.bin"), idat);
  std::string many;
  for (int i = 0; i < 300; ++i) many += " idat.bin";
  const char *const feeds[] = {"cat head.bin /dev/zero", "cat head.bin"};
  for (const Program &p : kPrograms) {
    for (int f = 0; f < 2; ++f) {
      SCOPED_TRACE(std::string(p.name) + (f == 0 ? " zeros" : " IDAT chunks"));
      std::string script = "ulimit -t " + std::to_string(kCpuSeconds);
      if (kCapMemory) script += " && ulimit -v " + std::to_string(64 * 1024);
      script += " && " + std::string(feeds[f]) + (f == 1 ? many : "") + " | \"$0\" \"$@\"";
      std::vector<std::string> argv{"-c", script, program_path(p.name)};
      for (const std::string &a : p.args("-", out_name(p))) argv.push_back(a);
      const RunResult r = run_program("/bin/sh", argv, "", dir.path);
      expect_unreadable(r, "-", dir, {"head.bin", "idat.bin"});
      EXPECT_EQ(r.err.find("emory"), std::string::npos) << r.err;
    }
  }
}

// The hostile pipe: a header claiming a square image of every size from
// 1 x 1 to 2^31 - 1 x 2^31 - 1 (8-bit grey and 16-bit RGBA), then IDAT
// chunks without end: zeros with correct CRCs (not a zlib stream), or one
// zlib stream of zeros that never ends (valid deflate, decoding beyond any
// image the header claims), or chunks whose CRC is wrong. A file of the
// same bytes is refused at once; so must the pipe be, within 64 MiB of
// address space, as unreadable (not as a shortage of memory).
std::string rgba16_header(std::uint32_t side) {
  const std::string ihdr = be32(side) + be32(side) + std::string{16, 6, 0, 0, 0};
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
}

TEST(BadInputFiles, HostilePipeOfEveryClaimIsRefusedAsUnreadable) {
  TempDir dir;
  // 64 KiB of zero bytes in each chunk.
  write_file(dir.file("zeros.bin"), chunk("IDAT", std::string(65536, '\0')));
  std::string bad_crc = chunk("IDAT", std::string(65536, '\0'));
  bad_crc[bad_crc.size() - 1] ^= 1;
  write_file(dir.file("bad_crc.bin"), bad_crc);
  // A zlib stream of zeros cut at full flushes: its start, then a middle
  // segment that can follow itself for ever.
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 9), Z_OK);
  std::string zeros(1 << 20, '\0'), seg[2];
  for (std::string &out : seg) {
    std::string buf(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef *>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    do {
      z.next_out = reinterpret_cast<Bytef *>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      ASSERT_NE(deflate(&z, Z_FULL_FLUSH), Z_STREAM_ERROR);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  write_file(dir.file("start.bin"), chunk("IDAT", seg[0]));
  write_file(dir.file("deflate.bin"), chunk("IDAT", seg[1]));
  struct Feed {
    const char *what, *first, *again;
  };
  const Feed feeds[] = {
      {"zeros", "zeros.bin", "zeros.bin"},
      {"endless zlib stream", "start.bin", "deflate.bin"},
      {"wrong CRCs", "bad_crc.bin", "bad_crc.bin"},
  };
  const std::uint32_t sides[] = {1, 1000, 20000, 100000, 1000000, 2147483647u};
  const std::vector<std::string> files{"bad_crc.bin", "deflate.bin", "head.bin", "start.bin",
                                       "zeros.bin"};
  for (const std::uint32_t side : sides) {
    for (int rgba = 0; rgba < 2; ++rgba) {
      write_file(dir.file("head.bin"), rgba ? rgba16_header(side) : grey_header(side, side, 8));
      for (const Feed &f : feeds) {
        // A valid stream is decoded until it outgrows the claim: for the
        // large claims that takes minutes of CPU (memory stays small).
        if (f.first == std::string("start.bin") && side > 1000) continue;
        SCOPED_TRACE(std::to_string(side) + (rgba ? " RGBA16 " : " grey ") + f.what);
        std::string script = "ulimit -t " + std::to_string(kCpuSeconds);
        if (kCapMemory) script += " && ulimit -v " + std::to_string(64 * 1024);
        script += std::string(" && { cat head.bin ") + f.first + "; while cat " + f.again +
                  "; do :; done; } 2>/dev/null | \"$0\" \"$@\"";
        std::vector<std::string> argv{"-c", script, program_path("scalon_dct"), "-", "1",
                                      "out.png"};
        const RunResult r = run_program("/bin/sh", argv, "", dir.path);
        expect_unreadable(r, "-", dir, files);
        EXPECT_EQ(r.err.find("emory"), std::string::npos) << r.err;
      }
    }
  }
}

// A valid image of more than the few MiB a pipe's copy holds in memory
// goes through a temporary file and gives the bytes of the file itself,
// with TMPDIR naming a folder or one that does not exist (the copy then
// stays in memory).
TEST(BadInputFiles, LargeImageThroughAPipeGivesTheFileResult) {
  TempDir dir;
  std::vector<unsigned char> levels(std::size_t{2100} * 2100);
  std::uint32_t x = 99;
  for (unsigned char &v : levels) v = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
  write_png(dir.file("big.png"), levels, 2100, 2100);
  ASSERT_GT(read_file(dir.file("big.png")).size(), std::size_t{4} << 20);
  const RunResult f = run_program(program_path("scalon_sampled_kernel"), {"big.png", "1", "0", "f.png"}, "", dir.path);
  ASSERT_EQ(f.status, 0) << f.err;
  for (const char *tmpdir : {".", "./none"}) {
    SCOPED_TRACE(tmpdir);
    const RunResult r = run_program(
        "/bin/sh", {"-c", std::string("cat big.png | TMPDIR=") + tmpdir + " \"$0\" - 1 0 p.png",
                    program_path("scalon_sampled_kernel")}, "", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("p.png")) == read_file(dir.file("f.png")));
    // The temporary file of the copy is unlinked: nothing is left.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"big.png", "f.png", "p.png"}));
  }
}

// ---------------------------------------------------------------------------
// Pipes read as files are read: the same bytes give the same result and the
// same reason, whether they come from a file or through a FIFO.

// Writes `bytes` into the FIFO at path from a thread of its own, `stages`
// bytes at a time: after each stage but the last, between(stage) runs on
// the calling thread (the reader is then waiting for more). The reader may
// stop reading early; what it leaves unread is dropped.
void feed_fifo(const std::string &path, const std::string &bytes, const std::vector<std::size_t> &stages,
               const std::function<void(int fd, std::size_t stage)> &between) {
  std::atomic<int> reached{-1};
  std::atomic<int> allowed{0};
  std::atomic<int> fd_seen{-1};
  std::thread writer([&] {
    const int fd = open(path.c_str(), O_WRONLY);
    fd_seen.store(fd);
    std::size_t at = 0;
    for (std::size_t stage = 0; fd >= 0; ++stage) {
      const std::size_t end = stage < stages.size() ? stages[stage] : bytes.size();
      while (at < end) {
        const ssize_t k = write(fd, bytes.data() + at, end - at);
        if (k <= 0) break;  // the reader stopped (EPIPE)
        at += static_cast<std::size_t>(k);
      }
      if (at < end || stage >= stages.size()) break;
      reached.store(static_cast<int>(stage));
      while (allowed.load() <= static_cast<int>(stage))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd >= 0) close(fd);
    reached.store(1 << 20);
  });
  for (std::size_t stage = 0; stage < stages.size(); ++stage) {
    while (reached.load() < static_cast<int>(stage))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (reached.load() == static_cast<int>(stage)) between(fd_seen.load(), stage);
    allowed.store(static_cast<int>(stage) + 1);
  }
  writer.join();
}

struct QuietResult {
  std::vector<unsigned char> levels;
  std::size_t nx = 0, ny = 0, nc = 0;
  scalon_error error{};
  std::string err;  // standard error of the plain reader

  // The reason after "could not read "NAME": ".
  std::string reason() const {
    const std::string text = error.text;
    const std::size_t at = text.find("\": ");
    return at == std::string::npos ? text : text.substr(at + 3);
  }
};

// Reads path with the quiet reader, then (when `plain`) again with the plain
// one, capturing what libpng prints.
QuietResult read_quietly(const std::string &path) {
  QuietResult r;
  unsigned char *p = io_png_read_u8_with(path.c_str(), &r.nx, &r.ny, &r.nc, &r.error);
  if (p != nullptr) r.levels.assign(p, p + r.nx * r.ny * r.nc);
  std::free(p);
  return r;
}

std::string plain_stderr(const std::string &path) {
  StderrCapture capture;
  std::size_t nx, ny, nc;
  std::free(io_png_read_u8(path.c_str(), &nx, &ny, &nc));
  return capture.text();
}

// The same bytes through a FIFO.
QuietResult read_quietly_through_fifo(const TempDir &dir, const std::string &bytes) {
  const std::string fifo = dir.file("fifo");
  unlink(fifo.c_str());
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  QuietResult r;
  std::thread reader([&] { r = read_quietly(fifo); });
  feed_fifo(fifo, bytes, {}, {});
  reader.join();
  return r;
}

std::string plain_stderr_through_fifo(const TempDir &dir, const std::string &bytes) {
  const std::string fifo = dir.file("fifo");
  std::string err;
  std::thread reader([&] { err = plain_stderr(fifo); });
  feed_fifo(fifo, bytes, {}, {});
  reader.join();
  return err;
}

std::string with_crc_flipped(std::string png, const std::string &type) {
  const std::size_t at = png.find(type);
  const std::size_t length = static_cast<unsigned char>(png[at - 1]) |
                             static_cast<std::size_t>(static_cast<unsigned char>(png[at - 2])) << 8;
  png[at + 4 + length] ^= 1;
  return png;
}

// The zlib stream of a few bytes.
std::string zlib_of(const std::string &raw) {
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string z(len, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(z.data()), &len,
                      reinterpret_cast<const Bytef *>(raw.data()), static_cast<uLong>(raw.size()), 9),
            Z_OK);
  z.resize(len);
  return z;
}

TEST(BadInputFiles, APipeGivesTheReasonTheSameFileGives) {
  std::signal(SIGPIPE, SIG_IGN);  // the reader may stop before the writer is done
  const std::string head = grey_header(32, 32, 8);
  const std::string idat = chunk("IDAT", zlib_of(std::string(32 * 33, '\0')));
  const std::string good = head + idat + chunk("IEND", "");
  const std::string iend = chunk("IEND", "");
  const struct {
    const char *what;
    std::string bytes;
    std::string reason;  // empty: libpng's, whatever it is
  } table[] = {
      {"a wrong CRC in IDAT", with_crc_flipped(good, "IDAT"), "IDAT: CRC error"},
      {"a wrong CRC in IHDR", with_crc_flipped(good, "IHDR"), "IHDR: CRC error"},
      {"image data that is not zlib", head + chunk("IDAT", std::string(200, '\0')) + iend, ""},
      {"image data cut short", head + chunk("IDAT", zlib_of(std::string(32 * 20, '\0'))) + iend, ""},
      {"a stream cut inside IDAT", good.substr(0, good.size() - 20), ""},
      {"a chunk type that is not letters", head + chunk("ID4T", "xyz") + idat + iend, ""},
      {"a chunk length beyond 2^31 - 1", head + be32(0x80000000u) + "IDAT" + std::string(64, '\0'),
       "a chunk length beyond PNG's limit of 2147483647 bytes"},
      {"an unknown critical chunk", head + chunk("ABCD", "xyz") + idat + iend, ""},
      {"image data before the header", std::string("\x89PNG\r\n\x1a\n") + idat + iend, ""},
      {"a second header", head + chunk("IHDR", head.substr(16, 13)) + idat + iend, ""},
      {"a width beyond the limit", grey_header(1000001, 1, 8) + idat + iend,
       "image width 1000001 is beyond the reader's limit of 1000000 columns"},
      {"a height beyond the limit", grey_header(1, 1000001, 8) + idat + iend,
       "image height 1000001 is beyond the reader's limit of 1000000 rows"},
      {"a height the data cannot fill", grey_header(1000, 1000000, 8) + idat + iend,
       // Deflate expands at most 1032-fold: 42 bytes fill 43 rows of 1000.
       "image height 1000000 is more than its 42 bytes of data can fill (at most 43 rows of "
       "1000 pixels)"},
  };
  TempDir dir;
  for (const auto &t : table) {
    SCOPED_TRACE(t.what);
    write_file(dir.file("in.png"), t.bytes);
    const QuietResult file = read_quietly(dir.file("in.png"));
    const QuietResult pipe = read_quietly_through_fifo(dir, t.bytes);
    EXPECT_EQ(file.error.status, scalon_not_png) << file.error.text;
    EXPECT_EQ(pipe.error.status, file.error.status);
    EXPECT_EQ(pipe.reason(), file.reason());
    EXPECT_NE(pipe.reason(), "not a valid PNG stream");
    if (!t.reason.empty()) {
      EXPECT_EQ(file.reason(), t.reason);
    }
    // libpng's own lines on standard error, as the eight programs print
    // them, are those of the file too.
    EXPECT_EQ(plain_stderr_through_fifo(dir, t.bytes), plain_stderr(dir.file("in.png")));
  }
  // And a valid stream reads alike.
  write_file(dir.file("in.png"), good);
  const QuietResult file = read_quietly(dir.file("in.png"));
  const QuietResult pipe = read_quietly_through_fifo(dir, good);
  EXPECT_EQ(file.error.status, scalon_ok);
  EXPECT_EQ(pipe.error.status, scalon_ok) << pipe.error.text;
  EXPECT_EQ(pipe.levels, file.levels);
}

// A stored (deflate level 0) RGBA PNG of about 10 MB, the largest stream a
// valid image of its size can be: through a FIFO it reads as from the file.
// On the way, the copy's bound in memory is watched with TMPDIR pointed at
// a folder of its own: the copy holds the first 4 MiB in memory (no file
// opened there) and spills into an unlinked temporary file there beyond.
std::string stored_rgba_png(std::uint32_t side) {
  std::string raw;
  raw.reserve(std::size_t{side} * (4 * side + 1));
  std::uint32_t x = 5;
  for (std::uint32_t y = 0; y < side; ++y) {
    raw += '\0';
    for (std::uint32_t i = 0; i < 4 * side; ++i) raw += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  }
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string z(len, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(z.data()), &len,
                      reinterpret_cast<const Bytef *>(raw.data()), static_cast<uLong>(raw.size()), 0),
            Z_OK);
  z.resize(len);
  std::string png = "\x89PNG\r\n\x1a\n" +
                    chunk("IHDR", be32(side) + be32(side) + std::string{8, 6, 0, 0, 0});
  for (std::size_t at = 0; at < z.size(); at += std::size_t{1} << 20)
    png += chunk("IDAT", z.substr(at, std::size_t{1} << 20));
  return png + chunk("IEND", "");
}

// Descriptors of this process open on a file in folder.
int open_in(const std::string &folder) {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[4096];
    const ssize_t k = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (k <= 0) continue;
    link[k] = '\0';
    if (std::string(link).rfind(folder + "/", 0) == 0) ++n;
  }
  return n;
}

TEST(BadInputFiles, StoredImageOfTenMegabytesThroughAPipeReadsAsTheFileAndSpillsPastFourMiB) {
  std::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  const std::string png = stored_rgba_png(1600);
  ASSERT_GT(png.size(), std::size_t{10000000});
  write_file(dir.file("stored.png"), png);
  const QuietResult file = read_quietly(dir.file("stored.png"));
  ASSERT_EQ(file.error.status, scalon_ok) << file.error.text;
  ASSERT_EQ(file.nc, 4u);

  const std::string watched = dir.file("tmp");
  ASSERT_EQ(mkdir(watched.c_str(), 0700), 0);
  const char *old = std::getenv("TMPDIR");
  const std::string kept = old != nullptr ? old : "";
  setenv("TMPDIR", watched.c_str(), 1);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  QuietResult pipe;
  std::thread reader([&] { pipe = read_quietly(fifo); });
  const std::size_t bound = std::size_t{4} << 20, margin = std::size_t{256} << 10;
  int before = -1, after = -1;
  feed_fifo(fifo, png, {bound - margin, bound + margin}, [&](int fd, std::size_t stage) {
    // The reader has taken everything written (less what its last read
    // holds while it waits for more).
    int queued = 1;
    for (int i = 0; i < 30000 && queued > 0; ++i) {
      if (ioctl(fd, FIONREAD, &queued) != 0) queued = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (stage == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      before = open_in(watched);
    } else {
      for (int i = 0; i < 30000 && (after = open_in(watched)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  reader.join();
  if (old != nullptr) setenv("TMPDIR", kept.c_str(), 1); else unsetenv("TMPDIR");
  EXPECT_EQ(before, 0) << "a temporary file below the in-memory bound";
  EXPECT_EQ(after, 1) << "no temporary file in TMPDIR beyond the in-memory bound";
  EXPECT_EQ(pipe.error.status, scalon_ok) << pipe.error.text;
  EXPECT_EQ(pipe.nx, file.nx);
  EXPECT_EQ(pipe.ny, file.ny);
  EXPECT_TRUE(pipe.levels == file.levels);
  // Unlinked: nothing is left in the folder.
  int left = 0;
  if (DIR *d = opendir(watched.c_str())) {
    while (dirent *e = readdir(d)) left += e->d_name[0] != '.' || (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0);
    closedir(d);
  }
  EXPECT_EQ(left, 0) << "files left in TMPDIR";
}

// A pipe whose temporary copy meets a full TMPDIR (a tmpfs of 1 MiB,
// mounted in a mount namespace of the run's own): the scalon command names
// the cause and the folder, for a copy made whole in memory first (2 MB)
// and for one that spills while it is read (5 MB).
TEST(BadInputFiles, AFullTemporaryFolderIsNamedAsSuch) {
  TempDir dir;
  for (const std::size_t side : {std::size_t{1000}, std::size_t{1600}}) {
    std::vector<unsigned char> levels(3 * side * side);
    std::uint32_t x = 3;
    for (unsigned char &v : levels) v = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
    ASSERT_EQ(io_png_write_u8(dir.file("in.png").c_str(), levels.data(), side, side, 3), 0);
    SCOPED_TRACE(std::to_string(read_file(dir.file("in.png")).size()) + " bytes");
    ASSERT_EQ(mkdir(dir.file("full").c_str(), 0700) == 0 || errno == EEXIST, true);
    const std::string script =
        "mount -t tmpfs -o size=1m scalon_test \"$1\" || exit 77; "
        "cat in.png | TMPDIR=\"$1\" \"$0\" smooth dct - -o out.png --sigma 1";
    const RunResult r = run_program(
        "/usr/bin/unshare", {"-rm", "/bin/sh", "-c", script, program_path("scalon"), dir.file("full")},
        "", dir.path);
    if (r.status == 77 || r.err.find("unshare") != std::string::npos)
      GTEST_SKIP() << "no mount namespace for a small tmpfs here: " << r.err;
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("could not read \"-\": no space left on " + dir.file("full") +
                         " while writing the stream's temporary copy"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(dir.file("out.png")));
  }
}

// A run short of memory says so, at whatever step memory runs out: under
// caps from too small to read the input up to enough for everything, a
// failing run's message speaks of memory (reading, the method, the
// planes, writing), never "could not write", which names other causes.
TEST(BadOutputs, AWriteThatFailsForMemorySaysMemory) {
  if (!kCapMemory) GTEST_SKIP() << "AddressSanitizer needs more address space than the caps";
  TempDir dir;
  std::vector<unsigned char> levels(std::size_t{2000} * 1500);
  std::uint32_t x = 12345;
  for (unsigned char &v : levels) v = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
  write_png(dir.file("mid.png"), levels, 2000, 1500);
  int failed = 0;
  for (int cap = 60; cap <= 200; cap += 20) {
    SCOPED_TRACE("cap " + std::to_string(cap) + " MiB");
    const std::string script = "ulimit -v " + std::to_string(cap * 1024) +
                               " && OMP_NUM_THREADS=1 exec \"$0\" \"$@\"";
    const RunResult r = run_program(
        "/bin/sh", {"-c", script, program_path("demo_scalon_dft"), "mid.png", "1", "2", "d"}, "",
        dir.path);
    ASSERT_LT(r.status, 128) << "ended by a signal";
    EXPECT_EQ(r.err.find("could not write"), std::string::npos) << r.err;
    if (r.status != 0) {
      ++failed;
      EXPECT_NE(r.err.find("memory"), std::string::npos) << r.err;
    }
    for (const std::string &e : dir.entries()) EXPECT_NE(e[0], '.') << "temporary file " << e;
  }
  EXPECT_GT(failed, 0) << "no cap was small enough to fail";
}

// ---------------------------------------------------------------------------
// Arguments at the edge of what the methods can use. (Negative sigma, gamma
// 1.5 and 3, N below 1 and over-long labels are covered with the commands
// and the demonstrations.)

struct ArgCase {
  const char *program;
  std::vector<std::string> args;  // "IN" and "OUT" stand for the files
  // Either the run is refused with a message containing this word (not
  // null), or it succeeds with the output of these arguments (not empty):
  // each case names exactly one outcome.
  const char *refusal;
  std::vector<std::string> same_as;
};

std::vector<std::string> fill(const std::vector<std::string> &args, const std::string &in,
                              const std::string &out) {
  std::vector<std::string> v = args;
  for (auto &a : v) {
    if (a == "IN") a = in;
    if (a == "OUT") a = out;
  }
  return v;
}

void check_arg_case(const ArgCase &c) {
  std::string trace = c.program;
  for (const auto &a : c.args) trace += " " + a;
  SCOPED_TRACE(trace);
  ASSERT_NE(c.refusal == nullptr, c.same_as.empty()) << "a case names exactly one outcome";
  const std::string in = data_path(kInput);
  TempDir dir;
  const RunResult r = run_capped(c.program, fill(c.args, in, "out.png"), kSmallCapMiB, dir.path);
  ASSERT_LT(r.status, 128) << "ended by a signal";
  EXPECT_EQ(r.out, "");
  if (r.status != 0) {
    ASSERT_NE(c.refusal, nullptr) << "refused a run that has a correct result: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    EXPECT_TRUE(dir.entries().empty()) << "a refused run left a file";
    return;
  }
  ASSERT_FALSE(c.same_as.empty()) << "accepted arguments it has to refuse";
  const RunResult ref =
      run_capped(c.program, fill(c.same_as, in, "ref.png"), kSmallCapMiB, dir.path);
  ASSERT_EQ(ref.status, 0) << ref.err;
  EXPECT_TRUE(read_file(dir.file("out.png")) == read_file(dir.file("ref.png")))
      << "the output differs from the reference run's";
}

TEST(BadArguments, ParametersBeyondTheMethodsAreRefusedOrRunCorrectly) {
  const ArgCase cases[] = {
      {"scalon_sampled_kernel", {"IN", "nan", "3", "OUT"}, "sigma", {}},
      {"scalon_sampled_kernel", {"IN", "inf", "3", "OUT"}, "sigma", {}},
      {"scalon_sampled_kernel", {"IN", "1e30", "3", "OUT"}, "sigma", {}},
      {"scalon_lindeberg", {"IN", "nan", "0.5", "OUT"}, "sigma", {}},
      {"scalon_lindeberg", {"IN", "inf", "0.5", "OUT"}, "sigma", {}},
      {"scalon_lindeberg", {"IN", "1e30", "0.5", "OUT"}, "sigma", {}},
      // The kernel would reach 2^31 samples to each side.
      {"scalon_sampled_kernel", {"IN", "1", "2147483647", "OUT"}, "too large", {}},
      // With sigma 0 any k gives the radius 0: a copy.
      {"scalon_sampled_kernel", {"IN", "0", "2147483647", "OUT"}, nullptr, {"IN", "0", "3", "OUT"}},
      {"scalon_lindeberg", {"IN", "1", "nan", "OUT"}, "gamma", {}},
      {"scalon_lindeberg", {"IN", "1", "-0.1", "OUT"}, "gamma", {}},
      // k as atoi reads it: the digits after blanks and a sign, the rest
      // ignored, no digit 0 (a copy); beyond int, where atoi's result is
      // undefined, refused.
      {"scalon_sampled_kernel", {"IN", "1", "2147483648", "OUT"}, "k must be", {}},
      {"scalon_sampled_kernel", {"IN", "1", "-2147483649", "OUT"}, "k must be", {}},
      {"scalon_sampled_kernel", {"IN", "1", "99999999999999999999", "OUT"}, "k must be", {}},
      {"scalon_sampled_kernel", {"IN", "1", "3.9", "OUT"}, nullptr, {"IN", "1", "3", "OUT"}},
      {"scalon_sampled_kernel", {"IN", "1", "4e3", "OUT"}, nullptr, {"IN", "1", "4", "OUT"}},
      {"scalon_sampled_kernel", {"IN", "1", "3 ", "OUT"}, nullptr, {"IN", "1", "3", "OUT"}},
      {"scalon_sampled_kernel", {"IN", "1", "", "OUT"}, nullptr, {"IN", "0", "3", "OUT"}},
      {"scalon_sampled_kernel", {"IN", "1", "abc", "OUT"}, nullptr, {"IN", "0", "3", "OUT"}},
      {"scalon_sampled_kernel", {"IN", "1", "-2147483648", "OUT"}, nullptr, {"IN", "1", "-5", "OUT"}},
      {"scalon_sampled_kernel", {"IN", "1", " +3", "OUT"}, nullptr, {"IN", "1", "3", "OUT"}},
      // sigma |k| < 1: the radius trunc(k sigma) is 0, a copy, not black.
      {"scalon_sampled_kernel", {"IN", "0.4", "-2", "OUT"}, nullptr, {"IN", "0", "3", "OUT"}},
      // A step count beyond int from gamma far below 0.
      {"scalon_lindeberg", {"IN", "1", "-1e10", "OUT"}, "step count", {}},
  };
  for (const ArgCase &c : cases) check_arg_case(c);
}

// N as atoi reads it: "2e3" is 2 iterations, "3.9" 3, "2x" 2, the same
// run as N = 2 or 3; a count beyond int ("4294967297", where atoi's result
// is undefined) or below 1 ("-0", "abc") is refused before anything is read.
TEST(BadArguments, DemonstrationCountsAreReadAsAtoiReadsThem) {
  const std::string in = data_path(kInput);
  for (const Program &p : kPrograms) {
    if (!p.demo) continue;
    for (const char *n : {"4294967297", "-0", "abc"}) {
      SCOPED_TRACE(std::string(p.name) + " N " + n);
      TempDir dir;
      std::vector<std::string> args = p.args(in, "res");
      args[args.size() - 2] = n;
      const RunResult r = run_capped(p.name, args, kSmallCapMiB, dir.path);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("N must be a whole number of at least 1, not \"" + std::string(n) + "\""),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(dir.entries().empty());
    }
    for (const auto &c : {std::pair<const char *, const char *>{"2e3", "2"}, {"3.9", "3"},
                          {"2x", "2"}}) {
      SCOPED_TRACE(std::string(p.name) + " N " + c.first);
      TempDir dir;
      std::vector<std::string> args = p.args(in, "res"), same = p.args(in, "ref");
      args[args.size() - 2] = c.first;
      same[same.size() - 2] = c.second;
      const RunResult r = run_capped(p.name, args, kSmallCapMiB, dir.path);
      const RunResult ref = run_capped(p.name, same, kSmallCapMiB, dir.path);
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(ref.status, 0) << ref.err;
      EXPECT_EQ(r.out, ref.out);
      for (const char *suffix : {"_direct.png", "_iter.png", "_diff.png"})
        EXPECT_EQ(read_file(dir.file(std::string("res") + suffix)),
                  read_file(dir.file(std::string("ref") + suffix)))
            << suffix;
    }
  }
}

// A difference plane whose range is below what a float scale can span (the
// smoothings with sigma = 1e-19 differ by a few subnormal steps): its
// rescaled picture holds at most 0.9 of white, level 230.
TEST(BadArguments, TinyDifferencesAreRescaledWithinNineTenths) {
  TempDir dir;
  std::vector<unsigned char> checker(16 * 16);
  for (std::size_t i = 0; i < checker.size(); ++i)
    checker[i] = ((i % 16) / 4 + (i / 16) / 4) % 2 ? 255 : 0;
  write_png(dir.file("checker16.png"), checker, 16, 16);
  const RunResult r = run_capped("demo_scalon_lindeberg",
                                 {"checker16.png", "1e-19", "0.5", "4", "ld"}, kSmallCapMiB, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t nx = 0, ny = 0;
  const std::vector<unsigned char> levels = levels_of(dir.file("ld_diff.png"), &nx, &ny);
  ASSERT_EQ(levels.size(), checker.size());
  EXPECT_LE(*std::max_element(levels.begin(), levels.end()), 230);
}

// The transform methods take sigma only through sigma^2. A sigma that is
// not a number has no result and is refused; an infinite or huge one (whose
// c = float(sigma^2 pi^2 / 2) is infinite) has the limit of ever wider
// smoothing, the image's mean everywhere, which sigma = 1e6 already gives on
// a 32 x 32 image (every weight but the mean's underflows to 0).
TEST(BadArguments, TransformMethodsGiveTheMeanForHugeSigmaAndRefuseNotANumber) {
  for (const char *program : {"scalon_dct", "scalon_dft"}) {
    const ArgCase cases[] = {
        {program, {"IN", "nan", "OUT"}, "sigma", {}},
        {program, {"IN", "inf", "OUT"}, nullptr, {"IN", "1e6", "OUT"}},
        {program, {"IN", "-inf", "OUT"}, nullptr, {"IN", "1e6", "OUT"}},
        {program, {"IN", "1e30", "OUT"}, nullptr, {"IN", "1e6", "OUT"}},
    };
    for (const ArgCase &c : cases) check_arg_case(c);
  }
}

// ---------------------------------------------------------------------------
// Outputs that cannot be written. Tests run as root, whom permissions do not
// stop: these places refuse everybody.

TEST(BadOutputs, EveryFailedWriteIsReportedAndLeavesNothing) {
  const std::string in = data_path(kInput);
  for (const Program &p : kPrograms) {
    std::vector<std::string> outs = {"/proc/scalon_no_such_entry", "plain/below"};
    // Opens, then fails when the data is flushed: no space left.
    if (!p.demo) outs.push_back("/dev/full");
    for (const std::string &out : outs) {
      const std::string target = p.demo || out == "/dev/full" ? out : out + ".png";
      SCOPED_TRACE(std::string(p.name) + " " + target);
      TempDir dir;
      write_file(dir.file("plain"), "a regular file\n");
      const RunResult r = run_capped(p.name, p.args(in, target), kSmallCapMiB, dir.path);
      EXPECT_EQ(r.status, 1) << r.err;
      const std::vector<std::string> names =
          p.demo ? std::vector<std::string>{target + "_direct.png", target + "_iter.png",
                                            target + "_diff.png"}
                 : std::vector<std::string>{target};
      for (const std::string &n : names)
        EXPECT_NE(r.err.find("could not write \"" + n + "\""), std::string::npos) << r.err;
      // The demonstrations still print their result.
      if (p.demo)
        EXPECT_EQ(r.out.rfind("RMSE = ", 0), 0u) << r.out;
      else
        EXPECT_EQ(r.out, "");
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"plain"});
      EXPECT_EQ(read_file(dir.file("plain")), "a regular file\n");
    }
  }
}

// A full standard output: the commands' "-" output and the demonstrations'
// RMSE line cannot be delivered, and the run must not end as a success.
TEST(BadOutputs, FullStandardOutputFailsTheRun) {
  const std::string in = data_path(kInput);
  for (const Program &p : kPrograms) {
    SCOPED_TRACE(p.name);
    TempDir dir;
    std::vector<std::string> argv{"-c", "exec \"$0\" \"$@\" >/dev/full",
                                  program_path(p.name)};
    for (const std::string &a : p.args(in, p.demo ? "res" : "-")) argv.push_back(a);
    const RunResult r = run_program("/bin/sh", argv, "", dir.path);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string what = p.demo ? "could not write the RMSE line" : "could not write \"-\"";
    EXPECT_NE(r.err.find(what), std::string::npos) << r.err;
  }
}

}  // namespace
