// The four semigroup demonstrations, run as programs: their files and RMSE
// line against the same computation done here through the library, the
// output label, and how every failure ends a run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <scalon/lib_io_scalon.h>
#include <scalon/lib_scalon.h>
#include "scalon_cli.h"
#include "test_util.h"

namespace {

using namespace scalon_test;

// One row of the table of programs that the tests loop over. usage is compared byte for byte with
// what the program prints on standard error, so its trailing blanks count. A null extra also tells
// args_for that the program takes four arguments instead of five.
struct Demo {
  const char *name;
  const char *usage;
  const char *extra;  // k or gamma in runs, or nullptr
  const char *sigma;  // sigma of a typical run
};

// The order matters: the references below pick their rows by position.
const Demo kDemos[] = {
    {"demo_scalon_dct",
     "DEMO semigroup DCT convolution  \n"
     "scalon_dct in sigma N out  \n"
     "N - number of iterations \n",
     nullptr, "1.5"},
    {"demo_scalon_dft",
     "DEMO semigroup DFT convolution     \n"
     "scalon_dft in sigma N outlabel  \n"
     "          N - number of iterations \n",
     nullptr, "1.5"},
    {"demo_scalon_sampled_kernel",
     "DEMO semigroup Sampled Gaussian kernel convolution  \n"
     " scalon_sampled_kernel in sigma k(truncation) N(iterations) out \n",
     "4", "1"},
    {"demo_scalon_lindeberg",
     "DEMO semigroup Lindeberg convolution  \n"
     " scalon_lindeberg in sigma gamma(laplacian scheme) N(iterations) out  \n",
     "0.5", "1"},
};
const Demo &kDct = kDemos[0];
const Demo &kSampled = kDemos[2];
const Demo &kLindeberg = kDemos[3];

const std::string kInput = "pngsuite/basn2c08.png";  // 32 x 32 RGB

// Builds the command line in the order in, sigma, optional extra, N, label. The sampled kernel
// demo with N "2" and label "res" gets {in, "1", "4", "2", "res"}, the DCT demo {in, "1.5", "2",
// "res"}.
std::vector<std::string> args_for(const Demo &d, const std::string &in, const std::string &sigma,
                                  const std::string &n, const std::string &label,
                                  const char *extra = nullptr) {
  // An override passed in extra is ignored for a demo without such a parameter.
  if (!d.extra) return {in, sigma, n, label};
  return {in, sigma, extra ? extra : d.extra, n, label};
}

// The program runs inside cwd, so a relative label such as "res" puts its files there and the test
// can list them.
RunResult run(const Demo &d, const std::vector<std::string> &args, const std::string &cwd) {
  return run_program(program_path(d.name), args, "", cwd);
}

// Calls the library function that belongs to the demo. It returns void because ASSERT_EQ needs
// that; a failure leaves only this function, and the caller carries on with whatever out holds.
void smooth_here(const Demo &d, const float *in, float *out, int w, int h, float sigma,
                 const char *extra) {
  const std::string name = d.name;
  // Stays -1 when no name below matches, so a demo added to the table without a branch here fails
  // the assertion.
  int status = -1;
  if (name == "demo_scalon_dct") status = scalon_dct(in, out, w, h, sigma);
  if (name == "demo_scalon_dft") status = scalon_dft(in, out, w, h, sigma);
  // extra is parsed only in this branch and the next; for the DCT and DFT demos it may be null.
  if (name == "demo_scalon_sampled_kernel")
    status = scalon_sampled_kernel(in, out, w, h, sigma, std::atoi(extra));
  if (name == "demo_scalon_lindeberg")
    status = scalon_lindeberg(in, out, w, h, sigma, static_cast<float>(std::atof(extra)));
  ASSERT_EQ(status, 0);
}

// The demonstration computed here: the three files it must write and the
// line it must print.
struct Expected {
  // Whole PNG files as bytes, not pixels. All four strings stay empty when the input image cannot
  // be read.
  std::string direct, iter, diff, line;
  float rmse = 0.0f;
};

// The root-mean-square of a - b by its rounding rules: d in single
// precision, d*d and the running sum in long double and the sum rounded to
// single precision after every sample, the quotient by float(n) in double,
// its square root rounded to single precision.
float rmse_here(const std::vector<float> &a, const std::vector<float> &b) {
  // volatile forces a real store to float at each step, so no wider register value survives
  // between samples. The last printed digit depends on this.
  volatile float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const volatile float d = a[i] - b[i];
    const long double dd = static_cast<long double>(d) * static_cast<long double>(d);
    sum = static_cast<float>(static_cast<long double>(sum) + dd);
  }
  // For the 32 x 32 input the divisor is 1024, which float holds exactly.
  const volatile double q =
      static_cast<double>(sum) / static_cast<double>(static_cast<float>(a.size()));
  return static_cast<float>(std::sqrt(q));
}

