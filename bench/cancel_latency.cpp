// How long a long call runs on after its caller asks it to stop: a call on
// an N x N plane whose progress callback starts returning 0 once a timer
// thread has set a flag, AFTER seconds into the call; prints the time from
// the flag to the call's return (and whether the call was cancelled) for
// each of a few runs.
//
// Usage: cancel_latency METHOD THREADS [N [AFTER [RUNS]]]
//   METHOD dct | dft | sampled (sigma 10, k 3) | lindeberg (sigma 4, gamma 0.5)
//   (defaults: N 8192, AFTER 0.3 s, RUNS 3)
#include <scalon/lib_scalon.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};

int hook(void *, long long, long long) { return g_stop.load() ? 0 : 1; }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: cancel_latency dct|dft|sampled|lindeberg THREADS [N [AFTER [RUNS]]]\n");
    return 2;
  }
  const char *method = argv[1];
  const int threads = std::atoi(argv[2]);
  const int n = argc > 3 ? std::atoi(argv[3]) : 8192;
  const double after = argc > 4 ? std::atof(argv[4]) : 0.3;
  const int runs = argc > 5 ? std::atoi(argv[5]) : 3;
  if (n < 1 || threads < 0 || runs < 1) return 2;
  std::vector<float> in(static_cast<std::size_t>(n) * static_cast<std::size_t>(n)), out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 37) % 251);
  scalon_error error{};
  scalon_options opt{threads, &error};
  opt.progress = hook;
  using clock = std::chrono::steady_clock;
  for (int run = 0; run < runs; ++run) {
    g_stop = false;
    clock::time_point asked{};
    const clock::time_point start = clock::now();
    // The timer wakes at AFTER or when the call has returned, whichever
    // comes first.
    std::mutex m;
    std::condition_variable cv;
    bool returned = false;
    std::thread timer([&] {
      std::unique_lock<std::mutex> lock(m);
      if (cv.wait_for(lock, std::chrono::duration<double>(after), [&] { return returned; }))
        return;
      asked = clock::now();
      g_stop = true;
    });
    int rc = 0;
    if (!std::strcmp(method, "dct"))
      rc = scalon_dct_with(in.data(), out.data(), n, n, 3.0f, &opt);
    else if (!std::strcmp(method, "dft"))
      rc = scalon_dft_with(in.data(), out.data(), n, n, 3.0f, &opt);
    else if (!std::strcmp(method, "sampled"))
      rc = scalon_sampled_kernel_with(in.data(), out.data(), n, n, 10.0f, 3, &opt);
    else
      rc = scalon_lindeberg_with(in.data(), out.data(), n, n, 4.0f, 0.5f, &opt);
    const clock::time_point end = clock::now();
    {
      std::lock_guard<std::mutex> lock(m);
      returned = true;
    }
    cv.notify_one();
    timer.join();
    const double ran = std::chrono::duration<double>(end - start).count();
    if (rc == 0) {
      std::printf("%s %dx%d threads %d: finished in %.3f s before the stop\n", method, n, n,
                  threads, ran);
    } else {
      std::printf("%s %dx%d threads %d: %s after %.3f s, %.3f s after the stop was asked\n",
                  method, n, n, threads,
                  error.status == scalon_cancelled ? "cancelled" : error.text, ran,
                  std::chrono::duration<double>(end - asked).count());
    }
  }
  return 0;
}
