// Tests of the shared helpers: the half-sample symmetric boundary rule
// mirror(), and the allocation wrappers xmalloc() / xfree() with their
// messages on standard error.
#include <scalon/lib_scalon.h>
#include "test_util.h"


#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Huge requests must come back as a null pointer instead of aborting the
// test when it runs under AddressSanitizer; without the sanitizer nobody
// calls this.
extern "C" __attribute__((weak, used)) const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

// Runs f with file descriptor 2 redirected to a temporary file and returns
// everything written to standard error meanwhile.
template <class F>
std::string capture_stderr(F &&f) {
  scalon_test::StderrCapture cap;
  EXPECT_TRUE(cap.capturing());
  f();
  return cap.text();
}

// AddressSanitizer notes each allocation it refuses with a line of its own
// ("==PID==WARNING: AddressSanitizer failed to allocate ..."); drop those
// lines so that only the program's own text is compared.
std::string without_sanitizer_notes(const std::string &text) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(pos, end - pos);
    const bool note = line.rfind("==", 0) == 0 && line.back() == '\n' &&
                      line.find("AddressSanitizer failed to allocate") != std::string::npos;
    if (!note) kept += line;
    pos = end;
  }
  return kept;
}

// Position s folded into [0, n) by reflecting it at the edges one step at a
// time: -1 - s below the plane, 2n - 1 - s above it.
int fold_by_reflection(long long s, int n) {
  while (s < 0 || s >= n) s = s < 0 ? -1 - s : 2LL * n - 1 - s;
  return static_cast<int>(s);
}

// ---------------------------------------------------------------------------
// mirror

TEST(Mirror, ThreeSamplesAroundThePlane) {
  // Positions -4 .. 6 along a dimension of 3 samples.
  const int expected[] = {2, 2, 1, 0, 0, 1, 2, 2, 1, 0, 0};
  for (int s = -4; s <= 6; ++s) {
    SCOPED_TRACE("s = " + std::to_string(s));
    EXPECT_EQ(expected[s + 4], mirror(s, 3));
  }
}

TEST(Mirror, EdgesOfEverySize) {
  const int sizes[] = {1, 2, 3, 4, 7, 100, INT_MAX};
  for (int n : sizes) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const long long N = n;
    EXPECT_EQ(0, mirror(-1, n));
    EXPECT_EQ(0, mirror(0, n));
    EXPECT_EQ(n - 1, mirror(N - 1, n));
    EXPECT_EQ(n - 1, mirror(N, n));
    EXPECT_EQ(0, mirror(2 * N - 1, n));
    EXPECT_EQ(0, mirror(2 * N, n));
    EXPECT_EQ(n - 1, mirror(-N, n));
    EXPECT_EQ(n - 1, mirror(-N - 1, n));
  }
}

TEST(Mirror, AgreesWithStepwiseReflection) {
  for (int n = 1; n <= 9; ++n) {
    for (long long s = -7LL * n; s <= 7LL * n; ++s) {
      ASSERT_EQ(fold_by_reflection(s, n), mirror(s, n)) << "n = " << n << ", s = " << s;
    }
  }
}

TEST(Mirror, FarOutsideThePlane) {
  struct Case {
    long long s;
    int n;
    int expected;
  };
  // 10^12 = 14 * 71428571428 + 8 and 8 >= 7 reads 13 - 8 = 5;
  // -10^12 = 14 * (-71428571429) + 6 reads 6.
  // 10^12 + 5 = 6 * 166666666667 + 3 reads 5 - 3 = 2;
  // -10^12 - 1 = 6 * (-166666666667) + 1 reads 1.
  const Case cases[] = {
      {1000000000000LL, 1, 0},     {-1000000000000LL, 1, 0},
      {1000000000000LL, 7, 5},     {-1000000000000LL, 7, 6},
      {1000000000005LL, 3, 2},     {-1000000000001LL, 3, 1},
      {LLONG_MAX, 1, 0},           {LLONG_MIN, 1, 0},
      {3LL * INT_MAX, INT_MAX, INT_MAX - 1},
      {-3LL * INT_MAX - 1, INT_MAX, INT_MAX - 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("s = " + std::to_string(c.s) + ", n = " + std::to_string(c.n));
    EXPECT_EQ(c.expected, mirror(c.s, c.n));
  }
  // Far positions still follow period 2n and symmetry about -1/2.
  const long long far[] = {LLONG_MAX, LLONG_MIN + 14, 999999999999937LL, -123456789012345LL};
  for (long long s : far) {
    SCOPED_TRACE("s = " + std::to_string(s));
    const int m = mirror(s, 7);
    EXPECT_GE(m, 0);
    EXPECT_LT(m, 7);
    EXPECT_EQ(m, mirror(s > 0 ? s - 14 : s + 14, 7));
    EXPECT_EQ(m, mirror(-1 - s, 7));
  }
}

// ---------------------------------------------------------------------------
// xmalloc / xfree

TEST(Xmalloc, OrdinaryRequestIsSilentAndUsable) {
  void *p = nullptr;
  const std::string err = capture_stderr([&] { p = xmalloc(1000); });
  EXPECT_EQ("", err);
  ASSERT_NE(nullptr, p);
  std::memset(p, 0xab, 1000);
  EXPECT_EQ(0xab, static_cast<unsigned char *>(p)[999]);
  EXPECT_EQ("", capture_stderr([&] { xfree(p); }));
}

TEST(Xmalloc, ZeroSizeWarnsAndStillAllocates) {
  void *p = nullptr;
  const std::string err = capture_stderr([&] { p = xmalloc(0); });
  EXPECT_EQ("xmalloc: zero size", err);
  // The C library on this platform gives a unique non-null block for 0
  // bytes, and xmalloc hands it on.
  EXPECT_NE(nullptr, p);
  EXPECT_EQ("", capture_stderr([&] { xfree(p); }));
}

TEST(Xmalloc, ImpossibleRequestReportsAndReturnsNull) {
  static_assert(sizeof(std::size_t) == 8, "messages below are for 64-bit sizes");
  struct Case {
    std::size_t size;
    const char *message;
  };
  const Case cases[] = {
      {SIZE_MAX / 2,
       "xmalloc: out of memory when requesting 9223372036854775807 bytes (8.79609e+12MB)"},
      {SIZE_MAX,
       "xmalloc: out of memory when requesting 18446744073709551615 bytes (1.75922e+13MB)"},
      // 1234565001000 MB: in double it would print 1.23457e+12; rounded to
      // single precision it is 1234564972544 and prints 1.23456e+12.
      {static_cast<std::size_t>(1234565001000ULL) * 1048576u,
       "xmalloc: out of memory when requesting 1294535230488576000 bytes (1.23456e+12MB)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    void *p = reinterpret_cast<void *>(1);
    const std::string err =
        without_sanitizer_notes(capture_stderr([&] { p = xmalloc(c.size); }));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(c.message, err);
  }
}

TEST(Xfree, NullPointerIsReported) {
  EXPECT_EQ("trying to free a null pointer", capture_stderr([] { xfree(nullptr); }));
}

}  // namespace
