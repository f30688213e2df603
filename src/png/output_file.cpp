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
#include <mutex>

#include <csignal>
#include <signal.h>
#include <sys/xattr.h>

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
// file that may exist. A write that finds every slot taken waits for one:
// every temporary file of this process is recorded.
const int io_png_max_partials = 64;
struct io_png_partial {
  std::atomic<int> state;
  int dirfd;
  char name[io_png_tmp_name_max];
};
io_png_partial io_png_partials[io_png_max_partials];
static_assert(ATOMIC_INT_LOCK_FREE == 2, "a signal handler reads the table's states");

// Records (dirfd, name) as a temporary file that may exist, in slot *slot
// (taken on the first call, reused on the next).
void io_png_record_partial(int *slot, int dirfd, const char *name) {
  while (*slot < 0) {
    for (int i = 0; i < io_png_max_partials && *slot < 0; ++i) {
      int expected = 0;
      if (io_png_partials[i].state.compare_exchange_strong(expected, 1)) *slot = i;
    }
    if (*slot < 0) {
      const struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
  }
  io_png_partials[*slot].state.store(1);
  io_png_partial &p = io_png_partials[*slot];
  p.dirfd = dirfd;
  std::snprintf(p.name, sizeof p.name, "%s", name);
  p.state.store(2);
}

void io_png_release_partial(int slot) {
  if (slot >= 0) io_png_partials[slot].state.store(0);
}

// The clean-up of a process being ended by a signal runs on one thread
// while the others go on: a temporary file created by another thread just
// after the clean-up read the table would be left behind. So the clean-up
// first marks the process as ending, then waits for the creations under
// way; a creation that starts after the mark makes no file.
std::atomic<bool> io_png_ending{false};
std::atomic<int> io_png_creating{0};

// openat for a new temporary file, unless the process is ending (then -1
// with errno EINTR).
int io_png_create_temporary(int dirfd, const char *name, mode_t mode) {
  io_png_creating.fetch_add(1);
  int fd = -1;
  if (io_png_ending.load())
    errno = EINTR;
  else
    fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  const int err = errno;
  io_png_creating.fetch_sub(1);
  errno = err;
  return fd;
}

// The signals whose default action ends the process and that a process may
// receive from outside or from its own limits: on any of them a write in
// progress removes its temporary file before the process ends. Faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP) are left alone, as are
// SIGKILL and SIGSTOP, which cannot be caught.
const int io_png_ending_signals[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM,   SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE,
    SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF,   SIGPOLL, SIGPWR,  SIGSYS,  SIGABRT,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Removes the temporary files, then ends the process by the same signal
// with its default action (the handler was installed with SA_RESETHAND:
// the signal raised again is delivered as soon as the handler returns).
extern "C" void io_png_on_ending_signal(int sig) {
  const int saved = errno;
  io_png_remove_partial_files();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = saved;
}

void io_png_install_handler(int sig) {
  struct sigaction old;
  if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
      old.sa_handler != SIG_DFL)
    return;
  struct sigaction sa {};
  sa.sa_handler = io_png_on_ending_signal;
  sigemptyset(&sa.sa_mask);
  // Every ending signal waits while one is handled, so that two of them
  // cannot both run the clean-up.
  for (int s : io_png_ending_signals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = SA_RESETHAND;
  sigaction(sig, &sa, nullptr);
}

// Once per process, before the first temporary file: the clean-up handler
// for every ending signal whose disposition is still the default. A handler
// of the host program (Python's SIGINT, an ignored SIGPIPE or SIGXFSZ) is
// kept as it is; a host that installs its own later replaces this one and
// may call io_png_remove_partial_files itself.
void io_png_guard_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : io_png_ending_signals) io_png_install_handler(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) io_png_install_handler(sig);
  });
}

// True when the symbolic link at path (lstat gave st) is one of procfs's
// links to an open descriptor (/proc/self/fd/N, where /dev/stdout and
// /dev/fd/N lead): the name stands for a stream the caller holds open, which
// is written directly, whatever it is.
bool io_png_descriptor_link(const struct stat &st) {
  struct stat proc;
  return lstat("/proc/self/fd", &proc) == 0 && st.st_dev == proc.st_dev;
}

