// The four smoothing commands, run as programs: argument handling, standard
// streams as files, what the numeric arguments do, and how every failure ends
// a run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <scalon/lib_io_scalon.h>
#include <scalon/lib_scalon.h>
#include "test_util.h"

namespace {

using namespace scalon_test;

// One row per program, holding all that differs between the four. A null extra marks the
// three-argument form IN SIGMA OUT. A non-null one means a further argument sits between sigma and
// the output, and the same field supplies its default text.
struct Command {
  const char *name;
  // Compared with the whole of standard error, so spacing, spelling and trailing newline must
  // match the program's text byte for byte.
  const char *usage;
  const char *extra;  // value of the third argument (k or gamma) in runs, or nullptr
};

const Command kDct = {"scalon_dct",
                      "smoothing via DCT convolution:  \n"
                      "    scalon_dct IN SIGMA OUT  \n",
                      nullptr};
const Command kDft = {"scalon_dft",
                      "smoothing via DFT convolution  \n"
                      "   scalon_dft IN SIGMA OUT  \n",
                      nullptr};
const Command kSampled = {"scalon_sampled_kernel",
                          "smoothin via Sampled Gaussian kernel convolution:  \n"
                          "        scalon_sampled_kernel in sigma k(truncation) out \n",
                          "3"};
const Command kLindeberg = {"scalon_lindeberg",
                            "Lindeberg convolution  \n"
                            "     scalon_lindeberg in sigma gamma(laplacian scheme) out  \n",
                            "0.5"};
const Command kCommands[] = {kDct, kDft, kSampled, kLindeberg};

// Builds the argument list in the order the program expects. For kLindeberg with "in", "1", "out"
// and no override the result is in, 1, 0.5, out. For kDct and kDft an override is ignored, because
// the null c.extra is tested first.
std::vector<std::string> args_for(const Command &c, const std::string &in,
                                  const std::string &sigma, const std::string &out,
                                  const char *extra = nullptr) {
  if (!c.extra) return {in, sigma, out};
  return {in, sigma, extra ? extra : c.extra, out};
}

// The working directory comes before the input bytes here, but run_program takes them the other
// way round. Both are strings, so a swap would still compile.
RunResult run(const Command &c, const std::vector<std::string> &args,
              const std::string &cwd = "", const std::string &stdin_bytes = "") {
  return run_program(program_path(c.name), args, stdin_bytes, cwd);
}

// The command's method applied in this process, as the reference.
void smooth_here(const Command &c, const float *in, float *out, int w, int h,
                 float sigma, const char *extra) {
  // Stays null for the DCT and DFT commands, which is harmless because only the sampled and
  // Lindeberg branches parse it.
  const char *e = extra ? extra : c.extra;
  // No branch leaves this value in place by design: a name that matches none of the four keeps -1
  // and fails the assertion at the end.
  int status = -1;
  const std::string name = c.name;
  if (name == "scalon_dct") status = scalon_dct(in, out, w, h, sigma);
  if (name == "scalon_dft") status = scalon_dft(in, out, w, h, sigma);
  if (name == "scalon_sampled_kernel") status = scalon_sampled_kernel(in, out, w, h, sigma, std::atoi(e));
  if (name == "scalon_lindeberg")
    status = scalon_lindeberg(in, out, w, h, sigma, static_cast<float>(std::atof(e)));
  // A fatal assertion returns from this function only. The caller carries on with its output
  // plane, but the test is already marked as failed.
  ASSERT_EQ(status, 0);
}

// Goes through printImage and a real file so that references carry the same encoding as a plane
// written by the library, which lets the tests compare whole files instead of decoded pixels.
std::string png_bytes_of(const std::vector<float> &plane, int w, int h) {
  TempDir dir;
  EXPECT_EQ(printImage(plane.data(), w, h, dir.file("ref.png").c_str()), 0);
  return read_file(dir.file("ref.png"));
}

// The grey reduction of a file, rewritten as the commands write a plane.
std::string grey_reduction_png(const std::string &in) {
  int w = 0, h = 0;
  const std::vector<float> g = gray_of(in, &w, &h);
  return png_bytes_of(g, w, h);
}

std::string smoothed_png(const Command &c, const std::string &in, float sigma,
                         const char *extra = nullptr) {
  int w = 0, h = 0;
  const std::vector<float> g = gray_of(in, &w, &h);
  std::vector<float> out(g.size());
  smooth_here(c, g.data(), out.data(), w, h, sigma, extra);
  return png_bytes_of(out, w, h);
}

// Width, height, bit depth and colour type from the header of a PNG file.
struct Header {
  unsigned w = 0, h = 0;
  int depth = -1, colour = -1;
};
Header header_of(const std::string &png) {
  Header hd;
  // 33 bytes are the 8-byte signature plus the IHDR chunk: 4 of length, 4 of type, 13 of data and
  // 4 of checksum. The type therefore starts at 8 + 4 = 12. Anything shorter or different returns
  // the defaults, whose -1 depth and colour match no real header.
  if (png.size() < 33 || png.compare(12, 4, "IHDR") != 0) return hd;
  auto be32 = [&](std::size_t at) {
    unsigned v = 0;
    // PNG integers are big-endian: bytes 0, 0, 1, 44 give 1 * 256 + 44 = 300. The cast stops a
    // byte above 127 from being sign-extended where char is signed.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  hd.w = be32(16);
  hd.h = be32(20);
  hd.depth = static_cast<unsigned char>(png[24]);
  hd.colour = static_cast<unsigned char>(png[25]);
  return hd;
}

const std::string kColourSmall = "pngsuite/basn2c08.png";  // 32 x 32 RGB

TEST(SmoothingCommands, WrongArgumentCountPrintsUsage) {
  for (const Command &c : kCommands) {
    // One argument longer than the valid list, so that each wrong count can be taken as a prefix
    // of it.
    const std::vector<std::string> all =
        c.extra ? std::vector<std::string>{"in.png", "1", c.extra, "out.png", "more"}
                : std::vector<std::string>{"in.png", "1", "out.png", "more"};
    // The valid counts, 4 with an extra argument and 3 without, are left out.
    const std::vector<std::size_t> counts =
        c.extra ? std::vector<std::size_t>{3, 5} : std::vector<std::size_t>{0, 2, 4};
    for (std::size_t n : counts) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(n) + " arguments");
      TempDir dir;
      write_file(dir.file("in.png"), read_file(data_path(kColourSmall)));
      const RunResult r = run(c, std::vector<std::string>(all.begin(), all.begin() + n), dir.path);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, c.usage);
      EXPECT_EQ(r.out, "");
      // The directory must be unchanged, even for the counts whose arguments include out.png.
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.png"});
    }
  }
}

