// The file calls with an error record: the results of the plain calls,
// nothing on standard error, and the status and text of each failure
// (libpng's own text for damaged files, the system's for files that cannot
// be opened or written).
#include <scalon/io_png.h>
#include <scalon/lib_io_scalon.h>
#include <scalon/lib_scalon.h>
#include "address_space.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__has_include)
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using scalon_test::data_path;
using scalon_test::kAsan;
using scalon_test::under_valgrind;
using scalon_test::file_exists;
using scalon_test::kUnreadableInputs;
using scalon_test::read_file;
using scalon_test::StderrCapture;
using scalon_test::TempDir;
using scalon_test::write_file;

namespace {

constexpr std::size_t kUnset = 0xC0FFEE;

// A record holding what no call leaves behind, so that a call that does not
// fill it in shows.
scalon_error stale_record() {
  scalon_error e;
  e.status = scalon_no_plan;
  std::snprintf(e.text, sizeof e.text, "stale");
  return e;
}

std::string could_not(const char *verb, const std::string &name, const std::string &why) {
  return std::string("could not ") + verb + " \"" + name + "\": " + why;
}

// The text of the last "libpng error: " line of a plain call's standard
// error, empty when there is none.
std::string last_libpng_error(const std::string &err) {
  const std::string tag = "libpng error: ";
  const std::size_t at = err.rfind(tag);
  if (at == std::string::npos) return "";
  const std::size_t end = err.find('\n', at);
  return err.substr(at + tag.size(), end == std::string::npos ? std::string::npos
                                                              : end - at - tag.size());
}

const char *const kSuiteFiles[] = {"basn0g01", "basn0g08", "basn0g16", "basn2c08", "basn3p04",
                                   "basn4a08", "basn6a16", "basi2c08", "basi3p08", "basi6a08"};

// Every kind of file reads to the plain readers' bytes, sizes and planes,
// the record set to success, standard error untouched.
TEST(QuietRead, SameResultsAsThePlainReaders) {
  for (const char *name : kSuiteFiles) {
    SCOPED_TRACE(name);
    const std::string path = data_path(std::string("pngsuite/") + name + ".png");
    std::size_t nx = kUnset, ny = kUnset, nc = kUnset, qx = kUnset, qy = kUnset, qc = kUnset;
    unsigned char *plain = io_png_read_u8(path.c_str(), &nx, &ny, &nc);
    ASSERT_NE(plain, nullptr);
    scalon_error e = stale_record();
    StderrCapture capture;
    unsigned char *quiet = io_png_read_u8_with(path.c_str(), &qx, &qy, &qc, &e);
    int w = -1, h = -1, qw = -1, qh = -1;
    float *gray = read_image_to_gray(path.c_str(), &w, &h);
    scalon_error ge = stale_record();
    float *qgray = read_image_to_gray_with(path.c_str(), &qw, &qh, &ge);
    EXPECT_EQ(capture.text(), "");
    ASSERT_NE(quiet, nullptr);
    ASSERT_NE(gray, nullptr);
    ASSERT_NE(qgray, nullptr);
    EXPECT_EQ(e.status, scalon_ok);
    EXPECT_STREQ(e.text, "");
    EXPECT_EQ(ge.status, scalon_ok);
    EXPECT_STREQ(ge.text, "");
    EXPECT_EQ(qx, nx);
    EXPECT_EQ(qy, ny);
    EXPECT_EQ(qc, nc);
    EXPECT_EQ(0, std::memcmp(plain, quiet, nx * ny * nc));
    EXPECT_EQ(qw, w);
    EXPECT_EQ(qh, h);
    EXPECT_EQ(0, std::memcmp(gray, qgray, static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * sizeof(float)));
    std::free(plain);
    std::free(quiet);
    std::free(gray);
    std::free(qgray);
  }
}

// Files that cannot be read: the plain readers' errno and untouched sizes,
// nothing on standard error, and the reason in the record; for a file that
// libpng refuses, the text is the one libpng's default handler prints.
TEST(QuietRead, FailuresAreReportedInTheRecord) {
  TempDir dir;
  scalon_test::write_unreadable_inputs(dir, "not an image\n");
  for (const auto &input : kUnreadableInputs) {
    SCOPED_TRACE(input.name);
    const std::string path = dir.file(input.name);
    std::size_t nx = kUnset, ny = kUnset, nc = kUnset;
    std::string plain_err;
    int plain_errno = 0;
    {
      StderrCapture capture;
      errno = 0;
      EXPECT_EQ(io_png_read_u8(path.c_str(), &nx, &ny, &nc), nullptr);
      plain_errno = errno;
      plain_err = capture.text();
    }
    scalon_status want_status = scalon_not_png;
    std::string why;
    if (std::string(input.name) == "missing.png") {
      want_status = scalon_file_not_found;
      why = std::strerror(ENOENT);
    } else if (!input.decoded) {
      why = "not a PNG file";
    } else {
      why = last_libpng_error(plain_err);
      ASSERT_NE(why, "") << "the plain reader printed no libpng error: " << plain_err;
    }
    // The byte reader and the grey plane reader report alike.
    scalon_error e = stale_record(), ge = stale_record();
    int quiet_errno = 0, w = -7, h = -7;
    StderrCapture capture;
    errno = 0;
    EXPECT_EQ(io_png_read_u8_with(path.c_str(), &nx, &ny, &nc, &e), nullptr);
    quiet_errno = errno;
    EXPECT_EQ(read_image_to_gray_with(path.c_str(), &w, &h, &ge), nullptr);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(quiet_errno, plain_errno);
    EXPECT_EQ(nx, kUnset);
    EXPECT_EQ(ny, kUnset);
    EXPECT_EQ(nc, kUnset);
    EXPECT_EQ(w, -7);
    EXPECT_EQ(h, -7);
    for (const scalon_error *r : {&e, &ge}) {
      EXPECT_EQ(r->status, want_status);
      EXPECT_EQ(std::string(r->text), could_not("read", path, why));
    }
  }
}

TEST(QuietRead, AFolderCannotBeRead) {
  TempDir dir;
  scalon_error e = stale_record();
  std::size_t nx = kUnset, ny = kUnset, nc = kUnset;
  StderrCapture capture;
  EXPECT_EQ(io_png_read_u8_with(dir.path.c_str(), &nx, &ny, &nc, &e), nullptr);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(e.status, scalon_cannot_read);
  EXPECT_EQ(std::string(e.text), could_not("read", dir.path, std::strerror(EISDIR)));
}

using scalon_test::in_child;

// Memory running out within libpng or for the grey plane: scalon_no_memory,
// still nothing on standard error, across a ladder of address-space caps.
TEST(QuietRead, ShortageOfMemoryIsAReason) {
  if (kAsan || under_valgrind())
    GTEST_SKIP() << "the allocator reserves more address space than the caps allow";
  TempDir dir;
  const std::string path = dir.file("big.png");
  const std::size_t side = 1024;
  std::vector<unsigned char> data(3 * side * side);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 251);
  ASSERT_EQ(0, io_png_write_u8(path.c_str(), data.data(), side, side, 3));
  int short_of_memory = 0, read_whole = 0;
  for (std::size_t extra_mib = 1; extra_mib <= 64; extra_mib *= 2) {
    SCOPED_TRACE(testing::Message() << extra_mib << " MiB");
    const int status = in_child([&]() {
      // The cap: what the process has mapped now, plus the margin.
      if (!scalon_test::cap_address_space(static_cast<std::size_t>(extra_mib) << 20)) return 3;
      scalon_error e = stale_record();
      int w = 0, h = 0;
      StderrCapture capture;
      float *p = read_image_to_gray_with(path.c_str(), &w, &h, &e);
      if (!capture.text().empty()) return 6;
      if (p != nullptr) {
        std::free(p);
        return e.status == scalon_ok ? 0 : 4;
      }
      return e.status == scalon_no_memory ? 1 : 2;
    });
    ASSERT_TRUE(status == 0 || status == 1)
        << "2: another status; 3: set-up; 4: success not recorded; 6: standard error; got "
        << status;
    (status == 1 ? short_of_memory : read_whole) += 1;
  }
  EXPECT_GT(short_of_memory, 0) << "no cap was tight enough";
  EXPECT_GT(read_whole, 0) << "no cap was loose enough";
}

