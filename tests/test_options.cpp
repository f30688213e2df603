// The calls with options and the status model: every refusal of every
// method gives, through the options, the reason and exactly the line that
// the plain function writes on standard error, and then nothing at all is
// written there; the plain functions' messages stay the fixed texts.
#include <scalon/lib_scalon.h>
#include "smoothing/internal.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using scalon_test::StderrCapture;

#if defined(__SANITIZE_ADDRESS__)
// The refusals for want of memory ask for terabytes: AddressSanitizer's
// malloc is to return the null pointer for them, as malloc does.
// It still notes each such request on standard error, a line that the
// comparisons below leave out.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Standard error without the sanitizer's own notes.
std::string library_text(std::string err) {
  for (std::size_t at; (at = err.find("==")) != std::string::npos;) {
    const std::size_t end = err.find('\n', at);
    if (err.find("AddressSanitizer failed to allocate", at) > end) break;
    err.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
  }
  return err;
}

}  // namespace

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A call of one method on a 6 x 5 plane (or the sizes the case gives); opt
// may be null.
using Call = std::function<int(const float *, float *, const scalon_options *)>;

struct Refusal {
  const char *name;
  Call call;
  scalon_status status;
  // What the plain function writes on standard error: the refusal line,
  // after xmalloc's message when memory ran out.
  const char *xmalloc_message;
  const char *line;
};

// 2^20 x 2^20 samples: the sizes fit size_t but no machine has the memory.
constexpr int kHuge = 1 << 20;

const Refusal kRefusals[] = {
    {"sampled_kernel_negative_sigma",
     [](const float *i, float *o, const scalon_options *p) {
       return scalon_sampled_kernel_with(i, o, 6, 5, -1.0f, 3, p);
     },
     scalon_bad_sigma, "", "src/lib_scalon: scalon_sampled_kernel: check failed: sigma>=0"},
    {"sampled_kernel_nan_sigma",
     [](const float *i, float *o, const scalon_options *p) {
       return scalon_sampled_kernel_with(i, o, 6, 5, kNaN, 3, p);
     },
     scalon_bad_sigma, "", "src/lib_scalon: scalon_sampled_kernel: check failed: sigma>=0"},
    {"sampled_kernel_radius",
     [](const float *i, float *o, const scalon_options *p) {
       return scalon_sampled_kernel_with(i, o, 6, 5, 1e30f, 3, p);
     },
     scalon_bad_size, "", "src/lib_scalon: scalon_sampled_kernel: kernel radius sigma*k too large"},
    {"sampled_kernel_size",
     [](const float *i, float *o, const scalon_options *p) {
       return scalon_sampled_kernel_with(i, o, 0, 5, 1.0f, 3, p);
     },
     scalon_bad_size, "", "src/lib_scalon: scalon_sampled_kernel: plane size out of range"},
    {"lindeberg_gamma",
     [](const float *i, float *o, const scalon_options *p) {
       return scalon_lindeberg_with(i, o, 6, 5, 1.0f, 1.5f, p);
     },
     scalon_bad_gamma, "",
     "src/lib_scalon: compute_laplacian_scheme: check failed: (0 <= gamma)&&( gamma <= 1)"},
    {"lindeberg_nan_gamma",
     [](const float *i, float *o, const scalon_options *p) {
       return scalon_lindeberg_with(i, o, 6, 5, 1.0f, kNaN, p);
     },
     scalon_bad_gamma, "",
     "src/lib_scalon: compute_laplacian_scheme: check failed: (0 <= gamma)&&( gamma <= 1)"},
    {"lindeberg_nan_sigma",
     [](const float *i, float *o, const scalon_options *p) {
       return scalon_lindeberg_with(i, o, 6, 5, kNaN, 0.5f, p);
     },
     scalon_bad_sigma, "", "src/lib_scalon: scalon_lindeberg: sigma is not a number"},
    {"lindeberg_steps",
     [](const float *i, float *o, const scalon_options *p) {
       return scalon_lindeberg_with(i, o, 6, 5, 1e5f, 0.0f, p);
     },
     scalon_bad_size, "",
     "src/lib_scalon: scalon_lindeberg: step count does not fit an int (sigma too large or gamma far below 0)"},
    {"lindeberg_size",
     [](const float *i, float *o, const scalon_options *p) {
       return scalon_lindeberg_with(i, o, 6, -1, 1.0f, 0.5f, p);
     },
     scalon_bad_size, "", "src/lib_scalon: scalon_lindeberg: plane size out of range"},
    {"dct_nan_sigma",
     [](const float *i, float *o, const scalon_options *p) {
       return scalon_dct_with(i, o, 6, 5, kNaN, p);
     },
     scalon_bad_sigma, "", "src/lib_scalon: scalon_dct: sigma is not a number"},
    {"dct_size",
     [](const float *i, float *o, const scalon_options *p) {
       return scalon_dct_with(i, o, 6, 0, 1.0f, p);
     },
     scalon_bad_size, "", "src/lib_scalon: scalon_dct: plane size out of range"},
    {"dct_memory",
     [](const float *i, float *o, const scalon_options *p) {
       return scalon_dct_with(i, o, kHuge, kHuge, 1.0f, p);
     },
     scalon_no_memory, "xmalloc: out of memory when requesting ",
     "src/lib_scalon: scalon_dct: out of memory"},
    {"dft_nan_sigma",
     [](const float *i, float *o, const scalon_options *p) {
       return scalon_dft_with(i, o, 6, 5, kNaN, p);
     },
     scalon_bad_sigma, "", "src/lib_scalon: scalon_dft: sigma is not a number"},
    {"dft_size",
     [](const float *i, float *o, const scalon_options *p) {
       return scalon_dft_with(i, o, -3, 5, 1.0f, p);
     },
     scalon_bad_size, "", "src/lib_scalon: scalon_dft: plane size out of range"},
    {"lindeberg_reference_memory",
     [](const float *i, float *o, const scalon_options *p) {
       return scalon_lindeberg_path(i, o, kHuge, kHuge, 1.0f, 0.5f, scalon_path_plain, p);
     },
     scalon_no_memory, "xmalloc: out of memory when requesting 4398046511104 bytes (4.1943e+06MB)",
     "src/lib_scalon: scalon_lindeberg: out of memory"},
    {"negative_threads",
     [](const float *i, float *o, const scalon_options *p) {
       scalon_options q = p ? *p : scalon_options{0, nullptr};
       q.threads = -2;
       return scalon_sampled_kernel_with(i, o, 6, 5, 1.0f, 3, &q);
     },
     scalon_bad_size, "", "src/lib_scalon: scalon_sampled_kernel: thread count is negative"},
};

