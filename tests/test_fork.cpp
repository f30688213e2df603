// A process forked while other threads run the DCT and DFT (planning and
// executing under the FFTW lock, or on the pool's threads) has only the
// thread that forked: the child must be able to smooth at once, with the
// bits the parent gets, and never wait for a lock that a thread it does not
// have was holding. Every child is waited for with a deadline, so a hang
// fails the test instead of stalling it.
#include <scalon/lib_scalon.h>
#include "smoothing/internal.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Plane = std::vector<float>;
using scalon_test::random_plane;
using scalon_test::same_bits;

constexpr int kW = 130, kH = 97;
constexpr float kSigma = 2.5f;

// Far more than a child's few small transforms take under any sanitizer,
// far less than a stalled test run.
constexpr auto kDeadline = std::chrono::seconds(120);

// What a child computes: the two public transforms on several threads
// (one under ThreadSanitizer, which does not support starting threads in
// the child of a multi-threaded process) and the DCT's single-plan
// reference, which plans and executes under the lock.
struct Results {
  Plane dct, dft, dct_reference;
};

bool compute(const Plane &in, int threads, Results *r) {
  r->dct.assign(in.size(), 0.0f);
  r->dft.assign(in.size(), 0.0f);
  r->dct_reference.assign(in.size(), 0.0f);
  scalon_options opt{};
  opt.threads = threads;
  scalon_refusal refusal;
  return scalon_dct_with(in.data(), r->dct.data(), kW, kH, kSigma, &opt) == 0 &&
         scalon_dft_with(in.data(), r->dft.data(), kW, kH, kSigma, &opt) == 0 &&
         scalon_dct_reference(in.data(), r->dct_reference.data(), kW, kH, kSigma, &refusal) ==
             scalon_ok;
}

// Status of a child, or -1 after killing one that missed the deadline.
int wait_with_deadline(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    int st = 0;
    const pid_t got = waitpid(pid, &st, WNOHANG);
    if (got == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (got < 0) return -2;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Threads that keep the library busy until stopped: the public DCT and DFT
// on the pool, and the single-plan references, which hold the FFTW lock for
// their whole planning and execution.
class Busy {
 public:
  Busy() {
    for (int t = 0; t < 4; ++t)
      threads_.emplace_back([this, t] {
        const int w = 257 + 31 * t, h = 193 + 17 * t;
        const Plane in = random_plane(w, h, 40 + t);
        Plane out(in.size());
        scalon_options opt{};
        opt.threads = 2;
        scalon_refusal r;
        while (!stop_.load()) {
          switch (t) {
            case 0: scalon_dct_with(in.data(), out.data(), w, h, 3.0f, &opt); break;
            case 1: scalon_dft_with(in.data(), out.data(), w, h, 3.0f, &opt); break;
            case 2: scalon_dct_reference(in.data(), out.data(), w, h, 3.0f, &r); break;
            default: scalon_dft_reference(in.data(), out.data(), w, h, 3.0f, &r); break;
          }
          rounds_.fetch_add(1);
        }
      });
    // Forks begin once every thread has been round at least once.
    while (rounds_.load() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Busy() {
    stop_.store(true);
    for (std::thread &t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::vector<std::thread> threads_;
};

TEST(Fork, ChildrenForkedWhileTransformsRunSmoothAtOnceWithTheParentsBits) {
  const Plane in = random_plane(kW, kH, 7);
  Results want;
  ASSERT_TRUE(compute(in, 1, &want));
  const int child_threads = scalon_test::kTsan ? 1 : 3;
  Busy busy;
  std::fflush(nullptr);
  const int forks = scalon_test::kTsan ? 8 : 40;
  int hung = 0, wrong = 0;
  for (int i = 0; i < forks; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Results got;
      if (!compute(in, child_threads, &got)) _exit(2);
      _exit(same_bits(got.dct, want.dct) && same_bits(got.dft, want.dft) &&
                    same_bits(got.dct_reference, want.dct_reference)
                ? 0
                : 3);
    }
    const int status = wait_with_deadline(pid);
    if (status == -1) ++hung;
    else if (status != 0) ++wrong;
    EXPECT_TRUE(status == 0 || status == -1) << "fork " << i << ": child ended with " << status
                                             << " (2: refused, 3: other bits)";
    if (hung > 0) break;  // one hang is the fault; the rest would each wait the deadline
  }
  EXPECT_EQ(hung, 0) << "children that missed the deadline (a lock held at the fork)";
  EXPECT_EQ(wrong, 0);
  // The parent's own library is unharmed by the forks.
  Results after;
  ASSERT_TRUE(compute(in, 3, &after));
  EXPECT_TRUE(same_bits(after.dct, want.dct));
  EXPECT_TRUE(same_bits(after.dft, want.dft));
}

// A child of a child: the handlers stay registered and the pool a child
// made for itself is forgotten again by its own child.
TEST(Fork, GrandchildrenSmoothToo) {
  const Plane in = random_plane(kW, kH, 11);
  Results want;
  ASSERT_TRUE(compute(in, 1, &want));
  Busy busy;
  std::fflush(nullptr);
  const int threads = scalon_test::kTsan ? 1 : 2;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Results got;
    if (!compute(in, threads, &got) || !same_bits(got.dft, want.dft)) _exit(3);
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      Results again;
      _exit(compute(in, threads, &again) && same_bits(again.dct, want.dct) &&
                    same_bits(again.dft, want.dft)
                ? 0
                : 4);
    }
    _exit(grandchild < 0 ? 5 : wait_with_deadline(grandchild) == 0 ? 0 : 6);
  }
  EXPECT_EQ(wait_with_deadline(pid), 0)
      << "3: the child's bits, 4: the grandchild's, 5: no fork, 6: the grandchild failed or hung";
}

}  // namespace