// Repeats a demo's computation in the test process: one direct smoothing, n_iter small ones, their
// difference and the RMSE. n_iter must be at least 1, otherwise iterated stays all zero. A null
// extra means the demo's own value.
Expected expected_run(const Demo &d, const char *sigma_text, int n_iter,
                      const char *extra = nullptr) {
  Expected e;
  extra = extra ? extra : d.extra;
  int w = 0, h = 0;
  const std::vector<float> input = gray_of(data_path(kInput), &w, &h);
  if (input.empty()) return e;
  const std::size_t n = input.size();

  const float sigma = static_cast<float>(std::atof(sigma_text));
  // Variances add under repeated Gaussian smoothing, so n_iter steps of sigma match one step of
  // sigma * sqrt(n_iter): 1.5 with three iterations gives about 2.598. The product is formed in
  // double and rounded to float once.
  const float direct_sigma = static_cast<float>(
      static_cast<double>(sigma) * std::sqrt(static_cast<double>(static_cast<float>(n_iter))));
  std::vector<float> direct(n), iterated(n), iteration = input;
  smooth_here(d, input.data(), direct.data(), w, h, direct_sigma, extra);
  // Each pass reads the result of the pass before. Copying it back into iteration keeps the source
  // and destination buffers apart.
  for (int t = 0; t < n_iter; ++t) {
    smooth_here(d, iteration.data(), iterated.data(), w, h, sigma, extra);
    iteration = iterated;
  }
  std::vector<float> difference(n);
  // Signed, direct minus iterated; swapping the operands would change the expected difference
  // image but not the RMSE.
  for (std::size_t i = 0; i < n; ++i) difference[i] = direct[i] - iterated[i];

  // The images go through the library's writers and are read back, so the comparison with a
  // program's files covers the encoding as well as the samples.
  TempDir dir;
  EXPECT_EQ(printImage(direct.data(), w, h, dir.file("d.png").c_str()), 0);
  EXPECT_EQ(printImage(iterated.data(), w, h, dir.file("i.png").c_str()), 0);
  EXPECT_EQ(printImage_LinearConversion(difference.data(), w, h, dir.file("x.png").c_str()), 0);
  e.direct = read_file(dir.file("d.png"));
  e.iter = read_file(dir.file("i.png"));
  e.diff = read_file(dir.file("x.png"));
  e.rmse = rmse_here(direct, iterated);
  char line[64];
  // %g keeps six significant digits, and the blank before the newline is part of the expected
  // text.
  std::snprintf(line, sizeof line, "RMSE = %g \n", static_cast<double>(e.rmse));
  e.line = line;
  return e;
}

TEST(SemigroupDemos, WrongArgumentCountPrintsUsage) {
  for (const Demo &d : kDemos) {
    std::vector<std::string> all = args_for(d, data_path(kInput), d.sigma, "2", "res");
    // Dropping the label leaves three or four arguments, while the extra word below makes five or
    // six, so both sides of the right count are tried.
    std::vector<std::string> fewer(all.begin(), all.end() - 1);
    std::vector<std::string> more = all;
    more.push_back("extra");
    for (const auto &args : {fewer, more}) {
      SCOPED_TRACE(std::string(d.name) + " with " + std::to_string(args.size()) + " arguments");
      TempDir dir;
      const RunResult r = run(d, args, dir.path);
      // An exit status keeps only its low eight bits, so a return of -1 shows up as 255.
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, d.usage);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(dir.entries().empty());
    }
  }
}

