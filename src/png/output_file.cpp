// Outputs replaced whole or not at all: a temporary file beside the file it
// replaces, flushed to the disk, closed and renamed over the name; the
// table of writes in progress that a signal handler may clean up.
#include "png/io_png_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <scalon/io_png.h>

namespace io_png_detail {

// ---------------------------------------------------------------------------
// Outputs replaced whole or not at all.
//
// A regular file (or a name that does not exist yet) is written to a new
// temporary file in the same folder, which is flushed to the disk, closed
// and then renamed over the name, every step checked: a reader of the name
// sees the old file or the new one, never a part. The temporary file is
// removed on any failure, and io_png_remove_partial_files removes those of
// the writes in progress from a signal handler.

// Writes in progress whose temporary files a signal handler may remove: a
// table of fixed size, since a handler can neither lock nor allocate. State
// 0: free; 1: taken, being filled in; 2: names (dirfd, name) a temporary
// file that may exist. Beyond io_png_max_partials writes at once in one
// process the further temporary files are not recorded (they are still
// removed on every failure the writer sees).
const int io_png_max_partials = 16;
struct io_png_partial {
  std::atomic<int> state;
  int dirfd;
  char name[io_png_tmp_name_max];
};
io_png_partial io_png_partials[io_png_max_partials];
static_assert(ATOMIC_INT_LOCK_FREE == 2, "a signal handler reads the table's states");

// Records (dirfd, name) as a temporary file that may exist, in slot *slot
// (taken on the first call, reused on the next), or in none when the table
// is full.
void io_png_record_partial(int *slot, int dirfd, const char *name) {
  if (*slot < 0) {
    for (int i = 0; i < io_png_max_partials && *slot < 0; ++i) {
      int expected = 0;
      if (io_png_partials[i].state.compare_exchange_strong(expected, 1)) *slot = i;
    }
    if (*slot < 0) return;
  } else {
    io_png_partials[*slot].state.store(1);
  }
  io_png_partial &p = io_png_partials[*slot];
  p.dirfd = dirfd;
  std::snprintf(p.name, sizeof p.name, "%s", name);
  p.state.store(2);
}

void io_png_release_partial(int slot) {
  if (slot >= 0) io_png_partials[slot].state.store(0);
}

// Follows symbolic links from fname to the path they end at (which need not
// exist). Returns a block from malloc, which the caller frees with free();
// the null pointer with errno set (ELOOP after 40 links, ENOMEM).
char *io_png_follow_links(const char *fname) {
  char *path = strdup(fname);
  for (int links = 0; path != nullptr; ++links) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (links == 40) {
      std::free(path);
      errno = ELOOP;
      return nullptr;
    }
    const std::size_t cap = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1;
    char *link = static_cast<char *>(std::malloc(cap));
    const ssize_t k = link != nullptr ? readlink(path, link, cap) : -1;
    if (k < 0 || static_cast<std::size_t>(k) >= cap) {
      // Unreadable, or changed while it was read: the path as it is.
      std::free(link);
      return path;
    }
    link[k] = '\0';
    const char *slash = std::strrchr(path, '/');
    if (link[0] == '/' || slash == nullptr) {
      std::free(path);
      path = link;
    } else {
      const std::size_t dir = static_cast<std::size_t>(slash - path) + 1;
      char *joined = static_cast<char *>(std::malloc(dir + static_cast<std::size_t>(k) + 1));
      if (joined != nullptr) {
        std::memcpy(joined, path, dir);
        std::memcpy(joined + dir, link, static_cast<std::size_t>(k) + 1);
      }
      std::free(link);
      std::free(path);
      path = joined;
    }
  }
  errno = ENOMEM;
  return nullptr;
}

// 48 bits that differ from one call to the next and from one process to the
// next, for temporary names.
std::uint64_t io_png_unique_bits() {
  static std::atomic<std::uint64_t> counter{0};
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::uint64_t x = (static_cast<std::uint64_t>(getpid()) << 32) ^
                    static_cast<std::uint64_t>(ts.tv_nsec) ^
                    (static_cast<std::uint64_t>(ts.tv_sec) << 20) ^
                    (counter.fetch_add(1) * 0x9e3779b97f4a7c15u);
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9u;
  x ^= x >> 27;
  return x & 0xffffffffffffu;
}