TEST(SmoothingCommands, ColourInputGivesGreyOutputOfSameSize) {
  const std::string photo = std::string(SCALON_SOURCE_DIR) + "/data/coffee.png";
  int w = 0, h = 0;
  // Fills w and h for the size checks below, and stops early if the photograph gives no samples.
  ASSERT_FALSE(gray_of(photo, &w, &h).empty());
  for (const Command &c : kCommands) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const RunResult r = run(c, args_for(c, photo, "1.5", dir.file("out.png")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const std::string got = read_file(dir.file("out.png"));
    const Header hd = header_of(got);
    EXPECT_EQ(hd.w, static_cast<unsigned>(w));
    EXPECT_EQ(hd.h, static_cast<unsigned>(h));
    EXPECT_EQ(hd.depth, 8);
    EXPECT_EQ(hd.colour, 0);  // grey
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files. The text
    // "1.5" and 1.5f are the same value exactly, so parsing adds no rounding difference.
    EXPECT_TRUE(got == smoothed_png(c, photo, 1.5f)) << "output differs from the method's";
  }
}

TEST(SmoothingCommands, DashMeansStandardStreams) {
  const std::string in = data_path(kColourSmall);
  const std::string in_bytes = read_file(in);
  for (const Command &c : kCommands) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string want = smoothed_png(c, in, 1.0f);
    RunResult r = run(c, args_for(c, in, "1", "-"), dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == want) << "PNG on standard output differs";
    // Must come before the second run, which creates out.png here. It also shows that "-" was not
    // taken as a file name.
    EXPECT_TRUE(dir.entries().empty());

    r = run(c, args_for(c, "-", "1", "out.png"), dir.path, in_bytes);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(dir.file("out.png")) == want) << "reading standard input";
  }
}