// Follows symbolic links from fname to the path they end at (which need not
// exist). Returns a block from malloc, which the caller frees with free();
// the null pointer with errno set (ELOOP after 40 links, ENOMEM). *stream
// becomes true when a link is a descriptor's (io_png_descriptor_link).
char *io_png_follow_links(const char *fname, bool *stream) {
  char *path = strdup(fname);
  for (int links = 0; path != nullptr; ++links) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (io_png_descriptor_link(st)) {
      *stream = true;
      return path;
    }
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

// Copies the extended attributes of the file at path (ACLs, which are kept
// as attributes, security labels, user attributes) to the new file fd, each
// where the system lets this user set it; the others are dropped.
void io_png_copy_xattrs(const char *path, int fd) {
  const ssize_t list_len = listxattr(path, nullptr, 0);
  if (list_len <= 0) return;
  char *const list = static_cast<char *>(std::malloc(static_cast<std::size_t>(list_len)));
  const ssize_t got = list != nullptr ? listxattr(path, list, static_cast<std::size_t>(list_len)) : -1;
  for (ssize_t at = 0; got > 0 && at < got; at += static_cast<ssize_t>(std::strlen(list + at)) + 1) {
    const char *const name = list + at;
    const ssize_t value_len = getxattr(path, name, nullptr, 0);
    if (value_len < 0) continue;
    char *const value = static_cast<char *>(std::malloc(static_cast<std::size_t>(value_len) + 1));
    if (value == nullptr) continue;
    const ssize_t k = getxattr(path, name, value, static_cast<std::size_t>(value_len));
    if (k >= 0) {
      const int ignored = fsetxattr(fd, name, value, static_cast<std::size_t>(k), 0);
      (void)ignored;
    }
    std::free(value);
  }
  std::free(list);
}

// Opens an existing file to be written in place, emptied (no O_CREAT: a
// file of another user in a sticky folder may be written, not created).
bool io_png_open_in_place(const char *path, io_png_output *out) {
  const int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  out->fp = fdopen(fd, "wb");
  if (out->fp == nullptr) {
    const int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  return true;
}

// Opens the output of a write: "-" is standard output. What the name is,
// once its symbolic links are followed, decides the rest, never how it is
// spelt: a FIFO, a device, a socket or a terminal, and a link to an open
// descriptor (/dev/stdout, /dev/fd/N), are opened directly with mode "wb";
// a regular file or a new name gets a new temporary file in its folder,
// created exclusively with the mode of the file replaced, or the mode a new
// file gets (0666 less the umask), and the owner, the mode and the extended
// attributes of the file it replaces where the user may give them.
// Replacing needs the right to write the file itself. Where the folder
// refuses the temporary file (a read-only folder) or would refuse the
// rename (another user's file in a sticky folder), a writable existing file
// is written in place instead, as fopen("wb") would. Returns false with
// errno set when the output cannot be opened; nothing is then left behind.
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
  bool stream = false;
  char *const target = io_png_follow_links(fname, &stream);
  if (target == nullptr) return false;
  struct stat st;
  const bool exists = stat(target, &st) == 0;
  if (stream || (exists && !S_ISREG(st.st_mode)) || (!exists && errno != ENOENT)) {
    // A stream by name, or a name that cannot be examined (the open then
    // gives the reason).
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
  // A sticky folder lets only the file's owner, the folder's owner and a
  // privileged user rename over a file.
  struct stat dir_st;
  const uid_t me = geteuid();
  const bool sticky_refuses = exists && me != 0 && fstat(dirfd, &dir_st) == 0 &&
                              (dir_st.st_mode & S_ISVTX) != 0 && st.st_uid != me &&
                              dir_st.st_uid != me;
  const mode_t mode = exists ? (st.st_mode & 07777) : 0666;
  int fd = -1;
  if (!sticky_refuses) {
    io_png_guard_signals();
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      std::snprintf(out->tmp, sizeof out->tmp, ".%.200s.%012llx", base,
                    static_cast<unsigned long long>(io_png_unique_bits()));
      // Recorded before it is created, so that no moment exists at which a
      // signal finds the file there but not in the table.
      io_png_record_partial(&out->slot, dirfd, out->tmp);
      fd = io_png_create_temporary(dirfd, out->tmp, exists ? 0600 : mode);
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0 && exists && (sticky_refuses || errno == EACCES || errno == EPERM)) {
    // The folder takes no new file, or no rename over this one: the file
    // is written in place, as fopen("wb") would.
    io_png_release_partial(out->slot);
    out->slot = -1;
    close(dirfd);
    const bool opened = io_png_open_in_place(target, out);
    const int err = errno;
    std::free(target);
    errno = err;
    return opened;
  }
  bool ok = fd >= 0;
  if (ok && exists) {
    // The replaced file's owner where the user may give it (root may),
    // then its mode, which the umask may have narrowed, then its extended
    // attributes (an access ACL after the mode, which it refines).
    if (st.st_uid != geteuid() || st.st_gid != getegid()) {
      const int ignored = fchown(fd, st.st_uid, st.st_gid);
      (void)ignored;
    }
    ok = fchmod(fd, mode) == 0;
    if (ok) io_png_copy_xattrs(target, fd);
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
  // No temporary file is made from now on; those being made by other
  // threads are waited for (a tenth of a second at most: the thread that
  // runs this may itself have been interrupted while making one).
  io_png_ending.store(true);
  for (int i = 0; i < 100 && io_png_creating.load() != 0; ++i) {
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  for (io_png_partial &p : io_png_partials)
    if (p.state.load() == 2) unlinkat(p.dirfd, p.name, 0);
}