// Threads reading different damaged files at once each get their own text.
TEST(QuietRead, ThreadsKeepTheirOwnRecords) {
  TempDir dir;
  scalon_test::write_unreadable_inputs(dir, "not an image\n");
  const std::string names[] = {"missing.png", "text.png", "truncated.png", "damaged.png"};
  std::vector<std::string> want;
  for (const std::string &name : names) {
    scalon_error e;
    std::size_t nx, ny, nc;
    EXPECT_EQ(io_png_read_u8_with(dir.file(name).c_str(), &nx, &ny, &nc, &e), nullptr);
    want.push_back(e.text);
  }
  std::vector<std::string> got(4 * 8);
  StderrCapture capture;
  {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
      threads.emplace_back([&, t]() {
        for (int round = 0; round < 20; ++round) {
          scalon_error e = stale_record();
          std::size_t nx, ny, nc;
          if (io_png_read_u8_with(dir.file(names[t % 4]).c_str(), &nx, &ny, &nc, &e) == nullptr &&
              (round == 0 || got[t] == e.text))
            got[t] = e.text;
          else
            got[t] = "differed in round " + std::to_string(round);
        }
      });
    for (std::thread &t : threads) t.join();
  }
  EXPECT_EQ(capture.text(), "");
  for (std::size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], want[t % 4]) << t;
}