TEST(Options, RefusalsGiveTheReasonAndThePlainLineAndWriteNothing) {
  const std::vector<float> in = scalon_test::random_plane(6, 5, 7);
  for (const Refusal &c : kRefusals) {
    SCOPED_TRACE(c.name);
    std::vector<float> out(in.size());
    // Without an error option: the fixed texts on standard error.
    std::string err;
    {
      StderrCapture cap;
      ASSERT_TRUE(cap.capturing());
      EXPECT_EQ(c.call(in.data(), out.data(), nullptr), -1);
      err = library_text(cap.text());
    }
    const std::string line = std::string(c.line) + "\n";
    ASSERT_GE(err.size(), line.size());
    EXPECT_EQ(err.substr(err.size() - line.size()), line);
    EXPECT_EQ(err.substr(0, std::strlen(c.xmalloc_message)), c.xmalloc_message);
    if (!*c.xmalloc_message) {
      EXPECT_EQ(err, line);
    }
    // With one: the same line without its newline, and nothing written.
    scalon_error error;
    error.status = scalon_ok;
    std::memset(error.text, 'x', sizeof error.text);
    const scalon_options opt = {0, &error};
    {
      StderrCapture cap;
      EXPECT_EQ(c.call(in.data(), out.data(), &opt), -1);
      EXPECT_EQ(library_text(cap.text()), "");
    }
    EXPECT_EQ(error.status, c.status);
    EXPECT_STREQ(error.text, c.line);
  }
}