// Opens the output of a write: "-" is standard output; a name under /dev,
// or one that exists and is not a regular file after its symbolic links are
// followed (a FIFO, a device), is opened directly with mode "wb"; any other name
// gets a new temporary file in the folder of the file it will replace,
// created exclusively with the mode of the file replaced, or the mode a new
// file gets (0666 less the umask). Replacing needs the right to write both
// the file and its folder. Returns false with errno set when the
// output cannot be opened; nothing is then left behind.
bool io_png_open_output(const char *fname, io_png_output *out) {
  out->fp = nullptr;
  out->dirfd = -1;
  out->slot = -1;
  out->target = nullptr;
  out->base = nullptr;
  out->tmp[0] = '\0';
  if (io_png_is_std(fname)) {
    out->fp = stdout;
    return true;
  }
  // Streams by name: everything under /dev (/dev/stdout, /dev/fd/N, which
  // lead through /proc's links to whatever the descriptor is), and any
  // name that is not a regular file once its links are followed.
  struct stat st;
  const bool direct = std::strncmp(fname, "/dev/", 5) == 0 ||
                      (stat(fname, &st) == 0 ? !S_ISREG(st.st_mode) : errno != ENOENT);
  char *const target = direct ? nullptr : io_png_follow_links(fname);
  if (!direct && target == nullptr) return false;
  const bool exists = !direct && stat(target, &st) == 0;
  if (direct || (exists && !S_ISREG(st.st_mode)) || (!exists && errno != ENOENT)) {
    std::free(target);
    out->fp = std::fopen(fname, "wb");
    return out->fp != nullptr;
  }
  // Replacing needs the right to write the file itself, as writing it in
  // place would (the folder's right alone is not enough).
  if (exists && faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) {
    const int err = errno;
    std::free(target);
    errno = err;
    return false;
  }
  char *const slash = std::strrchr(target, '/');
  const char *const base = slash != nullptr ? slash + 1 : target;
  if (*base == '\0') {
    std::free(target);
    errno = EISDIR;
    return false;
  }
  int dirfd;
  if (slash == nullptr) {
    dirfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) dirfd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  } else {
    // The folder's path: up to the last slash, or "/" itself.
    const char kept = slash == target ? slash[1] : *slash;
    char *const end = slash == target ? slash + 1 : slash;
    *end = '\0';
    dirfd = open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) dirfd = open(target, O_PATH | O_DIRECTORY | O_CLOEXEC);
    *end = kept;
  }
  if (dirfd < 0) {
    const int err = errno;
    std::free(target);
    errno = err;
    return false;
  }
  const mode_t mode = exists ? (st.st_mode & 07777) : 0666;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::snprintf(out->tmp, sizeof out->tmp, ".%.200s.%012llx", base,
                  static_cast<unsigned long long>(io_png_unique_bits()));
    // Recorded before it is created, so that no moment exists at which a
    // signal finds the file there but not in the table.
    io_png_record_partial(&out->slot, dirfd, out->tmp);
    fd = openat(dirfd, out->tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                exists ? 0600 : mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  bool ok = fd >= 0;
  if (ok && exists) {
    // The replaced file's owner where the user may give it (root may),
    // then its mode, which the umask may have narrowed.
    if (st.st_uid != geteuid() || st.st_gid != getegid()) {
      const int ignored = fchown(fd, st.st_uid, st.st_gid);
      (void)ignored;
    }
    ok = fchmod(fd, mode) == 0;
  }
  if (ok) {
    out->fp = fdopen(fd, "wb");
    ok = out->fp != nullptr;
  }
  if (!ok) {
    const int err = errno;
    if (fd >= 0) {
      close(fd);
      unlinkat(dirfd, out->tmp, 0);
    }
    io_png_release_partial(out->slot);
    close(dirfd);
    std::free(target);
    errno = err;
    return false;
  }
  out->dirfd = dirfd;
  out->target = target;
  out->base = base;
  return true;
}

// Ends a write: when ok, flushes and closes the stream (standard output is
// only flushed) and, for a replaced file, makes the temporary file's bytes
// durable and renames it over the name; otherwise, or when any of those
// steps fails, closes the stream and removes the temporary file. Returns
// whether the output is complete; errno is kept from the first failure.
bool io_png_close_output(io_png_output *out, bool ok) {
  if (out->fp == stdout) return std::fflush(stdout) == 0 && ok;
  if (out->dirfd < 0) return std::fclose(out->fp) == 0 && ok;
  int err = 0;
  if (ok && (std::fflush(out->fp) != 0 || fsync(fileno(out->fp)) != 0)) {
    ok = false;
    err = errno;
  }
  if (std::fclose(out->fp) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && renameat(out->dirfd, out->tmp, out->dirfd, out->base) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlinkat(out->dirfd, out->tmp, 0);
  } else {
    // The rename itself made durable, where the folder could be opened
    // for reading; a failure here leaves a complete file either way.
    const int ignored = fsync(out->dirfd);
    (void)ignored;
  }
  io_png_release_partial(out->slot);
  close(out->dirfd);
  std::free(out->target);
  if (!ok && err != 0) errno = err;
  return ok;
}

}  // namespace io_png_detail

using namespace io_png_detail;

void io_png_remove_partial_files(void) {
  for (io_png_partial &p : io_png_partials)
    if (p.state.load() == 2) unlinkat(p.dirfd, p.name, 0);
}

