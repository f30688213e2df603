// The public thread budget of several calls at once (scalon_thread_budget):
// an explicit count kept (up to the most a call uses), the default that of
// one call, a negative count refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <scalon/lib_scalon.h>

#include "smoothing/threads.h"
#include "test_util.h"

TEST(ThreadBudget, ExplicitCountsAreKeptUpToTheMostACallUses) {
  const struct {
    int requested, budget;
  } cases[] = {{1, 1}, {3, 3}, {64, 64}, {1024, 1024}, {1025, 1024}, {1 << 30, 1024}, {-1, -1},
               {-1000, -1}};
  for (const auto &c : cases) EXPECT_EQ(scalon_thread_budget(c.requested), c.budget) << c.requested;
}

namespace {

// SCALON_NUM_THREADS for the life of the object (null: unset).
class ScalonThreadEnv {
 public:
  explicit ScalonThreadEnv(const char *value) {
    if (const char *old = std::getenv("SCALON_NUM_THREADS")) {
      had_ = true;
      old_ = old;
    }
    if (value != nullptr)
      setenv("SCALON_NUM_THREADS", value, 1);
    else
      unsetenv("SCALON_NUM_THREADS");
  }
  ~ScalonThreadEnv() {
    if (had_)
      setenv("SCALON_NUM_THREADS", old_.c_str(), 1);
    else
      unsetenv("SCALON_NUM_THREADS");
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace

TEST(ThreadBudget, TheDefaultIsOneCallsDefault) {
  const int cpus = scalon_threads::cpus_available();
  scalon_test::ThreadEnv omp(nullptr);
  {
    ScalonThreadEnv none(nullptr);
    const int d = scalon_thread_budget(0);
    EXPECT_GE(d, 1);
    EXPECT_LE(d, cpus);
  }
  {
    // A count in the environment, held to the CPUs available.
    ScalonThreadEnv env("2");
    EXPECT_EQ(scalon_thread_budget(0), cpus >= 2 ? 2 : 1);
  }
  {
    ScalonThreadEnv env("100000");
    EXPECT_EQ(scalon_thread_budget(0), cpus);
  }
  {
    // OMP_NUM_THREADS where SCALON_NUM_THREADS is not set.
    ScalonThreadEnv none(nullptr);
    scalon_test::ThreadEnv one("1");
    EXPECT_EQ(scalon_thread_budget(0), 1);
  }
}