TEST(SmoothingCommands, SigmaZeroOrNotANumberRewritesTheGreyReduction) {
  const std::string in = data_path(kColourSmall);
  // Computed once for all commands, since with no smoothing the method makes no difference.
  const std::string want = grey_reduction_png(in);
  for (const Command &c : kCommands) {
    for (const char *sigma : {"0", "abc"}) {
      SCOPED_TRACE(std::string(c.name) + " sigma " + sigma);
      TempDir dir;
      const RunResult r = run(c, args_for(c, in, sigma, dir.file("out.png")));
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(read_file(dir.file("out.png")) == want);
    }
  }
}

TEST(SmoothingCommands, NegativeSigmaActsAsItsMagnitude) {
  const std::string in = data_path(kColourSmall);
  const std::string unsmoothed = grey_reduction_png(in);
  // The sampled kernel is absent because it rejects a negative sigma; FailedPreconditionEndsTheRun
  // covers that.
  for (const Command &c : {kDct, kDft, kLindeberg}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(run(c, args_for(c, in, "2", dir.file("pos.png"))).status, 0);
    ASSERT_EQ(run(c, args_for(c, in, "-2", dir.file("neg.png"))).status, 0);
    const std::string pos = read_file(dir.file("pos.png"));
    // This check and the last one keep the equality between them from passing for nothing, as it
    // would if both files were empty or neither was smoothed.
    EXPECT_FALSE(pos.empty());
    EXPECT_TRUE(pos == read_file(dir.file("neg.png")));
    EXPECT_FALSE(pos == unsmoothed);
  }
}

TEST(SmoothingCommands, DftWrapsAroundWhileDctMirrors) {
  // A bright left column on black: with periodic borders it shows at the
  // right edge, with mirrored borders it does not.
  const int w = 16, h = 6;
  std::vector<float> plane(w * h, 0.0f);
  for (int y = 0; y < h; ++y) plane[y * w] = 1.0f;
  TempDir dir;
  ASSERT_EQ(printImage(plane.data(), w, h, dir.file("edge.png").c_str()), 0);
  for (const Command &c : {kDft, kDct}) {
    ASSERT_EQ(run(c, args_for(c, dir.file("edge.png"), "1", dir.file(std::string(c.name) + ".png")))
                  .status,
              0);
  }
  std::size_t nx = 0, ny = 0;
  const std::vector<unsigned char> dft = levels_of(dir.file("scalon_dft.png"), &nx, &ny);
  const std::vector<unsigned char> dct = levels_of(dir.file("scalon_dct.png"), &nx, &ny);
  ASSERT_EQ(dft.size(), plane.size());
  ASSERT_EQ(dct.size(), plane.size());
  for (int y = 0; y < h; ++y) {
    SCOPED_TRACE("row " + std::to_string(y));
    // With sigma 1 the column keeps about 0.399 of its brightness under periodic borders, or level
    // 102, just above the bound. Mirroring adds the image one sample away, giving about 0.399 +
    // 0.242 = 0.641, or level 163.
    EXPECT_GT(dft[y * w], 100);
    EXPECT_GT(dct[y * w], 100);
    EXPECT_GT(dft[y * w + w - 1], 40);  // about 0.24 of the edge, by wrap-around
    EXPECT_EQ(dct[y * w + w - 1], 0);
    // The middle is 8 sigmas from the bright column either way round, so its share rounds to level
    // 0.
    EXPECT_EQ(dft[y * w + w / 2], 0);
  }
}