TEST(SemigroupDemos, CompleteRunWritesBothResultsTheirDifferenceAndTheRmse) {
  for (const Demo &d : kDemos) {
    // Computed once per demo, since the label changes file names but neither the pixels nor the
    // RMSE.
    const Expected e = expected_run(d, d.sigma, 3);
    // The label is only a prefix: "-" names files too, and leaves standard
    // output to the RMSE line.
    for (const std::string label : {"res", "-"}) {
      SCOPED_TRACE(std::string(d.name) + " label " + label);
      TempDir dir;
      const RunResult r = run(d, args_for(d, data_path(kInput), d.sigma, "3", label), dir.path);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, e.line);
      // Compares the full listing in alphabetical order, "_diff" before "_direct", so a leftover
      // or additional file fails too.
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{label + "_diff.png", label + "_direct.png",
                                                         label + "_iter.png"}));
      // Comparing inside EXPECT_TRUE keeps raw PNG bytes out of the failure message.
      EXPECT_TRUE(read_file(dir.file(label + "_direct.png")) == e.direct);
      EXPECT_TRUE(read_file(dir.file(label + "_iter.png")) == e.iter);
      EXPECT_TRUE(read_file(dir.file(label + "_diff.png")) == e.diff);
      std::size_t nx = 0, ny = 0;
      for (const char *suffix : {"_direct.png", "_iter.png", "_diff.png"}) {
        levels_of(dir.file(label + suffix), &nx, &ny);
        EXPECT_EQ(nx, 32u) << suffix;
        EXPECT_EQ(ny, 32u) << suffix;
      }
    }
  }
}

TEST(SemigroupDemos, TinyRmseIsPrintedInExponentForm) {
  // The DCT method obeys the semigroup up to single-precision rounding.
  const Expected e = expected_run(kDct, "0.7", 2);
  ASSERT_GT(e.rmse, 0.0f);
  // %g switches to an exponent below 1e-4: 0.0001 prints as it is, 0.00005 as 5e-05. Together with
  // the check above zero, this guarantees the form examined below.
  ASSERT_LT(e.rmse, 1e-4f);
  TempDir dir;
  const RunResult r = run(kDct, args_for(kDct, data_path(kInput), "0.7", "2", "res"), dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, e.line);
  // "RMSE = d[.ddddd]e-XX \n": one leading digit, an exponent part.
  const std::string prefix = "RMSE = ", suffix = " \n";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  // Keeps the substr calls below in range: at least seven bytes of prefix and two of suffix.
  ASSERT_GE(r.out.size(), prefix.size() + suffix.size());
  ASSERT_EQ(r.out.substr(r.out.size() - suffix.size()), suffix) << r.out;
  const std::string number =
      r.out.substr(prefix.size(), r.out.size() - prefix.size() - suffix.size());
  const std::size_t e_at = number.find("e-");
  ASSERT_NE(e_at, std::string::npos) << number;
  EXPECT_TRUE(number[0] >= '1' && number[0] <= '9') << number;
  // One digit, the point and five decimals make seven characters, so in "1.23456e-06" the exponent
  // starts at index 7.
  EXPECT_LE(e_at, 7u) << "more than six significant digits: " << number;
  EXPECT_EQ(number.find_first_not_of("0123456789", e_at + 2), std::string::npos) << number;
}

// With N = 1 the factor sqrt(N) is exactly 1, so the direct and the iterated smoothing get the
// same sigma and must agree bit for bit.
TEST(SemigroupDemos, SingleIterationGivesIdenticalResultsAndABlackDifference) {
  for (const Demo &d : {kSampled, kLindeberg}) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    const RunResult r = run(d, args_for(d, data_path(kInput), "1", "1", "res"), dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "RMSE = 0 \n");
    const std::string direct = read_file(dir.file("res_direct.png"));
    EXPECT_FALSE(direct.empty());
    EXPECT_TRUE(direct == read_file(dir.file("res_iter.png")));
    // Both sizes are filled by levels_of; the expected vector already fixes the count at 1024
    // levels, all zero.
    std::size_t nx = 0, ny = 0;
    EXPECT_EQ(levels_of(dir.file("res_diff.png"), &nx, &ny),
              std::vector<unsigned char>(32 * 32, 0));
  }
}

TEST(SemigroupDemos, UnreadableInputIsFatal) {
  for (const Demo &d : kDemos) {
    for (const UnreadableInput &in : kUnreadableInputs) {
      SCOPED_TRACE(std::string(d.name) + " " + in.name);
      TempDir dir;
      write_unreadable_inputs(dir, "GIF89a, not a PNG\n");
      const RunResult r = run(d, args_for(d, in.name, d.sigma, "2", "res"), dir.path);
      EXPECT_EQ(r.status, 1);
      expect_not_found_report(r.err, in.name, in.decoded);
      EXPECT_EQ(r.out, "");
      // Only the prepared inputs remain, so the run stopped before creating an output file.
      EXPECT_EQ(dir.entries(),
                (std::vector<std::string>{"damaged.png", "text.png", "truncated.png"}));
    }
  }
}