// The writers with a record write the plain writers' bytes.
TEST(QuietWrite, SameFilesAsThePlainWriters) {
  TempDir dir;
  const int w = 13, h = 7;
  const std::vector<float> plane = scalon_test::random_plane(w, h, 5, -0.2f, 1.2f);
  std::vector<unsigned char> rgb(3 * w * h);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 37);
  ASSERT_EQ(0, printImage(plane.data(), w, h, dir.file("plain.png").c_str()));
  ASSERT_EQ(0, printImage_LinearConversion(plane.data(), w, h, dir.file("plain_lc.png").c_str()));
  ASSERT_EQ(0, io_png_write_u8(dir.file("plain_rgb.png").c_str(), rgb.data(), w, h, 3));
  scalon_error e[3] = {stale_record(), stale_record(), stale_record()};
  StderrCapture capture;
  EXPECT_EQ(0, printImage_with(plane.data(), w, h, dir.file("quiet.png").c_str(), &e[0]));
  EXPECT_EQ(0, printImage_LinearConversion_with(plane.data(), w, h,
                                                dir.file("quiet_lc.png").c_str(), &e[1]));
  EXPECT_EQ(0, io_png_write_u8_with(dir.file("quiet_rgb.png").c_str(), rgb.data(), w, h, 3,
                                    &e[2]));
  EXPECT_EQ(capture.text(), "");
  for (const scalon_error &r : e) {
    EXPECT_EQ(r.status, scalon_ok);
    EXPECT_STREQ(r.text, "");
  }
  for (const char *kind : {"", "_lc", "_rgb"}) {
    SCOPED_TRACE(kind);
    const std::string plain = read_file(dir.file(std::string("plain") + kind + ".png"));
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(read_file(dir.file(std::string("quiet") + kind + ".png")), plain);
  }
}

// Outputs that cannot be written: the plain writers' result and errno,
// nothing on standard error, the reason in the record, nothing left behind.
TEST(QuietWrite, FailuresAreReportedInTheRecord) {
  TempDir dir;
  const std::string folder = dir.file("folder");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0777));
  const std::string missing = dir.file("no such folder/x.png");
  const std::vector<float> plane(16, 0.5f);
  const struct {
    const char *label;
    std::string name;
    int w, h;
    scalon_status status;
    std::string why;  // empty: checked by prefix only
  } table[] = {
      {"missing folder", missing, 4, 4, scalon_cannot_write, std::strerror(ENOENT)},
      {"a folder", folder, 4, 4, scalon_cannot_write, std::strerror(EISDIR)},
      {"no plane", dir.file("x.png"), 0, 4, scalon_bad_size, "no plane of that width and height"},
      {"device without room", "/dev/full", 4, 4, scalon_cannot_write, ""},
  };
  for (const auto &t : table) {
    SCOPED_TRACE(t.label);
    if (t.name == "/dev/full" && !file_exists("/dev/full")) continue;
    errno = 0;
    int plain_errno = 0;
    {
      StderrCapture capture;
      EXPECT_EQ(-1, printImage(plane.data(), t.w, t.h, t.name.c_str()));
      plain_errno = errno;
      capture.text();
    }
    scalon_error e = stale_record(), lc = stale_record();
    StderrCapture capture;
    errno = 0;
    EXPECT_EQ(-1, printImage_with(plane.data(), t.w, t.h, t.name.c_str(), &e));
    const int quiet_errno = errno;
    EXPECT_EQ(-1, printImage_LinearConversion_with(plane.data(), t.w, t.h, t.name.c_str(), &lc));
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(quiet_errno, plain_errno);
    for (const scalon_error *r : {&e, &lc}) {
      EXPECT_EQ(r->status, t.status);
      if (t.why.empty())
        EXPECT_EQ(std::string(r->text).rfind(could_not("write", t.name, ""), 0), 0u) << r->text;
      else
        EXPECT_EQ(std::string(r->text), could_not("write", t.name, t.why));
    }
  }
  // Channel counts PNG cannot hold, refused before anything is opened.
  const std::vector<unsigned char> bytes(5 * 16, 1);
  scalon_error e = stale_record();
  StderrCapture capture;
  EXPECT_EQ(-1, io_png_write_u8_with(dir.file("x.png").c_str(), bytes.data(), 4, 4, 5, &e));
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(e.status, scalon_bad_size);
  EXPECT_EQ(std::string(e.text), could_not("write", dir.file("x.png"),
                                           "a PNG image has 1 to 4 channels"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"folder"});
}

// A null record is the plain call, messages and all: libpng's error line
// for a damaged file appears on standard error as the plain reader prints
// it.
TEST(QuietRead, NullRecordIsThePlainReader) {
  TempDir dir;
  scalon_test::write_unreadable_inputs(dir, "x");
  const std::string path = dir.file("damaged.png");
  std::size_t nx, ny, nc;
  StderrCapture plain;
  EXPECT_EQ(io_png_read_u8(path.c_str(), &nx, &ny, &nc), nullptr);
  const std::string want = plain.text();
  StderrCapture with;
  EXPECT_EQ(io_png_read_u8_with(path.c_str(), &nx, &ny, &nc, nullptr), nullptr);
  const std::string got = with.text();
  EXPECT_NE(want, "");
  EXPECT_EQ(got, want);
}

}  // namespace