TEST(SmoothingCommands, SampledKernelNegativeTruncationGivesBlack) {
  const std::string in = data_path(kColourSmall);
  TempDir dir;
  // With sigma 1 and k = -1 the radius trunc(sigma * k) is -1. A sum over l from 0 to 2r = -2, as
  // ref_sampled in test_demo_files.cpp writes it, has no terms, so each sample is 0 while the run
  // still succeeds.
  const RunResult r = run(kSampled, args_for(kSampled, in, "1", dir.file("out.png"), "-1"));
  EXPECT_EQ(r.status, 0);
  std::size_t nx = 0, ny = 0;
  const std::vector<unsigned char> levels = levels_of(dir.file("out.png"), &nx, &ny);
  EXPECT_EQ(nx, 32u);
  EXPECT_EQ(ny, 32u);
  EXPECT_EQ(levels, std::vector<unsigned char>(32 * 32, 0));
}

TEST(SmoothingCommands, LindebergGammaAboveTwoTakesNoStep) {
  const std::string in = data_path(kColourSmall);
  TempDir dir;
  // By the step count in ref_lindeberg (test_demo_files.cpp), gamma 3 and sigma 1 give 4 *
  // trunc((1 - 1.5) * 8 + 1) = -12, so the loop never runs and the grey plane is written as it
  // was.
  const RunResult r = run(kLindeberg, args_for(kLindeberg, in, "1", dir.file("out.png"), "3"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(dir.file("out.png")) == grey_reduction_png(in));
}

TEST(SmoothingCommands, UnreadableInputIsFatal) {
  for (const Command &c : kCommands) {
    for (const UnreadableInput &in : kUnreadableInputs) {
      SCOPED_TRACE(std::string(c.name) + " " + in.name);
      TempDir dir;
      write_unreadable_inputs(dir, "not an image\n");
      // Taken after the inputs are written, so the final comparison detects any file the run adds
      // or removes.
      const std::vector<std::string> before = dir.entries();
      const RunResult r = run(c, args_for(c, in.name, "1", "out.png"), dir.path);
      EXPECT_EQ(r.status, 1);
      expect_not_found_report(r.err, in.name, in.decoded);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(dir.entries(), before);
    }
  }
}

TEST(SmoothingCommands, FailedWriteIsReported) {
  const std::string in = data_path(kColourSmall);
  for (const Command &c : kCommands) {
    // Two ways for the output to be impossible to open: a parent directory that does not exist,
    // and a name that is itself a directory.
    for (const char *out : {"nodir/out.png", "adir"}) {
      SCOPED_TRACE(std::string(c.name) + " " + out);
      TempDir dir;
      ASSERT_EQ(::mkdir(dir.file("adir").c_str(), 0755), 0);
      const RunResult r = run(c, args_for(c, in, "1", out), dir.path);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(std::string("\"") + out + "\""), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"adir"});
    }
  }
}

TEST(SmoothingCommands, FailedPreconditionEndsTheRun) {
  struct Case {
    Command c;
    const char *sigma, *extra;
    std::vector<std::string> texts;
  };
  // Gamma 1.5 fails where 3 passes in the test above: it gives 4 * trunc(0.25 * 8 + 1) = 12 steps,
  // so the scheme is evaluated and its range check is reached. The texts include the conditions as
  // spelled in the library, so rewording one there means changing it here.
  const Case cases[] = {
      {kSampled, "-1", "3", {"sigma>=0", "src/lib_scalon", "scalon_sampled_kernel"}},
      {kLindeberg,
       "1",
       "1.5",
       {"(0 <= gamma)&&( gamma <= 1)", "src/lib_scalon", "compute_laplacian_scheme"}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.c.name);
    TempDir dir;
    const RunResult r = run(k.c, args_for(k.c, data_path(kColourSmall), k.sigma, "out.png", k.extra),
                            dir.path);
    // A fatal failure inside the helper would otherwise end only the helper; this macro ends the
    // whole test.
    ASSERT_NO_FATAL_FAILURE(expect_failed_check_report(r, dir, k.texts));
  }
}

}  // namespace