TEST(SemigroupDemos, FailedWritesAreNamedAfterEveryFileIsAttempted) {
  for (const Demo &d : kDemos) {
    SCOPED_TRACE(d.name);
    const Expected e = expected_run(d, d.sigma, 2);
    {
      // No file can be written.
      TempDir dir;
      // The folder "nodir" does not exist, so all three writes fail, yet the RMSE line must still
      // appear.
      const RunResult r = run(d, args_for(d, data_path(kInput), d.sigma, "2", "nodir/res"), dir.path);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, e.line);
      for (const char *suffix : {"_direct.png", "_iter.png", "_diff.png"})
        EXPECT_NE(r.err.find(std::string("\"nodir/res") + suffix + "\""), std::string::npos)
            << suffix << " not named in: " << r.err;
      EXPECT_TRUE(dir.entries().empty());
    }
    {
      // Only the iterated result cannot be written: a folder has its name.
      TempDir dir;
      // A directory cannot be opened for writing whatever the user's permissions, so this fails
      // even when the tests run as root.
      ASSERT_EQ(::mkdir(dir.file("res_iter.png").c_str(), 0755), 0);
      const RunResult r = run(d, args_for(d, data_path(kInput), d.sigma, "2", "res"), dir.path);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, e.line);
      EXPECT_NE(r.err.find("\"res_iter.png\""), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("res_direct.png"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("res_diff.png"), std::string::npos) << r.err;
      EXPECT_TRUE(read_file(dir.file("res_direct.png")) == e.direct);
      EXPECT_TRUE(read_file(dir.file("res_diff.png")) == e.diff);
    }
  }
}

TEST(SemigroupDemos, FailedPreconditionEndsTheRun) {
  struct Case {
    Demo d;
    const char *sigma, *extra;
    std::vector<std::string> texts;
  };
  // Each case breaks one condition: a negative sigma with a valid k, then a gamma of 1.5 with a
  // valid sigma. The texts are the pieces expected in the failed check's report.
  const Case cases[] = {
      {kSampled, "-1", "3", {"sigma>=0", "src/lib_scalon", "scalon_sampled_kernel"}},
      {kLindeberg,
       "1",
       "1.5",
       {"(0 <= gamma)&&( gamma <= 1)", "src/lib_scalon", "compute_laplacian_scheme"}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.d.name);
    TempDir dir;
    const RunResult r = run(k.d, args_for(k.d, data_path(kInput), k.sigma, "2", "res", k.extra),
                            dir.path);
    // An ASSERT inside the helper returns only from the helper; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(expect_failed_check_report(r, dir, k.texts));
  }
}

// A refused argument: one "Fatal error: " line naming the culprit, status 1,
// nothing written anywhere.
void expect_refused(const RunResult &r, const TempDir &dir, const std::string &culprit) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Fatal error: ", 0), 0u) << r.err;
  // The first newline must be the last byte, which means exactly one line. With empty text both
  // sides equal npos, so the prefix check above is what catches that case.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_NE(r.err.find(culprit), std::string::npos) << r.err;
  EXPECT_TRUE(dir.entries().empty());
}

TEST(SemigroupDemos, IterationCountBelowOneIsRefused) {
  for (const Demo &d : kDemos) {
    for (const char *n : {"0", "-1", "abc"}) {
      SCOPED_TRACE(std::string(d.name) + " N " + n);
      TempDir dir;
      const RunResult r = run(d, args_for(d, data_path(kInput), d.sigma, n, "res"), dir.path);
      expect_refused(r, dir, "N");
    }
  }
}

// Folders nested inside base whose relative path, followed by a short file
// prefix, makes a label of exactly `length` bytes; every component stays
// below the 255-byte limit of a name.
struct DeepLabel {
  std::vector<std::string> components;
  std::string prefix, label;
};

// Adds 201-byte steps while at least 50 bytes remain for the prefix. A length of 4084 gives twenty
// components, 4020 bytes, and a prefix of 64.
DeepLabel make_deep_label(std::size_t length) {
  DeepLabel dl;
  const std::string component(200, 'a');
  while (dl.label.size() + component.size() + 1 + 50 <= length) {
    dl.components.push_back(component);
    dl.label += component + "/";
  }
  dl.prefix = std::string(length - dl.label.size(), 'r');
  dl.label += dl.prefix;
  return dl;
}

