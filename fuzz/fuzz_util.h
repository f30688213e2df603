// Helpers shared by the fuzz targets: a scratch file of the process's own
// for the readers and writers, which take file names, and a check that turns
// a broken property into a crash that libFuzzer (or the replay program)
// reports with the input that caused it.
#ifndef SCALON_FUZZ_UTIL_H
#define SCALON_FUZZ_UTIL_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__,         \
                   __LINE__, #cond);                                         \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

namespace scalon_fuzz {

// A file name unique to this process, in /dev/shm when it can be written
// (no disk traffic), else in /tmp; removed when the process ends.
inline const std::string &scratch_file(const char *target) {
  static const std::string path = [target] {
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string p = std::string(dir) + "/scalon_" + target + "_" +
                    std::to_string(static_cast<long>(getpid())) + ".png";
    return p;
  }();
  static const bool registered = [] {
    std::atexit([] { std::remove(path.c_str()); });
    return true;
  }();
  (void)registered;
  return path;
}

// Writes the bytes to the file, replacing what was there; aborts when the
// file cannot be written (the target could not test anything).
inline void write_bytes(const std::string &path, const std::uint8_t *data,
                        std::size_t size) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
  FUZZ_CHECK(std::fclose(f) == 0);
}

// Reads the whole file; empty when it cannot be read.
inline std::string read_bytes(const std::string &path) {
  std::string s;
  if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t k;
    while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, k);
    std::fclose(f);
  }
  return s;
}

}  // namespace scalon_fuzz

#endif