TEST(Options, SuccessClearsTheErrorAndGivesThePlainBits) {
  const int w = 13, h = 9;
  const std::vector<float> in = scalon_test::random_plane(w, h, 3);
  const Call calls[] = {
      [&](const float *i, float *o, const scalon_options *p) {
        return p ? scalon_dct_with(i, o, w, h, 1.5f, p) : scalon_dct(i, o, w, h, 1.5f);
      },
      [&](const float *i, float *o, const scalon_options *p) {
        return p ? scalon_dft_with(i, o, w, h, 1.5f, p) : scalon_dft(i, o, w, h, 1.5f);
      },
      [&](const float *i, float *o, const scalon_options *p) {
        return p ? scalon_sampled_kernel_with(i, o, w, h, 1.5f, 3, p)
                 : scalon_sampled_kernel(i, o, w, h, 1.5f, 3);
      },
      [&](const float *i, float *o, const scalon_options *p) {
        return p ? scalon_lindeberg_with(i, o, w, h, 1.5f, 0.5f, p)
                 : scalon_lindeberg(i, o, w, h, 1.5f, 0.5f);
      },
  };
  for (const Call &call : calls) {
    std::vector<float> plain(in.size()), with(in.size(), -1.0f);
    ASSERT_EQ(call(in.data(), plain.data(), nullptr), 0);
    for (int threads : {0, 1, 7}) {
      scalon_error error;
      error.status = scalon_no_plan;
      std::strcpy(error.text, "stale");
      const scalon_options opt = {threads, &error};
      ASSERT_EQ(call(in.data(), with.data(), &opt), 0);
      EXPECT_EQ(error.status, scalon_ok);
      EXPECT_STREQ(error.text, "");
      scalon_test::expect_same_bits(with, plain);
      // All fields zero is the plain call too.
      const scalon_options zero = {0, nullptr};
      std::fill(with.begin(), with.end(), -1.0f);
      ASSERT_EQ(call(in.data(), with.data(), &zero), 0);
      scalon_test::expect_same_bits(with, plain);
    }
  }
}

// The method chosen at run time is the method's own call: its bits, and
// its refusals with the same reason and line; a value outside the
// enumeration is refused as an argument out of range.
TEST(Options, MethodChosenAtRunTimeIsTheMethodsOwnCall) {
  const int w = 11, h = 7;
  const std::vector<float> in = scalon_test::random_plane(w, h, 5);
  struct Case {
    scalon_method method;
    float sigma;
    Call own;
  };
  const Case cases[] = {
      {SCALON_METHOD_DCT, 1.25f,
       [&](const float *i, float *o, const scalon_options *p) {
         return scalon_dct_with(i, o, w, h, 1.25f, p);
       }},
      {SCALON_METHOD_DFT, 1.25f,
       [&](const float *i, float *o, const scalon_options *p) {
         return scalon_dft_with(i, o, w, h, 1.25f, p);
       }},
      {SCALON_METHOD_SAMPLED_KERNEL, 1.25f,
       [&](const float *i, float *o, const scalon_options *p) {
         return scalon_sampled_kernel_with(i, o, w, h, 1.25f, 2, p);
       }},
      {SCALON_METHOD_LINDEBERG, 1.25f,
       [&](const float *i, float *o, const scalon_options *p) {
         return scalon_lindeberg_with(i, o, w, h, 1.25f, 0.25f, p);
       }},
      // Refused: the same reason and line as the method's own call.
      {SCALON_METHOD_SAMPLED_KERNEL, -1.0f,
       [&](const float *i, float *o, const scalon_options *p) {
         return scalon_sampled_kernel_with(i, o, w, h, -1.0f, 2, p);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("method " + std::to_string(static_cast<int>(c.method)) + ", sigma " +
                 std::to_string(c.sigma));
    scalon_error own_error, error;
    const scalon_options own_opt = {1, &own_error}, opt = {1, &error};
    std::vector<float> own(in.size(), -1.0f), chosen(in.size(), -1.0f);
    const int own_result = c.own(in.data(), own.data(), &own_opt);
    EXPECT_EQ(scalon_smooth_with(c.method, in.data(), chosen.data(), w, h, c.sigma, 2, 0.25f, &opt),
              own_result);
    EXPECT_EQ(error.status, own_error.status);
    EXPECT_STREQ(error.text, own_error.text);
    if (own_result == 0) scalon_test::expect_same_bits(chosen, own);
  }
  scalon_error error;
  const scalon_options opt = {1, &error};
  std::vector<float> out(in.size());
  EXPECT_EQ(scalon_smooth_with(static_cast<scalon_method>(4), in.data(), out.data(), w, h, 1.0f, 3,
                               0.5f, &opt),
            -1);
  EXPECT_EQ(error.status, scalon_bad_size);
  EXPECT_NE(std::strstr(error.text, "unknown method"), nullptr) << error.text;
}

TEST(Options, UnavailablePathIsAReason) {
  if (scalon_path_available(scalon_path_avx2)) GTEST_SKIP() << "this CPU has AVX2";
  const std::vector<float> in(16, 0.5f);
  std::vector<float> out(16);
  scalon_error error;
  const scalon_options opt = {0, &error};
  EXPECT_EQ(scalon_dct_path(in.data(), out.data(), 4, 4, 1.0f, scalon_path_avx2, &opt), -1);
  EXPECT_EQ(error.status, scalon_path_unavailable);
  EXPECT_STREQ(error.text,
               "src/lib_scalon: scalon_dct: the requested implementation path is not available "
               "on this CPU");
}

}  // namespace