// Opens every folder of the chain from base (openat, so that no path grows
// beyond the system's limit); fds[0] is base itself.
std::vector<int> open_chain(const std::string &base, const DeepLabel &dl, bool create) {
  // The caller owns the descriptors and closes them. A folder that cannot be opened ends the chain
  // early, so callers compare the size with components.size() + 1.
  std::vector<int> fds{::open(base.c_str(), O_RDONLY | O_DIRECTORY)};
  for (const std::string &c : dl.components) {
    if (create) ::mkdirat(fds.back(), c.c_str(), 0755);
    const int fd = ::openat(fds.back(), c.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  return fds;
}

// A file that cannot be opened reads as empty, the same as an empty file.
std::string read_at(int dirfd, const std::string &name) {
  std::string bytes;
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY);
  if (fd < 0) return bytes;
  char buf[4096];
  for (ssize_t k; (k = ::read(fd, buf, sizeof buf)) > 0;)
    bytes.append(buf, static_cast<std::size_t>(k));
  ::close(fd);
  return bytes;
}

TEST(SemigroupDemos, LabelOfAtMost4084BytesIsAccepted) {
  // The longest suffix, "_direct.png", has 11 bytes; with the terminating null, 4084 + 11 + 1 =
  // 4096, the Linux path limit.
  const DeepLabel dl = make_deep_label(4084);
  ASSERT_EQ(dl.label.size(), 4084u);
  for (const Demo &d : kDemos) {
    SCOPED_TRACE(d.name);
    const Expected e = expected_run(d, d.sigma, 2);
    TempDir dir;
    std::vector<int> fds = open_chain(dir.path, dl, true);
    ASSERT_EQ(fds.size(), dl.components.size() + 1);
    const RunResult r = run(d, args_for(d, data_path(kInput), d.sigma, "2", dl.label), dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, e.line);
    EXPECT_TRUE(read_at(fds.back(), dl.prefix + "_direct.png") == e.direct);
    EXPECT_TRUE(read_at(fds.back(), dl.prefix + "_iter.png") == e.iter);
    EXPECT_TRUE(read_at(fds.back(), dl.prefix + "_diff.png") == e.diff);
    // Clean up from the deepest folder upwards: the files' full paths are
    // too long for the temporary folder's own removal.
    for (const char *suffix : {"_direct.png", "_iter.png", "_diff.png"})
      ::unlinkat(fds.back(), (dl.prefix + suffix).c_str(), 0);
    // fds[i] is the folder named components[i - 1] inside fds[i - 1]. A folder must be empty to be
    // removed, hence the descending order; index 0 is the temporary folder itself and is only
    // closed.
    for (std::size_t i = fds.size() - 1; i > 0; --i) {
      ::close(fds[i]);
      ::unlinkat(fds[i - 1], dl.components[i - 1].c_str(), AT_REMOVEDIR);
    }
    ::close(fds[0]);
  }
}

TEST(SemigroupDemos, LabelLongerThan4084BytesIsRefused) {
  // One byte over the limit, and a length far beyond it.
  for (const std::size_t length : {std::size_t{4085}, std::size_t{5000}}) {
    const DeepLabel dl = make_deep_label(length);
    for (const Demo &d : kDemos) {
      SCOPED_TRACE(std::string(d.name) + " label of " + std::to_string(length) + " bytes");
      TempDir dir;
      // The folders exist, so only the length can stop the run; they are
      // moved out of the way before the check that nothing was written.
      std::vector<int> fds = open_chain(dir.path, dl, true);
      ASSERT_EQ(fds.size(), dl.components.size() + 1);
      const RunResult r = run(d, args_for(d, data_path(kInput), d.sigma, "2", dl.label), dir.path);
      // Nothing in the deepest folder.
      int entries = 0;
      // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and
      // fds.back() stays open for the removal below.
      const int probe = ::dup(fds.back());
      if (DIR *dp = ::fdopendir(probe)) {
        while (dirent *ent = ::readdir(dp))
          if (std::string(ent->d_name) != "." && std::string(ent->d_name) != "..") ++entries;
        ::closedir(dp);
      }
      EXPECT_EQ(entries, 0);
      for (std::size_t i = fds.size() - 1; i > 0; --i) {
        ::close(fds[i]);
        ::unlinkat(fds[i - 1], dl.components[i - 1].c_str(), AT_REMOVEDIR);
      }
      ::close(fds[0]);
      expect_refused(r, dir, "label");
    }
  }
}

}  // namespace
