// Address-space caps for the memory ladders of the tests and their probe
// programs: a process limits itself to what it has mapped now plus a margin.
#ifndef SCALON_TESTS_ADDRESS_SPACE_H
#define SCALON_TESTS_ADDRESS_SPACE_H

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace scalon_test {

// Bytes of address space the process has mapped (0 when it cannot be read).
inline std::size_t address_space_in_use() {
  unsigned long pages = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
  std::fclose(f);
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Limits the address space (RLIMIT_AS) to what is mapped now plus extra
// bytes; false when the limit could not be set.
inline bool cap_address_space(std::size_t extra) {
  const std::size_t used = address_space_in_use();
  if (used == 0) return false;
  const rlim_t cap = static_cast<rlim_t>(used) + static_cast<rlim_t>(extra);
  const struct rlimit lim = {cap, cap};
  return setrlimit(RLIMIT_AS, &lim) == 0;
}

}  // namespace scalon_test

#endif
